/*
 * Checks a timestamp compressor byte by byte, together with its readers. Timestamps go in oldest
 * first through an Evaluate and Append pair, and the stream grows towards the front of its buffer,
 * so it reads back newest first. It consists of delta groups followed by a four-byte anchor, which
 * holds the first timestamp while the stream is open and the last one once it is sealed. The tests
 * cover the group limits, captures that hold the committed stream steady during later appends,
 * sealing, restoring from bytes and the refusal of damaged input.
 */
#include "enc/time_delta.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bin/io/io.h"
#include "support/bytes.h"

namespace zolt::enc {
namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::Hex;

// A timestamp stream over its own buffer, appended the way the worker does it.
struct TimeStream {
  explicit TimeStream(size_t size = 64) : buf(size), c(buf) {}

  // Evaluate only plans the change: it fills tmp and reports how many of the newest bytes to drop.
  // Append then carries it out, so both calls must get the same t, with no other append between
  // them.
  TimeEvaluationReport Push(uint32_t t) {
    uint8_t tmp[tmpTimeSize];
    const TimeEvaluationReport r = c.Evaluate(tmp, t);
    c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), t);
    return r;
  }
  void PushAll(const std::vector<uint32_t>& ts) {
    for (uint32_t t : ts) Push(t);
  }
  Bytes Stream() const {
    auto v = c.Tail(0);
    return Bytes(v.begin(), v.end());
  }
  // Writes out the committed stream, which is the state at the last capture if one is held and the
  // whole current stream otherwise. The written length must agree with CommitedSize.
  Bytes Commited() const {
    Bytes out;
    bin::VectorWriter w(out);
    EXPECT_TRUE(c.WriteCommitedTo(w).has_value());
    EXPECT_EQ(static_cast<int>(out.size()), c.CommitedSize());
    return out;
  }

  // Must stay declared before c: members are initialised in declaration order, and c is
  // constructed over this buffer.
  Bytes buf;
  TimeDeltaCompressor c;
};

// Reads to the end, newest timestamp first. The end is marked by done with value 0, and asking
// once more must give the same answer. Since 0 is also a valid timestamp, only done tells the two
// apart.
std::vector<uint32_t> Drain(TimeDeltaDecompressor& d) {
  std::vector<uint32_t> out;
  for (;;) {
    const NextTimestamp n = d.NextValue();
    if (n.done) {
      EXPECT_EQ(n.value, 0u);
      break;
    }
    out.push_back(n.value);
  }
  const NextTimestamp again = d.NextValue();
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.value, 0u);
  return out;
}

std::vector<uint32_t> NewestFirst(std::vector<uint32_t> ts) {
  return std::vector<uint32_t>(ts.rbegin(), ts.rend());
}

// A stream with nothing committed yields no decompressor and comes back as an empty vector, so a
// reader that fails to open shows up as a mismatch wherever timestamps are expected.
std::vector<uint32_t> Commited(const TimeDeltaCompressor& c) {
  auto d = c.CreateDecompressor();
  if (!d) return {};
  return Drain(*d);
}

// A header with the high bit set opens a literal group of (low bits + 1) deltas; without it, the
// header is a run of (header + 2) equal deltas. Deltas are stored low seven bits first, with the
// high bit set on the last byte. So 0x80 0x81 is one delta of 1, 0x00 0x2C 0x82 is 300 twice (0x2C
// + 2 * 128), 0x01 0xBC is 60 three times, and the last four bytes are the anchor 1000,
// little-endian.
const Bytes kExample = {0x80, 0x81, 0x00, 0x2C, 0x82, 0x01, 0xBC, 0xE8, 0x03, 0x00, 0x00};
const std::vector<uint32_t> kExampleTimes = {1000, 1060, 1120, 1180, 1480, 1780, 1781};

TEST(TimeDelta, ExampleStreamBytesAndReadBack) {
  TimeStream s;
  s.PushAll(kExampleTimes);
  EXPECT_EQ(Hex(s.Stream()), Hex(kExample));
  EXPECT_EQ(s.c.Size(), 11);
  EXPECT_EQ(s.c.LastTimestamp(), 1781u);
  EXPECT_EQ(Commited(s.c), NewestFirst(kExampleTimes));

  auto head = TimeDeltaDecompressor::OpenHead(kExample);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(Drain(*head), NewestFirst(kExampleTimes));
}

