/*
 * Tests the value stream of one metric by pinning its exact bytes and by reading values back. A
 * stream is a base number, then groups of offsets from that base, each group closed by a header
 * byte, so a reader starts at the last byte and yields the newest value first. Appending takes two
 * steps that must stay paired: Evaluate works out the changed bytes and how far to rewind, then
 * Append applies them with the same value and delta. A capture freezes what readers and the
 * committed bytes show while appends go on. Damaged bytes come back as errors from Restore, Open
 * and Decode, but end the process in the constructor and in a decompressor restored from state.
 */
#include "enc/value_delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bin/io/io.h"
#include "support/bytes.h"

namespace zolt::enc {
namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::Hex;

// A value stream over its own buffer, appended the way the worker does it.
struct ValueStream {
  // The default 64 bytes suit streams of a few values; tests that fill a group pass more, since a
  // literal group of 128 one-byte offsets takes 130 bytes with its base and header.
  ValueStream(MetricType mt, uint8_t digits, size_t size = 64)
      : type(mt), digits(digits), buf(size), c(mt, digits, buf) {}

  // Returns the report so that a test can see where the change began and how many bytes it took
  // back. Only the first ChangeSize bytes of tmp belong to the change.
  ValueEvaluationReport Push(double v) {
    uint8_t tmp[tmpValueSize];
    const ValueEvaluationReport r = c.Evaluate(tmp, v);
    c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), v, r.Delta);
    return r;
  }
  void PushAll(const std::vector<double>& vs) {
    for (double v : vs) Push(v);
  }
  Bytes Stream() const {
    auto v = c.Tail(0);
    return Bytes(v.begin(), v.end());
  }
  // Without a capture this is the whole stream; with one it is the stream as captured. The
  // announced size is checked against the bytes written on each call, so every test that reads
  // committed bytes checks both.
  Bytes Commited() const {
    Bytes out;
    bin::VectorWriter w(out);
    EXPECT_TRUE(c.WriteCommitedTo(w).has_value());
    EXPECT_EQ(static_cast<int>(out.size()), c.CommitedSize());
    return out;
  }
  std::vector<double> Read() const;

  MetricType type;
  uint8_t digits;
  // Must stay declared before c: members are built in declaration order and c writes into this
  // memory.
  Bytes buf;
  ValueDeltaCompressor c;
};

// Reads to the end and checks how the end looks: done comes with the value 0, and asking again
// still gives done instead of starting over or running into the base.
std::vector<double> Drain(ValueDeltaDecompressor& d) {
  std::vector<double> out;
  for (;;) {
    const NextValue n = d.NextValue();
    if (n.done) {
      EXPECT_EQ(n.value, 0);
      break;
    }
    out.push_back(n.value);
  }
  EXPECT_TRUE(d.NextValue().done);
  return out;
}

// Gives an empty list when there is nothing to read, as after a capture of an empty stream. While
// a capture is held, only the captured values are listed.
std::vector<double> ValueStream::Read() const {
  auto d = c.CreateDecompressor();
  if (!d) return {};
  return Drain(*d);
}

std::vector<double> NewestFirst(std::vector<double> vs) {
  return std::vector<double>(vs.rbegin(), vs.rend());
}

TEST(ValueDelta, ExampleStreamsBytesAndReadBack) {
  struct Case {
    MetricType type;
    uint8_t digits;
    std::vector<double> values;
    Bytes stream;
  };
  // In the first row 20.5 is 205 units, zigzag 410 = 3 * 128 + 26, so the base is 1A 83, low bits
  // first with the flag on its last byte. The two zero offsets are a run, 80 with header 00 (count
  // - 2). Then +2 and -6 units become 4 and 11, stored as 84 8B under the literal header 81 (flag
  // plus count - 1). The counter row needs no zigzag: 1005 and 1010 are 5 and 10 from the base
  // 1000, not from each other.
  const std::vector<Case> cases = {
      {Instant, 1, {20.5, 20.5, 20.7, 19.9}, {0x1A, 0x83, 0x80, 0x00, 0x84, 0x8B, 0x81}},
      {Cumulative, 0, {1000, 1000, 1005, 1010}, {0x68, 0x87, 0x80, 0x00, 0x85, 0x8A, 0x81}},
  };
  for (const auto& c : cases) {
    ValueStream s(c.type, c.digits);
    s.PushAll(c.values);
    EXPECT_EQ(Hex(s.Stream()), Hex(c.stream));
    EXPECT_EQ(s.Read(), NewestFirst(c.values));
    EXPECT_EQ(s.c.LastValue(), c.values.back());
    // Opening the bytes written out above, not those just produced, catches a format change made
    // in writer and reader alike.
    auto opened = ValueDeltaDecompressor::Open(c.type, c.digits, c.stream);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(Drain(*opened), NewestFirst(c.values));
  }
}