// Each case appends `times`; the last append must report `last` and leave `stream`.
struct EvalCase {
  const char* name;
  std::vector<uint32_t> times;
  // Group bytes come in the reverse of stream order, because each further byte lands in front of
  // the previous one. The anchor is the exception and has the same order in both.
  Bytes lastChange;  // in the order Evaluate writes it
  // Values are TotalSpace, Offset, RewindOffset, ChangeSize. Offset is the old size less the
  // rewound bytes, and TotalSpace is Offset + ChangeSize. In the split case the old stream has 8
  // bytes: 3 are rewound, which leaves 5, and 4 new ones make 9.
  TimeEvaluationReport last;
  Bytes stream;
};

TEST(TimeDelta, EvaluateCasesAndTheirChanges) {
  // An append rewrites at most the newest group's header and newest delta. In the split case, 0x81
  // 0x2C 0x82 0xBC holds 300 and 60; another 300 drops the header and the 300, writes 0x80 to head
  // the 60 left behind, then puts a run of two 300s in front.
  const std::vector<EvalCase> cases = {
      {"first timestamp becomes the anchor",
       {1000},
       {0xE8, 0x03, 0x00, 0x00},
       {4, 0, 0, 4},
       {0xE8, 0x03, 0x00, 0x00}},
      {"second opens a literal group",
       {1000, 1060},
       {0xBC, 0x80},
       {6, 4, 0, 2},
       {0x80, 0xBC, 0xE8, 0x03, 0x00, 0x00}},
      {"one-delta group becomes a run of two",
       {1000, 1060, 1120},
       {0x00},
       {6, 5, 1, 1},
       {0x00, 0xBC, 0xE8, 0x03, 0x00, 0x00}},
      {"run grows",
       {1000, 1060, 1120, 1180},
       {0x01},
       {6, 5, 1, 1},
       {0x01, 0xBC, 0xE8, 0x03, 0x00, 0x00}},
      {"other delta after a run opens a group",
       {1000, 1060, 1120, 1420},
       {0x82, 0x2C, 0x80},
       {9, 6, 0, 3},
       {0x80, 0x2C, 0x82, 0x00, 0xBC, 0xE8, 0x03, 0x00, 0x00}},
      {"literal group gains a delta",
       {1000, 1060, 1360},
       {0x82, 0x2C, 0x81},
       {8, 5, 1, 3},
       {0x81, 0x2C, 0x82, 0xBC, 0xE8, 0x03, 0x00, 0x00}},
      {"repeated newest delta splits the group",
       {1000, 1060, 1360, 1660},
       {0x80, 0x82, 0x2C, 0x00},
       {9, 5, 3, 4},
       {0x00, 0x2C, 0x82, 0x80, 0xBC, 0xE8, 0x03, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeStream s;
    for (size_t i = 0; i + 1 < c.times.size(); ++i) s.Push(c.times[i]);
    const Bytes before = s.Stream();
    uint8_t tmp[tmpTimeSize] = {};
    const TimeEvaluationReport r = s.c.Evaluate(tmp, c.times.back());
    EXPECT_EQ(r, c.last);
    EXPECT_EQ(Hex(Bytes(tmp, tmp + r.ChangeSize)), Hex(c.lastChange));
    EXPECT_EQ(s.Stream(), before) << "Evaluate must not touch the stream";
    s.c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), c.times.back());
    EXPECT_EQ(Hex(s.Stream()), Hex(c.stream));
    EXPECT_EQ(s.c.Size(), r.TotalSpace);
    EXPECT_EQ(Commited(s.c), NewestFirst(c.times));
  }
}

TEST(TimeDelta, RunHoldsAtMost129EqualDeltas) {
  TimeStream s;
  std::vector<uint32_t> ts = {5000};
  for (int i = 0; i < 129; ++i) ts.push_back(ts.back() + 60);
  s.PushAll(ts);
  // 0x7F is the largest run header: 127 + 2 = 129 deltas. A larger count would set the bit that
  // marks a literal group.
  EXPECT_EQ(Hex(s.Stream()), Hex({0x7F, 0xBC, 0x88, 0x13, 0x00, 0x00}));

  ts.push_back(ts.back() + 60);
  s.Push(ts.back());
  // The 130th equal delta can't extend the full run, so it starts as a literal group of one. The
  // next one turns that group into a run of two, leaving two neighbouring runs of the same delta.
  EXPECT_EQ(Hex(s.Stream()), Hex({0x80, 0xBC, 0x7F, 0xBC, 0x88, 0x13, 0x00, 0x00}));

  ts.push_back(ts.back() + 60);
  s.Push(ts.back());
  EXPECT_EQ(Hex(s.Stream()), Hex({0x00, 0xBC, 0x7F, 0xBC, 0x88, 0x13, 0x00, 0x00}));
  EXPECT_EQ(Commited(s.c), NewestFirst(ts));
}

TEST(TimeDelta, LiteralGroupHoldsAtMost128Deltas) {
  TimeStream s(1024);
  std::vector<uint32_t> ts = {1};
  for (uint32_t d = 1; d <= 128; ++d)  // all different, all one byte
    ts.push_back(ts.back() + d);
  s.PushAll(ts);
  Bytes stream = s.Stream();
  // One header, then 127 single bytes and two bytes for 128, then the anchor. 128 needs a second
  // byte because a byte carries seven bits, hence 0x00 0x81 right after the header.
  ASSERT_EQ(stream.size(), 1u + 129u + 4u) << "127 one-byte deltas and 128 in two";
  EXPECT_EQ(stream[0], 0xFF);
  EXPECT_EQ(stream[1], 0x00);
  EXPECT_EQ(stream[2], 0x81);

  ts.push_back(ts.back() + 1);  // differs from the newest delta (128)
  const TimeEvaluationReport r = s.Push(ts.back());
  // The full group already has header 0xFF (127 + 1 = 128 deltas), so nothing of it is rewound and
  // the new delta gets its own header in front.
  EXPECT_EQ(r.RewindOffset, 0);
  stream = s.Stream();
  EXPECT_EQ(stream[0], 0x80);
  EXPECT_EQ(stream[1], 0x81);
  EXPECT_EQ(stream[2], 0xFF);
  EXPECT_EQ(Commited(s.c), NewestFirst(ts));
}