TEST(ValueDelta, FirstValueIsStoredAsBaseAndAsLiteralZero) {
  ValueStream s(Cumulative, 2);
  uint8_t tmp[tmpValueSize];
  const ValueEvaluationReport first = s.c.Evaluate(tmp, 1234.56);  // base 123456: 3 bytes
  // Nothing is rewound for the first value: three base bytes, a zero offset and a header make up
  // the whole change of 5.
  EXPECT_EQ(first, (ValueEvaluationReport{5, 0, 0, 5, 0}));
  s.c.Append(first.RewindOffset, std::span<const uint8_t>(tmp, first.ChangeSize), 1234.56,
             first.Delta);
  EXPECT_EQ(Hex(s.Stream()), Hex({0x40, 0x44, 0x87, 0x80, 0x80}));
  EXPECT_EQ(s.c.LastValue(), 1234.56);

  // A repeat of the only value turns its literal group into a run of two. The offset byte stays;
  // just the header at offset 4 is rewound and rewritten from 80 to 00, so the stream is still 5
  // bytes long.
  const ValueEvaluationReport same = s.c.Evaluate(tmp, 1234.56);
  EXPECT_EQ(same, (ValueEvaluationReport{5, 4, 1, 1, 0}));
  EXPECT_EQ(tmp[0], 0x00);
}

// Each row: a metric, a value, its stored base number and the offset of a second value.
TEST(ValueDelta, ConversionsKeepTheLastDigitAtEveryPrecision) {
  struct Case {
    MetricType type;
    uint8_t digits;
    double base;
    uint64_t baseNumber;
    double value;
    uint64_t delta;
  };
  // Instant numbers are zigzag coded, so sign costs no extra bytes: -3 is stored as 5, and going
  // from -3 to 4 is +7, stored as 14. From 0.29 to -0.57 at two digits is -86 units, stored as
  // 171. Counters store the plain difference.
  const std::vector<Case> cases = {
      {Cumulative, 0, 7, 7, 12, 5},
      {Cumulative, 1, 0.3, 3, 0.7, 4},
      {Cumulative, 2, 0.29, 29, 0.57, 28},
      {Cumulative, 3, 1.001, 1001, 2.003, 1002},
      {Cumulative, 4, 0.0001, 1, 1.1111, 11110},
      {Cumulative, 5, 12.34567, 1234567, 12.34568, 1},
      {Cumulative, 6, 0.000001, 1, 0.999999, 999998},
      {Cumulative, 7, 1.2345678, 12345678, 1.2345679, 1},
      {Instant, 0, -3, 5, 4, 14},
      {Instant, 1, 20.5, 410, 19.9, 11},
      {Instant, 2, 0.29, 58, -0.57, 171},
      {Instant, 3, -1.001, 2001, -1.002, 1},
      {Instant, 4, 0, 0, -0.0001, 1},
      {Instant, 5, 9999.99999, 1999999998, -9999.99999, 3999999995},
      {Instant, 6, -0.000001, 1, 0.000001, 4},
      {Instant, 7, 0.1234567, 2469134, -0.7654321, 17777775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " " << int(c.digits) << " " << c.base);
    const ValueConversion conv(c.type, c.digits);
    EXPECT_EQ(conv.toUint64(c.base), c.baseNumber);
    EXPECT_EQ(conv.calcDelta(c.base, c.value), c.delta);
    // Compared for exact equality: a decoded value must be the very double that was sent, not one
    // close to it.
    EXPECT_EQ(conv.toFloat64(c.baseNumber, c.delta), c.value);

    ValueStream s(c.type, c.digits);
    s.PushAll({c.base, c.value});
    EXPECT_EQ(s.Read(), (std::vector<double>{c.value, c.base}));
  }
}