TEST(TimeDelta, LargestDeltaFillsTheScratch) {
  TimeStream s;
  // Two such deltas on top of timestamp 1 reach 1 + 2 * (2^31 - 1) = 2^32 - 1, the largest value a
  // timestamp can hold, so the repeated delta doesn't overflow.
  const uint32_t big = (1u << 31) - 1;  // five bytes, like 2^31
  s.PushAll({0, 1, 1 + big});           // a literal group of big and 1
  uint8_t tmp[tmpTimeSize];
  const TimeEvaluationReport split = s.c.Evaluate(tmp, 1 + big + big);
  // Splitting a group is the widest change: a header for the deltas left behind, the five-byte
  // delta and the new run header, 7 bytes in all. The rewind of 6 is the old header plus the same
  // five bytes.
  EXPECT_EQ(split.ChangeSize, tmpTimeSize);
  EXPECT_EQ(split.RewindOffset, 6);
  s.c.Append(split.RewindOffset, std::span<const uint8_t>(tmp, split.ChangeSize), 1 + big + big);
  EXPECT_EQ(Hex(s.Stream()),
            Hex({0x00, 0x7F, 0x7F, 0x7F, 0x7F, 0x87, 0x80, 0x81, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Commited(s.c), NewestFirst({0, 1, 1 + big, 1 + big + big}));
}

TEST(TimeDelta, EmptyAndAnchorOnlyStreams) {
  TimeStream s;
  // Without an anchor there is nothing to read, so no decompressor is made. LastTimestamp gives 0
  // here, which alone doesn't distinguish an empty stream from one whose last timestamp is 0.
  EXPECT_FALSE(s.c.CreateDecompressor().has_value());
  EXPECT_EQ(s.c.LastTimestamp(), 0u);
  EXPECT_EQ(s.c.CommitedSize(), 0);
  EXPECT_TRUE(s.Commited().empty());

  s.Push(77);
  EXPECT_EQ(Commited(s.c), std::vector<uint32_t>{77});
  EXPECT_EQ(s.c.LastTimestamp(), 77u);
}

TEST(TimeDelta, CaptureOnAnchorOnlyStreamWritesTheAnchor) {
  TimeStream s;
  s.Push(1000);
  s.c.CaptureState();
  EXPECT_EQ(s.c.CommitedSize(), 4);
  s.PushAll({1060, 1120, 1500});
  EXPECT_EQ(Hex(s.Commited()), Hex({0xE8, 0x03, 0x00, 0x00}));
  EXPECT_EQ(Commited(s.c), std::vector<uint32_t>{1000});
  s.c.ForgetCapturedState();
  // Forgetting the capture makes everything appended since then part of the committed stream.
  EXPECT_EQ(Commited(s.c), NewestFirst({1000, 1060, 1120, 1500}));
}

TEST(TimeDelta, CaptureOnEmptyStreamCommitsNothing) {
  TimeStream s;
  s.c.CaptureState();
  s.PushAll({10, 20, 30});
  // A capture of an empty stream still counts as a capture: the three timestamps appended after it
  // stay out of the committed stream.
  EXPECT_EQ(s.c.CommitedSize(), 0);
  EXPECT_TRUE(s.Commited().empty());
  EXPECT_FALSE(s.c.CreateDecompressor().has_value());
}

// A capture taken in each shape of the newest group stays the committed stream while later
// appends rewrite that group.
TEST(TimeDelta, CaptureKeepsTheCommitedStreamWhileAppendsGoOn) {
  // Appends overwrite the newest header and sometimes the newest delta in place, so the captured
  // stream can't simply be read from the buffer. In the last prefix the newest delta is 300, and
  // 1960 repeats it, which splits the group of three.
  const std::vector<std::vector<uint32_t>> prefixes = {
      {1000, 1060},              // one-delta literal
      {1000, 1060, 1120},        // run of two
      {1000, 1060, 1360},        // literal of two, next append splits it
      {1000, 1300, 1360, 1660},  // literal of three
  };
  const std::vector<uint32_t> more = {1960, 2260, 2261, 2262, 2263, 9000};
  for (const auto& prefix : prefixes) {
    TimeStream s;
    s.PushAll(prefix);
    const Bytes atCapture = s.Stream();
    s.c.CaptureState();
    EXPECT_EQ(s.Commited(), atCapture);
    for (uint32_t t : more) {
      if (t <= prefix.back()) continue;
      s.Push(t);
      EXPECT_EQ(Hex(s.Commited()), Hex(atCapture)) << "after " << t;
      EXPECT_EQ(Commited(s.c), NewestFirst(prefix));
    }
    s.c.ForgetCapturedState();
    EXPECT_EQ(s.Commited(), s.Stream());
  }
}

TEST(TimeDelta, TailWithTheBatchOffsetIsWhatTheBatchChanged) {
  TimeStream s;
  s.PushAll({1000, 1060, 1360});
  const Bytes before = s.Stream();
  TimeEvaluationReport first = s.Push(1660);  // splits the newest group
  s.PushAll({1960, 1961});
  // Offset counts from the anchor end, so Tail gives all bytes in front of that point. Here the
  // old 8 bytes lose 3, Offset is 5, and the final 11-byte stream has a tail of 6. This holds
  // because the later pushes rewind only bytes that the first push wrote.
  auto tail = s.c.Tail(first.Offset);
  // The committed stream minus its rewound bytes, with the tail in front, is the stream.
  Bytes rebuilt(tail.begin(), tail.end());
  rebuilt.insert(rebuilt.end(), before.begin() + first.RewindOffset, before.end());
  EXPECT_EQ(Hex(rebuilt), Hex(s.Stream()));
  EXPECT_EQ(s.c.Tail(s.c.Size()).size(), 0u);
}

TEST(TimeDelta, SealedStreamKeepsItsLastTimestampAndReadsBack) {
  TimeStream s;
  s.PushAll(kExampleTimes);
  // Overwrites the anchor with the last timestamp and returns the first one, which the caller
  // would otherwise lose. A reader can then start from 1781 (0x06F5) and subtract deltas, with no
  // need to add them all up first.
  EXPECT_EQ(s.c.ReplaceSinceWithUntil(), 1000u);
  const Bytes sealed = s.Stream();
  EXPECT_EQ(Hex(Bytes(sealed.end() - 4, sealed.end())), Hex({0xF5, 0x06, 0x00, 0x00}));
  auto d = TimeDeltaDecompressor::OpenSealed(sealed);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(Drain(*d), NewestFirst(kExampleTimes));

  TimeStream one;
  one.Push(42);
  EXPECT_EQ(one.c.ReplaceSinceWithUntil(), 42u);
  const Bytes oneStream = one.Stream();
  auto single = TimeDeltaDecompressor::OpenSealed(oneStream);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(Drain(*single), std::vector<uint32_t>{42});

  // The one-pass decode, whole and cut short (the rest is counted), and of the anchor alone.
  const std::vector<uint32_t> want = NewestFirst(kExampleTimes);
  // The result counts every timestamp in the stream, even those that don't fit, while out receives
  // just the newest ones. With room for 3, the count is still 7.
  for (size_t room : {want.size(), size_t{3}, size_t{0}}) {
    std::vector<uint32_t> out(room);
    auto n = TimeDeltaDecompressor::DecodeSealed(sealed, out);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, want.size());
    EXPECT_EQ(out,
              std::vector<uint32_t>(want.begin(), want.begin() + static_cast<ptrdiff_t>(room)));
  }
  std::vector<uint32_t> out(2);
  auto n = TimeDeltaDecompressor::DecodeSealed(oneStream, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(out[0], 42u);
}

// The worker captures, fills the page, seals it and goes on in a new buffer before the batch
// commits; a snapshot taken meanwhile must still write the committed stream of the old page.
TEST(TimeDelta, CaptureSurvivesSealAndBufferSwitch) {
  TimeStream s;
  s.PushAll({1000, 1060, 1120});
  const Bytes atCapture = s.Stream();
  s.c.CaptureState();
  s.PushAll({1180, 1480});
  // Sealing overwrites the anchor in the old buffer, yet the committed stream must still end in
  // 1000, so the capture has to carry the first timestamp itself. The old buffer must also stay
  // alive as long as the capture is held.
  s.c.ReplaceSinceWithUntil();
  Bytes next(64);
  s.c.ReplaceBuffer(next);
  EXPECT_EQ(s.c.Size(), 0);
  EXPECT_EQ(s.c.LastTimestamp(), 0u);
  uint8_t tmp[tmpTimeSize];
  auto r = s.c.Evaluate(tmp, 2000);
  s.c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), 2000);

  const Bytes commited = s.Commited();
  EXPECT_EQ(Hex(commited), Hex(atCapture));
  EXPECT_EQ(Commited(s.c), NewestFirst({1000, 1060, 1120}));
  Bytes page(64);
  // A stream is restored from the end of its page, leaving the free space in front for further
  // appends.
  std::copy(commited.begin(), commited.end(), page.end() - commited.size());
  auto restored = TimeDeltaCompressor::Restore(page, static_cast<int>(commited.size()));
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_EQ(restored->LastTimestamp(), 1120u);
}