// 0.57 after 0.29 is the integers 29 and 28: their sum divided by 100 is 0.57, while adding
// the two decoded floats would give 0.5700000000000001.
TEST(ValueDelta, DecodesByAddingIntegersFirst) {
  // Guards the example itself: if the float sum were equal to 0.57, the test would pass for either
  // order of adding and dividing.
  ASSERT_NE(0.29 + 0.28, 0.57);
  ValueStream s(Cumulative, 2);
  s.PushAll({0.29, 0.57});
  EXPECT_EQ(s.Read(), (std::vector<double>{0.57, 0.29}));
  EXPECT_EQ(s.c.LastValue(), 0.57);
}

// Past about 10^9 units of the last digit, an offset scaled by coef errs by more than 1e-6
// (2233770300.2 - 2233770000.0 is 300.19999980926514); the correction grows with the value
// so such values keep their last digit too.
TEST(ValueDelta, LargeValuesKeepTheirLastDigit) {
  // At one digit the second value lies 3002 units above the base, but the scaled float difference
  // is about 3001.999998. Cutting that down to 3001 would list 2233770300.1.
  for (MetricType type : {Cumulative, Instant}) {
    ValueStream s(type, 1);
    s.PushAll({2233770000.0, 2233770300.2, 2233770399.7});
    EXPECT_EQ(s.Read(), (std::vector<double>{2233770399.7, 2233770300.2, 2233770000.0}))
        << int(type);
  }
  ValueStream negative(Instant, 1);
  negative.PushAll({-2233770000.0, -2233770300.2});
  EXPECT_EQ(negative.Read(), (std::vector<double>{-2233770300.2, -2233770000.0}));
}

// Offsets are measured from the base as stored, so a first value with more digits than the
// metric keeps does not shift the values after it, and a restored compressor measures from
// the same base.
TEST(ValueDelta, OffsetsAreMeasuredFromTheStoredBase) {
  // The base 10.005 is stored as 1000 units, so the next two values are offsets 1 and 2. Measured
  // from 10.005 itself they would be half units off.
  ValueStream s(Cumulative, 2);
  s.PushAll({10.005, 10.01, 10.02});
  EXPECT_EQ(s.Read(), (std::vector<double>{10.02, 10.01, 10.0}));
}

TEST(ValueDelta, OutOfRangeNumbersStoreSomethingWithoutFaulting) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ValueConversion cum(Cumulative, 0);
  const ValueConversion inst(Instant, 0);
  // This lies above the signed 64-bit limit but below 2^64, so a counter has to convert it as
  // unsigned.
  EXPECT_EQ(cum.toUint64(1.8e19), 18000000000000000000ull);
  // C++ leaves a cast from double to integer undefined when the value does not fit, so these
  // inputs need handling before the cast. The results are dropped because the calls only have to
  // return.
  for (double x : {nan, inf, -inf, 1e30, -1e30, -5.0}) {
    (void)cum.toUint64(x);
    (void)cum.calcDelta(0, x);
    (void)inst.toUint64(x);
    (void)inst.calcDelta(0, x);
  }
  EXPECT_EQ(inst.toUint64(nan), bin::little::EncodeZigZag(INT64_MIN));
}

TEST(ValueDelta, GroupLimitsMirrorTheTimestampStream) {
  ValueStream s(Instant, 0, 1024);
  // A run header holds count - 2 in seven bits, so 7F stands for 129 and the run is full. The next
  // equal value has to open a literal group of its own, 80 80, and the one after that turns this
  // new group into a run of two, 80 00.
  std::vector<double> vs(129, 5.0);  // 129 zero offsets: a run with header 7F
  s.PushAll(vs);
  EXPECT_EQ(Hex(s.Stream()), Hex({0x8A, 0x80, 0x7F}));
  vs.push_back(5.0);
  s.Push(5.0);
  EXPECT_EQ(Hex(s.Stream()), Hex({0x8A, 0x80, 0x7F, 0x80, 0x80}));
  vs.push_back(5.0);
  s.Push(5.0);
  EXPECT_EQ(Hex(s.Stream()), Hex({0x8A, 0x80, 0x7F, 0x80, 0x00}));

  ValueStream l(Cumulative, 0, 1024);
  std::vector<double> ls;
  for (int i = 0; i < 128; ++i)  // offsets 0..127, all different, a group of 128
    ls.push_back(i);
  l.PushAll(ls);
  // A literal header holds count - 1 beside the flag, so FF is a full group of 128. The next value
  // rewinds nothing, because the full group's header is final, and starts a group with header 80.
  EXPECT_EQ(l.Stream().back(), 0xFF);
  EXPECT_EQ(l.Push(500).RewindOffset, 0);
  ls.push_back(500);
  EXPECT_EQ(l.Stream().back(), 0x80);
  EXPECT_EQ(l.Read(), NewestFirst(ls));
}