TEST(TimeDelta, RestoredCompressorContinuesByteForByte) {
  TimeStream s;
  s.PushAll(kExampleTimes);
  Bytes page(64);
  std::copy(kExample.begin(), kExample.end(), page.end() - kExample.size());
  auto r = TimeDeltaCompressor::Restore(page, static_cast<int>(kExample.size()));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->LastTimestamp(), 1781u);
  EXPECT_EQ(r->Size(), 11);
  // The restored compressor must recover the newest group and its delta from the bytes alone. 1782
  // repeats the delta 1 and turns the one-delta group into a run, 1783 grows it, 1900 opens a
  // group with 117, and the last two make that a run of three.
  for (uint32_t t : {1782u, 1783u, 1900u, 2017u, 2134u}) {
    s.Push(t);
    uint8_t tmp[tmpTimeSize];
    auto rep = r->Evaluate(tmp, t);
    r->Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize), t);
  }
  auto v = r->Tail(0);
  EXPECT_EQ(Hex(Bytes(v.begin(), v.end())), Hex(s.Stream()));

  TimeDeltaCompressor anchorOnly(std::span<uint8_t>(page).last(8), 4);
  EXPECT_EQ(anchorOnly.LastTimestamp(), 1000u);
}

struct BadStream {
  const char* name;
  Bytes stream;
  std::string error;
};

const Bytes kAnchor = {0xE8, 0x03, 0x00, 0x00};

Bytes WithAnchor(Bytes groups, const Bytes& anchor = kAnchor) {
  groups.insert(groups.end(), anchor.begin(), anchor.end());
  return groups;
}

TEST(TimeDelta, DamagedStreamsAreRefused) {
  // The delta cut off before the anchor shows that reading is bounded there: 0xE8 has its high bit
  // set and would otherwise pass for the delta's last byte. 0x3C 0x80 is 60 with a needless zero
  // byte, refused so that each delta has a single encoding. In the last case the delta is 2^32 -
  // 1, valid alone but too large on top of 255.
  const std::vector<BadStream> cases = {
      {"too short for the anchor", {0xE8, 0x03}, "time stream: 2 bytes cannot hold the anchor"},
      {"header without its delta", WithAnchor({0x80}), "get last delta: bin: no space"},
      {"delta running into the anchor", WithAnchor({0x80, 0x01}), "get last delta: bin: no space"},
      {"literal group short of deltas", WithAnchor({0x81, 0xBC}),
       "time stream: delta at byte 2: bin: no space"},
      {"zero delta", WithAnchor({0x80, 0x80}), "time stream: delta 0 at byte 1 out of range"},
      {"delta beyond 32 bits", WithAnchor({0x80, 0x00, 0x00, 0x00, 0x00, 0x90}),
       "time stream: delta 4294967296 at byte 1 out of range"},
      {"delta not in its shortest form", WithAnchor({0x80, 0x3C, 0x80}),
       "time stream: delta at byte 1 is not in its shortest form"},
      {"timestamps past 2^32", WithAnchor({0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, {0xFF, 0, 0, 0}),
       "time stream: deltas 4294967295 carry the first timestamp 255 past 2^32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page(64);
    std::copy(c.stream.begin(), c.stream.end(), page.end() - c.stream.size());
    auto r = TimeDeltaCompressor::Restore(page, static_cast<int>(c.stream.size()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    auto d = TimeDeltaDecompressor::OpenHead(c.stream);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.error);
    // The same bytes as a sealed page's: the one-pass decode refuses what the opener does.
    auto sealed = TimeDeltaDecompressor::OpenSealed(c.stream);
    std::vector<uint32_t> out(8);
    auto decoded = TimeDeltaDecompressor::DecodeSealed(c.stream, out);
    ASSERT_EQ(decoded.has_value(), sealed.has_value());
    if (!sealed) {
      EXPECT_EQ(decoded.error().Text(), sealed.error().Text());
    }
  }
  Bytes page(8);
  // The size must lie within the page: 9 exceeds its 8 bytes, and a negative size is refused as
  // well.
  EXPECT_FALSE(TimeDeltaCompressor::Restore(page, 9).has_value());
  EXPECT_FALSE(TimeDeltaCompressor::Restore(page, -1).has_value());

  auto sealed = TimeDeltaDecompressor::OpenSealed(WithAnchor({0x80, 0xBC}, {59, 0, 0, 0}));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Text(), "time stream: deltas 60 exceed the last timestamp 59");
  std::vector<uint32_t> out(8);
  // The deltas pass the last timestamp inside a run too.
  for (const Bytes& stream :
       {WithAnchor({0x80, 0xBC}, {59, 0, 0, 0}), WithAnchor({0x01, 0x94}, {59, 0, 0, 0})}) {
    auto decoded = TimeDeltaDecompressor::DecodeSealed(stream, out);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), TimeDeltaDecompressor::OpenSealed(stream).error().Text());
  }
}

TEST(TimeDeltaDeathTest, UnreadableBytesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes page(16);
  const Bytes bad = WithAnchor({0x80});
  std::copy(bad.begin(), bad.end(), page.end() - bad.size());
  // The constructor treats unreadable bytes as a bug and exits with code 1, whereas Restore
  // returns an error for the same bytes. Use Restore where the bytes may be damaged.
  EXPECT_EXIT(TimeDeltaCompressor(page, static_cast<int>(bad.size())), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} bug: get last delta: bin: no space\n$");

  // A state whose payload lost its deltas: the reader stops at the first missing one.
  const Bytes payload = WithAnchor({0x01});
  // The header 0x81 promises two deltas, but the state carries only the newest, 60. The other must
  // come from the payload, where 0x01 lacks the end bit and the anchor follows at once.
  TimeDeltaCapturedState st{0x81, 5000, 60, payload, 1000};
  EXPECT_EXIT(
      {
        TimeDeltaDecompressor d(st);
        d.NextValue();
        d.NextValue();
      },
      testing::ExitedWithCode(1), " bin: no space\n$");
}

}  // namespace
}  // namespace zolt::enc