TEST(ValueDelta, LongestOffsetSplitFillsElevenBytes) {
  ValueStream s(Cumulative, 0);
  const double big = 1152921504606846976.0;  // 2^60: nine bytes
  s.PushAll({0, 1, big});
  uint8_t tmp[tmpValueSize];
  // The repeat takes the newest offset out of the literal group: nine offset bytes and the header
  // are rewound, 10 in all. Written back are a header closing the shortened group, the nine bytes
  // again and a run header, 11 in all, which tmp must have room for.
  const ValueEvaluationReport r = s.c.Evaluate(tmp, big);
  EXPECT_EQ(r.ChangeSize, 11);
  EXPECT_EQ(r.RewindOffset, 10);
  s.c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), big, r.Delta);
  EXPECT_EQ(s.Read(), (std::vector<double>{big, big, 1, 0}));
}

// Offsets of every length from one to nine bytes, at both ends of each length, in literal
// groups and runs, far from the base and close to it.
TEST(ValueDelta, OffsetsOfEveryLengthReadBack) {
  std::vector<double> offsets;
  // Each byte carries seven bits, so 127 takes one byte and 128 takes two. The loop stops at k = 7
  // because 2^56 - 1, the largest offset of eight bytes, has no exact double.
  for (int k = 1; k <= 7; ++k) {
    offsets.push_back(std::ldexp(1.0, 7 * k) - 1);  // k bytes
    offsets.push_back(std::ldexp(1.0, 7 * k));      // k + 1 bytes
  }
  offsets.push_back(std::ldexp(1.0, 56));  // nine bytes
  // The ninth byte carries eight bits of the number. Here it is 80, which looks like a flagged
  // byte, so a reader must take it whole after eight bytes without a flag.
  offsets.push_back(std::ldexp(1.0, 63));  // nine bytes, top bit set
  ValueStream s(Cumulative, 0, 4096);
  // With a base of 0 each value equals its own offset, so the lengths chosen above are the lengths
  // stored.
  std::vector<double> all = {0};
  for (int round = 0; round < 6; ++round) {
    for (double o : offsets) {
      all.push_back(o);
      if (round % 2 == 1) all.push_back(o);  // a run of two
    }
  }
  // Going back down starts with 2^63, which the last round has just pushed twice, so that run
  // grows to three before the offsets get shorter again.
  for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) all.push_back(*it);
  s.PushAll(all);
  EXPECT_EQ(s.Read(), NewestFirst(all));
  const Bytes stream = s.Stream();
  auto opened = ValueDeltaDecompressor::Open(Cumulative, 0, stream);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(Drain(*opened), NewestFirst(all));
  // The one-pass decode reads every length too, up to the base and whole or cut short.
  for (size_t room : {all.size(), all.size() / 2, size_t{3}}) {
    std::vector<double> out(room);
    auto n = ValueDeltaDecompressor::Decode(Cumulative, 0, stream, out);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    // The count covers all 161 values in the stream however few fit into out, so a caller can tell
    // that its room was too small.
    EXPECT_EQ(*n, all.size());
    const std::vector<double> want = NewestFirst(all);
    EXPECT_EQ(out, std::vector<double>(want.begin(), want.begin() + static_cast<ptrdiff_t>(room)));
  }
}

TEST(ValueDelta, CaptureWritesTheStreamAsItLayAtCapture) {
  const std::vector<std::vector<double>> prefixes = {
      {100},                      // one value
      {100, 100},                 // run
      {100, 300, 20000},          // literal, newest offset three bytes
      {100, 200, 200},            // literal of two, next equal offset splits it
      {100, 500, 900, 900, 900},  // run after a literal
  };
  // Starts with 900 twice so that the last prefix's captured run grows and its header is
  // rewritten. The captured bytes must come out unchanged all the same, which is checked after
  // each push.
  const std::vector<double> more = {900, 900, 1000, 70000, 70000, 70001};
  for (const auto& prefix : prefixes) {
    ValueStream s(Cumulative, 0);
    s.PushAll(prefix);
    const Bytes atCapture = s.Stream();
    s.c.CaptureState();
    EXPECT_EQ(Hex(s.Commited()), Hex(atCapture));
    std::vector<double> all = prefix;
    for (double v : more) {
      s.Push(v);
      all.push_back(v);
      EXPECT_EQ(Hex(s.Commited()), Hex(atCapture));
      EXPECT_EQ(s.Read(), NewestFirst(prefix));
    }
    // Dropping the capture moves the committed view forward to everything appended since; no
    // values are lost in between.
    s.c.ForgetCapturedState();
    EXPECT_EQ(s.Commited(), s.Stream());
    EXPECT_EQ(s.Read(), NewestFirst(all));
  }
}

TEST(ValueDelta, CaptureOnEmptyStreamCommitsNothing) {
  ValueStream s(Instant, 2);
  s.c.CaptureState();
  s.PushAll({1.5, 2.5});
  // The capture is of zero bytes, which differs from having no capture: the two values pushed
  // later stay out of the committed size and there is nothing to decompress.
  EXPECT_EQ(s.c.CommitedSize(), 0);
  EXPECT_TRUE(s.Commited().empty());
  EXPECT_FALSE(s.c.CreateDecompressor().has_value());
}

TEST(ValueDelta, TailWithTheBatchOffsetIsWhatTheBatchChanged) {
  ValueStream s(Instant, 1);
  s.PushAll({1.0, 2.0, 3.0});
  const Bytes before = s.Stream();
  const ValueEvaluationReport first = s.Push(3.0);  // splits the newest group
  s.PushAll({3.0, -4.0});
  // The tail has to start at the Offset of the batch's first push, since that push rewinds into
  // bytes that were there before. Here it takes back 2 of the 5 bytes, the offset of 3.0 and the
  // header, so whoever holds the old bytes drops those 2 and adds the tail.
  auto tail = s.c.Tail(first.Offset);
  Bytes rebuilt(before.begin(), before.end() - first.RewindOffset);
  rebuilt.insert(rebuilt.end(), tail.begin(), tail.end());
  EXPECT_EQ(Hex(rebuilt), Hex(s.Stream()));
}

TEST(ValueDelta, ReplaceBufferStartsANewBaseAndKeepsTheCapture) {
  ValueStream s(Cumulative, 1);
  s.PushAll({10.5, 11.5});
  const Bytes atCapture = s.Stream();
  s.c.CaptureState();
  s.Push(12.5);
  Bytes next(64);
  s.c.ReplaceBuffer(next);
  EXPECT_EQ(s.c.Size(), 0);
  uint8_t tmp[tmpValueSize];
  auto r = s.c.Evaluate(tmp, 13.5);
  // The new buffer starts from nothing, so 13.5 becomes the base itself, 135 units as 07 81, with
  // a zero offset. Against the old base 10.5 it would have been an offset of 30.
  EXPECT_EQ(r.Offset, 0);
  EXPECT_EQ(r.Delta, 0u);
  s.c.Append(r.RewindOffset, std::span<const uint8_t>(tmp, r.ChangeSize), 13.5, r.Delta);
  EXPECT_EQ(Hex(Bytes(next.begin(), next.begin() + 4)), Hex({0x07, 0x81, 0x80, 0x80}));
  EXPECT_EQ(Hex(s.Commited()), Hex(atCapture));
  EXPECT_EQ(s.Read(), (std::vector<double>{11.5, 10.5}));
}

TEST(ValueDelta, RestoredCompressorContinuesByteForByte) {
  ValueStream s(Instant, 1);
  s.PushAll({20.5, 20.5, 20.7, 19.9});
  Bytes page(64);
  const Bytes stream = s.Stream();
  std::copy(stream.begin(), stream.end(), page.begin());
  // The page is larger than the stream so that appending can go on; the size tells where the
  // stream ends.
  auto r = ValueDeltaCompressor::Restore(Instant, 1, page, static_cast<int>(stream.size()));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->LastValue(), 19.9);
  // The first value equals the newest one in the restored literal group, so it must be split off.
  // That works only if Restore recovers the last offset and the open group, not just the base.
  for (double v : {19.9, 19.9, -3.2, 0.0, 100.1, 100.1}) {
    s.Push(v);
    uint8_t tmp[tmpValueSize];
    auto rep = r->Evaluate(tmp, v);
    r->Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize), v, rep.Delta);
  }
  auto v = r->Tail(0);
  EXPECT_EQ(Hex(Bytes(v.begin(), v.end())), Hex(s.Stream()));
}

TEST(ValueDelta, DamagedStreamsAreRefused) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;
  };
  // Positions in the messages are where a delta ends, exclusive. In the last row the delta is
  // bytes 1 and 2, a zero spread over two bytes, so it ends at byte 3, where the header lies. In
  // the row before, the header claims two deltas, and the second would have to end at byte 1,
  // where only the base is left.
  const std::vector<Case> cases = {
      {"empty", {}, "get base value: bin: no space"},
      {"base without its end", {0x01, 0x02}, "get base value: bin: no space"},
      {"base alone", {0x81}, "value stream: no group after the base (1 bytes)"},
      {"header without its delta", {0x80, 0x80}, "get last delta: EOF"},
      {"literal group short of deltas",
       {0x80, 0x80, 0x81},
       "value stream: delta ending at byte 1: EOF"},
      {"delta not in its shortest form",
       {0x80, 0x80, 0x00, 0x80},
       "value stream: delta ending at byte 3 is not in its shortest form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page(64);
    std::copy(c.stream.begin(), c.stream.end(), page.begin());
    // Restore is left out for the empty row because zero bytes are a valid start for a compressor,
    // while a reader has no base to read.
    if (!c.stream.empty()) {
      auto r =
          ValueDeltaCompressor::Restore(Cumulative, 0, page, static_cast<int>(c.stream.size()));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    auto d = ValueDeltaDecompressor::Open(Cumulative, 0, c.stream);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), c.error);
    std::vector<double> out(8);
    auto decoded = ValueDeltaDecompressor::Decode(Cumulative, 0, c.stream, out);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
  Bytes page(8);
  EXPECT_FALSE(ValueDeltaCompressor::Restore(Instant, 0, page, 9).has_value());
  EXPECT_FALSE(ValueDeltaCompressor::Restore(Instant, 8, page, 0).has_value());
  // These bytes are a well-formed stream of one value, so the digit count alone causes the
  // refusal.
  EXPECT_FALSE(ValueDeltaDecompressor::Open(Instant, 8, Bytes{0x80, 0x80, 0x80}).has_value());
  std::vector<double> out(8);
  auto digits = ValueDeltaDecompressor::Decode(Instant, 8, Bytes{0x80, 0x80, 0x80}, out);
  ASSERT_FALSE(digits.has_value());
  EXPECT_EQ(digits.error().Text(), "value stream: 8 fractional digits, at most 7 allowed");
}

// A base and one literal group of `count` deltas of one to three bytes; the delta at
// `spoilAt` is replaced by `spoil`'s bytes.
Bytes LongGroup(int count, int spoilAt, const Bytes& spoil) {
  Bytes s = {0x80};
  for (int i = 0; i < count; ++i) {
    if (i == spoilAt) {
      s.insert(s.end(), spoil.begin(), spoil.end());
      continue;
    }
    // Cycles through one, two and three bytes, so neighbouring deltas differ in length. The first
    // kind fits one byte only while i is below 128.
    const uint64_t v = i % 3 == 0 ? i : (i % 3 == 1 ? 200 + i : 20000 + i);
    uint8_t tmp[bin::little::MaxVarUint64Len];
    const int n = PutReverseVar(tmp, v);
    s.insert(s.end(), tmp, tmp + n);
  }
  // count must be from 1 to 128, as count - 1 has seven bits beside the flag. It is not lowered
  // when spoil is empty, which leaves the group one delta short.
  s.push_back(static_cast<uint8_t>(flagLiteral | (count - 1)));
  return s;
}

// The one-pass decode checks what it only counts (a literal group eight bytes at a time)
// as the opener checks it: each row puts one odd delta at every place of a long group, and
// the decode, with room for all values, some or none, must give the opener's values and
// count or its error.
TEST(ValueDelta, OnePassDecodeAgreesWithTheOpenerAnywhereInALongGroup) {
  uint8_t nine[bin::little::MaxVarUint64Len];
  const int nineLen = PutReverseVar(nine, (uint64_t{1} << 60) + 3);
  ASSERT_EQ(nineLen, 9);
  uint8_t nineFlagged[bin::little::MaxVarUint64Len];
  PutReverseVar(nineFlagged, (uint64_t{0x81} << 56) + 3);  // its first byte has the flag bit
  const std::vector<std::pair<const char*, Bytes>> spoils = {
      {"none", {}},  // the group is one delta short: it reads into the base
      {"a one-byte zero", {0x80}},
      {"two bytes holding 5", {0x80, 0x05}},
      {"three bytes, the first without bits", {0x80, 0x01, 0x05}},
      {"a byte without its flag", {0x05}},
      {"eight bytes without a flag", Bytes(8, 0x01)},
      {"a nine-byte delta", Bytes(nine, nine + 9)},
      {"a nine-byte delta whose top byte looks flagged", Bytes(nineFlagged, nineFlagged + 9)},
  };
  for (const auto& [name, spoil] : spoils) {
    // Nine is just past one step of eight bytes, and 128 is the longest literal group.
    for (int count : {9, 40, 128}) {
      for (int at = 0; at < count; ++at) {
        SCOPED_TRACE(testing::Message() << name << ", " << count << " deltas, at " << at);
        const Bytes stream = LongGroup(count, at, spoil);
        auto opened = ValueDeltaDecompressor::Open(Instant, 0, stream);
        std::vector<double> want;
        if (opened) want = Drain(*opened);
        // 130 skips more values than any of these groups holds. The stream must still be checked
        // in full: neither skip nor room may change whether it is refused, or the count, which
        // includes skipped values.
        for (size_t skip : {size_t{0}, size_t{3}, size_t{20}, size_t{130}}) {
          for (size_t room : {size_t{200}, size_t{5}, size_t{0}}) {
            std::vector<double> out(room);
            auto n = ValueDeltaDecompressor::Decode(Instant, 0, stream, out, skip);
            ASSERT_EQ(n.has_value(), opened.has_value()) << "skip " << skip << ", room " << room;
            if (!n) {
              EXPECT_EQ(n.error().Text(), opened.error().Text());
              continue;
            }
            ASSERT_EQ(*n, want.size());
            const size_t from = std::min(skip, want.size());
            // Trims out to the values that should have been written, so the untouched rest of a
            // large buffer is not compared. A skip past the end leaves none.
            out.resize(std::min(room, want.size() - from));
            EXPECT_EQ(out,
                      std::vector<double>(want.begin() + static_cast<ptrdiff_t>(from),
                                          want.begin() + static_cast<ptrdiff_t>(from + out.size())))
                << "skip " << skip << ", room " << room;
          }
        }
      }
    }
  }
}

TEST(ValueDeltaDeathTest, UnreadableBytesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* stamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ";
  // No byte here has its flag set, so the base does not end within the 3 bytes given. Restore
  // would return this as an error; the constructor has no result to return and exits with code 1.
  Bytes page(16, 0x01);
  EXPECT_EXIT(ValueDeltaCompressor(Instant, 0, page, 3), testing::ExitedWithCode(1),
              std::string(stamp) + "bug: get base value: bin: no space\n$");
  page = {0x80, 0x80};
  EXPECT_EXIT(ValueDeltaCompressor(Instant, 0, page, 2), testing::ExitedWithCode(1),
              std::string(stamp) + "bug: get last delta: EOF\n$");

  // The state passes the newest group's header and last offset apart from the stream bytes, so
  // those bytes can be wrong on their own. In the first case they hold no complete base; in the
  // second the header 81 promises an older offset, but only the base remains.
  const Bytes noBase = {0x01};
  EXPECT_EXIT(
      {
        ValueDeltaDecompressor d(Instant, 0);
        d.RestoreFromState({0x80, 0, noBase});
      },
      testing::ExitedWithCode(1), "bug: get base value: bin: no space\n$");

  const Bytes baseOnly = {0x80};  // the literal group of two lost its older delta
  EXPECT_EXIT(
      {
        ValueDeltaDecompressor d(Instant, 0);
        d.RestoreFromState({0x81, 0, baseOnly});
        d.NextValue();
        d.NextValue();
      },
      testing::ExitedWithCode(1), std::string(stamp) + "EOF\n$");
}

}  // namespace
}  // namespace zolt::enc
