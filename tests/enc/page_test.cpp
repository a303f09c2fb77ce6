// Both streams filling shared 8180-byte pages the way the worker drives them: batches of
// measures, each evaluated on both streams and appended only when the two streams still fit,
// the page sealed and a new one started when they do not. Seeded, so a failure repeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bin/io/io.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"

namespace zolt::enc {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives the time and value compressors over one page and compares what they give back with a
// plain list of measures. Timestamps and Values make the seeded data; Filler::Run cuts it into
// batches, and Batch captures the state, appends through TryAppend, seals a page that is full and
// compares the streams before it forgets the capture. The value stream grows from the front of the
// payload and the time stream from its end towards the front, so the page is full when their sizes
// together pass the payload.
constexpr int kPageSize = 8192;
// The compressors get this much of the page; the last 8192 - 8180 = 12 bytes stay outside their
// buffers.
constexpr int kPayloadSize = 8180;

struct Measure {
  uint32_t t;
  double v;
  // Compares the doubles exactly, without a tolerance: a decoded value has to equal the one
  // appended.
  bool operator==(const Measure&) const = default;
};

// gtest finds this by the argument's type and prints measures with it when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Measure& m) {
  return os << "{" << m.t << ", " << m.v << "}";
}

// ---- data shapes ----------------------------------------------------------------------------

enum class TimeShape { Fixed, Jitter, Gaps, LongRuns, LongLiterals };

const char* Name(TimeShape s) {
  switch (s) {
    case TimeShape::Fixed:
      return "fixed";
    case TimeShape::Jitter:
      return "jitter";
    case TimeShape::Gaps:
      return "gaps";
    case TimeShape::LongRuns:
      return "long runs";
    case TimeShape::LongLiterals:
      return "long literals";
  }
  return "?";
}

// Strictly increasing timestamps of the shape, as many as fit below 2^32.
std::vector<uint32_t> Timestamps(TimeShape shape, std::mt19937_64& rng, size_t n) {
  std::vector<uint32_t> out;
  // The sum is kept in 64 bits so that going past 2^32 is seen by the check at the end of the loop
  // and does not wrap round to a small timestamp.
  uint64_t t = 1 + rng() % 1000000;
  uint32_t prev = 0;
  size_t runLeft = 0;
  uint32_t runDelta = 10;
  while (out.size() < n) {
    uint64_t d = 0;
    switch (shape) {
      case TimeShape::Fixed:
        d = 900;
        break;
      case TimeShape::Jitter:
        d = 895 + rng() % 11;
        break;
      case TimeShape::Gaps:  // one gap of 2^31 halfway, rarer ones up to 2^25
        if (out.size() == n / 2)
          d = uint64_t{1} << 31;
        else if (rng() % 300 == 0)
          d = uint64_t{1} << (10 + rng() % 16);
        else
          d = 1 + rng() % 600;
        break;
      case TimeShape::LongRuns:
        // Draws a new delta for the next 130 to 529 timestamps. runLeft starts at 0, so this
        // happens before the first use and the initial runDelta is not used.
        if (runLeft == 0) {
          runLeft = 130 + rng() % 400;
          runDelta = static_cast<uint32_t>(1 + rng() % 3600);
        }
        --runLeft;
        d = runDelta;
        break;
      case TimeShape::LongLiterals:
        d = 1 + rng() % 20000;
        // Two equal deltas in a row would begin a run, so a repeat is moved on by one: 500 after
        // 500 becomes 501.
        if (d == prev) ++d;
        break;
    }
    prev = static_cast<uint32_t>(d);
    t += d;
    // The result may be shorter than n, which is why the caller makes as many values as there are
    // timestamps.
    if (t > UINT32_MAX) break;
    out.push_back(static_cast<uint32_t>(t));
  }
  return out;
}

// Values at the metric's precision: a random walk of integers divided by 10^digits, with
// repeats (runs), small steps and the odd jump; cumulative walks never go down.
std::vector<double> Values(MetricType type, uint8_t digits, std::mt19937_64& rng, size_t n) {
  double coef = 1;
  for (int i = 0; i < digits; ++i) coef *= 10;
  std::vector<double> out;
  int64_t k = static_cast<int64_t>(rng() % 100000);
  // Cumulative values start at 0 or above; an Instant walk may also start below.
  if (type == Instant && rng() % 2 == 0) k = -k;
  while (out.size() < n) {
    // Of ten draws, three repeat the value, five step by less than 200 and two may jump far.
    const unsigned pick = rng() % 10;
    int64_t step = 0;
    if (pick < 3)
      step = 0;
    else if (pick < 8)
      step = static_cast<int64_t>(rng() % 200);
    else
      step = static_cast<int64_t>(rng() % (type == Instant ? 3000000 : 30000));
    if (type == Instant && rng() % 2 == 0) step = -step;
    // Keeps the walk within 900 million either way. At 899999950 a step of 100 would pass the
    // limit: an Instant walk goes back to 899999850, while a cumulative one, which may not go
    // down, repeats its value.
    if (k + step > 900000000 || k + step < -900000000) step = type == Instant ? -step : 0;
    k += step;
    // Dividing a whole number once gives the double nearest to the decimal, such as 12345 / 100
    // for 123.45, where adding up fractions would gather rounding errors.
    out.push_back(static_cast<double>(k) / coef);
  }
  return out;
}

// ---- the page filler ------------------------------------------------------------------------

std::vector<Measure> NewestFirst(const std::vector<Measure>& ms) {
  // The test keeps measures in the order of appending, but the decoders give the last one first.
  return std::vector<Measure>(ms.rbegin(), ms.rend());
}

// Steps the two decoders together, since the n-th timestamp belongs to the n-th value. Both must
// end at the same step; if one ends early the loop stops there, and the expectation has already
// reported it.
std::vector<Measure> Read(TimeDeltaDecompressor& t, ValueDeltaDecompressor& v) {
  std::vector<Measure> out;
  for (;;) {
    const NextTimestamp nt = t.NextValue();
    const NextValue nv = v.NextValue();
    EXPECT_EQ(nt.done, nv.done);
    if (nt.done || nv.done) break;
    out.push_back({nt.value, nv.value});
  }
  return out;
}

Bytes Commited(const TimeDeltaCompressor& c) {
  Bytes out;
  bin::VectorWriter w(out);
  EXPECT_TRUE(c.WriteCommitedTo(w).has_value());
  // The size the compressor announces must be the number of bytes it really writes.
  EXPECT_EQ(static_cast<int>(out.size()), c.CommitedSize());
  return out;
}

Bytes Commited(const ValueDeltaCompressor& c) {
  Bytes out;
  bin::VectorWriter w(out);
  EXPECT_TRUE(c.WriteCommitedTo(w).has_value());
  EXPECT_EQ(static_cast<int>(out.size()), c.CommitedSize());
  return out;
}

// Makes a copy, so that the bytes can still be compared after later appends have changed the page.
Bytes Of(std::span<const uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

// A head page with its two compressors, as a metric holds it.
struct Head {
  Head(MetricType type, uint8_t digits, std::shared_ptr<Bytes> page)
      : page(std::move(page)), t(Payload()), v(type, digits, Payload()) {}
  // Takes compressors that were restored over the payload of this same page; the head then keeps
  // that page allocated for them.
  Head(std::shared_ptr<Bytes> page, TimeDeltaCompressor t, ValueDeltaCompressor v)
      : page(std::move(page)), t(std::move(t)), v(std::move(v)) {}

  std::span<uint8_t> Payload() { return std::span<uint8_t>(*page).first(kPayloadSize); }
  Bytes TimeStream() const { return Of(t.Tail(0)); }
  Bytes ValueStream() const { return Of(v.Tail(0)); }

  // Must stay the first member: members are set up in this order, and the first constructor calls
  // Payload(), which reads page, to set up t and v.
  std::shared_ptr<Bytes> page;
  TimeDeltaCompressor t;
  ValueDeltaCompressor v;
};

std::shared_ptr<Bytes> NewPage() {
  return std::make_shared<Bytes>(kPageSize, 0);
}

// onPage lists the measures on the head page in the order they were appended and is what the
// streams are checked against. The shadow, when there is one, lasts until its page is sealed.
struct Filler {
  Filler(MetricType type, uint8_t digits, uint64_t seed)
      : type(type), digits(digits), rng(seed), head(type, digits, NewPage()) {}

  // Evaluates a measure on both streams; returns false when the page is full.
  bool TryAppend(Head& h, const Measure& m, TimeEvaluationReport* tr, ValueEvaluationReport* vr) {
    *tr = h.t.Evaluate(std::span<uint8_t>(tmp, tmpTimeSize), m.t);
    *vr = h.v.Evaluate(std::span<uint8_t>(tmp + tmpTimeSize, tmpValueSize), m.v);
    // Evaluate leaves its bytes in tmp, the time change in the first tmpTimeSize bytes and the
    // value change behind them, so neither overwrites the other before the appends below.
    EXPECT_LE(tr->ChangeSize, tmpTimeSize);
    EXPECT_LE(vr->ChangeSize, maxValueChangeSize);
    // Decided for both streams before either is appended to; otherwise one could hold a measure
    // the other lacks. Totals of 5000 and 3180 make exactly 8180 and still fit, one byte more does
    // not.
    if (tr->TotalSpace + vr->TotalSpace > kPayloadSize) return false;
    h.t.Append(tr->RewindOffset, std::span<const uint8_t>(tmp, tr->ChangeSize), m.t);
    h.v.Append(vr->RewindOffset, std::span<const uint8_t>(tmp + tmpTimeSize, vr->ChangeSize), m.v,
               vr->Delta);
    EXPECT_EQ(h.t.Size(), tr->TotalSpace);
    EXPECT_EQ(h.v.Size(), vr->TotalSpace);
    return true;
  }

  // Checks the head's streams against the measures it holds.
  void CheckHead() {
    auto td = head.t.CreateDecompressor();
    auto vd = head.v.CreateDecompressor();
    // An empty stream has no decompressor, so its absence must agree with an empty onPage.
    ASSERT_EQ(td.has_value(), !onPage.empty());
    ASSERT_EQ(vd.has_value(), !onPage.empty());
    if (!td) return;
    ASSERT_EQ(Read(*td, *vd), NewestFirst(onPage));
  }

  // Rebuilds a second head from a copy of this one's stored bytes; it then follows every
  // append and must stay byte-identical.
  void StartShadow() {
    // The shadow gets a page of its own, or its appends would write into the bytes of the head it
    // is compared with.
    auto copy = std::make_shared<Bytes>(*head.page);
    std::span<uint8_t> payload = std::span<uint8_t>(*copy).first(kPayloadSize);
    auto t = TimeDeltaCompressor::Restore(payload, head.t.Size());
    auto v = ValueDeltaCompressor::Restore(type, digits, payload, head.v.Size());
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(t->LastTimestamp(), head.t.LastTimestamp());
    // Reads the last measure, so there must be one; Run starts a shadow when onPage is not empty.
    EXPECT_EQ(v->LastValue(), onPage.back().v);
    shadow.emplace(copy, std::move(*t), std::move(*v));
  }

  void SealPage() {
    // Finishes the time stream for reading with OpenSealed. The sizes are taken after this call so
    // that they describe the sealed stream.
    const uint32_t since = head.t.ReplaceSinceWithUntil();
    EXPECT_EQ(since, onPage.front().t);
    const Bytes& page = *head.page;
    const int ts = head.t.Size();
    const int vs = head.v.Size();
    ASSERT_LE(ts + vs, kPayloadSize);
    auto td = TimeDeltaDecompressor::OpenSealed(
        std::span<const uint8_t>(page).subspan(kPayloadSize - ts, ts));
    auto vd = ValueDeltaDecompressor::Open(type, digits, std::span<const uint8_t>(page).first(vs));
    ASSERT_TRUE(td.has_value()) << td.error().Text();
    ASSERT_TRUE(vd.has_value()) << vd.error().Text();
    ASSERT_EQ(Read(*td, *vd), NewestFirst(onPage));
    CheckOnePassDecode(std::span<const uint8_t>(page).subspan(kPayloadSize - ts, ts),
                       std::span<const uint8_t>(page).first(vs));
    if (shadow) {
      // The shadow has to be sealed as well before the bytes can be compared, and is then dropped,
      // as it copies this page and not the next.
      shadow->t.ReplaceSinceWithUntil();
      EXPECT_EQ(shadow->TimeStream(), head.TimeStream());
      EXPECT_EQ(shadow->ValueStream(), head.ValueStream());
      shadow.reset();
    }
    ++pages;
    measuresOnFullPages += onPage.size();
    // Cleared last, because the checks above compare the sealed page with this list.
    onPage.clear();
  }

  // The one-pass decoders of a scan give what the readers give: with room for every measure,
  // and cut short, where the rest is only counted; values also from a later one on.
  void CheckOnePassDecode(std::span<const uint8_t> timestamps, std::span<const uint8_t> values) {
    const std::vector<Measure> want = NewestFirst(onPage);
    // Needs at least one measure, or size() - 1 would wrap. The last skip passes over every value,
    // so nothing is left to write.
    for (size_t skip : {size_t{1}, want.size() / 2, want.size() - 1, want.size()}) {
      std::vector<double> vs(3, -1);
      auto vn = ValueDeltaDecompressor::Decode(type, digits, values, vs, skip);
      ASSERT_TRUE(vn.has_value()) << vn.error().Text();
      // The count covers the whole stream, whatever was skipped or did not fit: with 1000 measures
      // and a skip of 500 it is 1000, and vs holds the values at 500, 501 and 502.
      ASSERT_EQ(*vn, want.size());
      for (size_t i = 0; i < vs.size() && skip + i < want.size(); ++i)
        ASSERT_EQ(vs[i], want[skip + i].v) << "skip " << skip << ", value " << i;
    }
    for (size_t room : {want.size() + 1, want.size(), want.size() / 3, size_t{1}, size_t{0}}) {
      SCOPED_TRACE(testing::Message() << "room " << room);
      std::vector<uint32_t> ts(room, 0);
      std::vector<double> vs(room, -1);
      auto tn = TimeDeltaDecompressor::DecodeSealed(timestamps, ts);
      auto vn = ValueDeltaDecompressor::Decode(type, digits, values, vs);
      ASSERT_TRUE(tn.has_value()) << tn.error().Text();
      ASSERT_TRUE(vn.has_value()) << vn.error().Text();
      ASSERT_EQ(*tn, want.size());
      ASSERT_EQ(*vn, want.size());
      std::vector<Measure> got;
      for (size_t i = 0; i < std::min(room, want.size()); ++i) got.push_back({ts[i], vs[i]});
      ASSERT_EQ(got, std::vector<Measure>(want.begin(), want.begin() + got.size()));
      // Matters for the room of size() + 1, where the one slot left over must still hold the 0 it
      // was filled with.
      for (size_t i = want.size(); i < room; ++i) ASSERT_EQ(ts[i], 0u) << "written past the end";
    }
  }

  void NewHead() {
    // The page is replaced first because Payload() reads it. The compressors stay the same
    // objects, so what they captured for the batch goes with them.
    head.page = NewPage();
    head.t.ReplaceBuffer(head.Payload());
    head.v.ReplaceBuffer(head.Payload());
  }

  // One request: capture, append the batch (sealing pages on the way), check the views the
  // worker sends to storage, check the capture, commit.
  void Batch(const std::vector<Measure>& batch) {
    // Copied before any append: it is what scans must see during the batch, and what the captured
    // streams must still restore to after it.
    const std::vector<Measure> commitedMeasures = onPage;
    head.t.CaptureState();
    head.v.CaptureState();
    const Bytes tCommited = Commited(head.t);
    const Bytes vCommited = Commited(head.v);
    EXPECT_EQ(tCommited, head.TimeStream());
    EXPECT_EQ(vCommited, head.ValueStream());
    // Keeps the page of the capture allocated to the end of the batch, also when NewHead has given
    // the head another one.
    const std::shared_ptr<Bytes> commitedPage = head.page;

    bool sealed = false;
    TimeEvaluationReport first{};
    ValueEvaluationReport vFirst{};
    for (size_t i = 0; i < batch.size(); ++i) {
      TimeEvaluationReport tr;
      ValueEvaluationReport vr;
      if (!TryAppend(head, batch[i], &tr, &vr)) {
        // Sealing makes room only if the page holds something. A measure that does not fit an
        // empty page would never fit, so the batch stops here.
        ASSERT_FALSE(onPage.empty()) << "a measure must fit an empty page";
        SealPage();
        sealed = true;
        NewHead();
        ASSERT_TRUE(TryAppend(head, batch[i], &tr, &vr));
      } else if (shadow) {
        // Reached when the measure went on the current page. After a seal there is no shadow left,
        // so the retry above has none to follow.
        TimeEvaluationReport str;
        ValueEvaluationReport svr;
        ASSERT_TRUE(TryAppend(*shadow, batch[i], &str, &svr));
        EXPECT_EQ(str, tr);
        EXPECT_EQ(svr, vr);
      }
      if (i == 0) {
        first = tr;
        vFirst = vr;
      }
      // Added after the append and after any seal: SealPage compares the old page with onPage, and
      // this measure is not on that page.
      onPage.push_back(batch[i]);
      ASSERT_LE(head.t.Size() + head.v.Size(), kPayloadSize);
      // Scans see the committed state while the batch is in flight.
      if (rng() % 64 == 0) {
        // While a capture is held, the decompressors read the captured state and not the appends
        // since. A batch that began on an empty head therefore gives none, even with measures on
        // the page by now.
        auto td = head.t.CreateDecompressor();
        auto vd = head.v.CreateDecompressor();
        ASSERT_EQ(!td, commitedMeasures.empty());
        ASSERT_EQ(!vd, commitedMeasures.empty());
        if (td) {
          ASSERT_EQ(Read(*td, *vd), NewestFirst(commitedMeasures));
        }
      }
    }

    // The appends, and a change of page on the way, must leave the captured streams byte for byte
    // as they were.
    EXPECT_EQ(Commited(head.t), tCommited);
    EXPECT_EQ(Commited(head.v), vCommited);
    if (!sealed) {
      // What the log carries: the tail from the first measure's offset, laid over the
      // committed stream after its rewound bytes, gives the stream now.
      Bytes t = Of(head.t.Tail(first.Offset));
      t.insert(t.end(), tCommited.begin() + first.RewindOffset, tCommited.end());
      EXPECT_EQ(t, head.TimeStream());
      // The value stream grows at its end, so here the rewound bytes are cut from the back: 100
      // committed bytes and a rewind of 3 keep the first 97, and the tail follows them.
      Bytes v(vCommited.begin(), vCommited.end() - vFirst.RewindOffset);
      const Bytes vTail = Of(head.v.Tail(vFirst.Offset));
      v.insert(v.end(), vTail.begin(), vTail.end());
      EXPECT_EQ(v, head.ValueStream());
    } else if (!tCommited.empty()) {
      // The committed streams of a page sealed by this batch restore to the committed state.
      Bytes page(kPageSize, 0);
      // Each stream goes where Restore looks for it: a time stream of 100 bytes takes 8080 to
      // 8179, right at the end of the payload, and the values start at 0.
      std::copy(tCommited.begin(), tCommited.end(), page.begin() + kPayloadSize - tCommited.size());
      std::copy(vCommited.begin(), vCommited.end(), page.begin());
      std::span<uint8_t> payload = std::span<uint8_t>(page).first(kPayloadSize);
      auto t = TimeDeltaCompressor::Restore(payload, static_cast<int>(tCommited.size()));
      auto v =
          ValueDeltaCompressor::Restore(type, digits, payload, static_cast<int>(vCommited.size()));
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(t->LastTimestamp(), commitedMeasures.back().t);
      EXPECT_EQ(v->LastValue(), commitedMeasures.back().v);
      auto td = t->CreateDecompressor();
      auto vd = v->CreateDecompressor();
      ASSERT_TRUE(td && vd);
      EXPECT_EQ(Read(*td, *vd), NewestFirst(commitedMeasures));
    }
    // Ends the capture, so that the decompressors CheckHead makes between batches read the whole
    // head again.
    head.t.ForgetCapturedState();
    head.v.ForgetCapturedState();
    (void)commitedPage;
  }

  void Run(const std::vector<Measure>& all) {
    size_t i = 0;
    while (i < all.size()) {
      // Batches hold 1 to 60 measures. The same generator decides on scans and shadows, so one
      // more draw anywhere changes all that follows for a seed.
      const size_t n = std::min(all.size() - i, static_cast<size_t>(1 + rng() % 60));
      Batch(std::vector<Measure>(all.begin() + i, all.begin() + i + n));
      // A failed ASSERT returns from Batch alone, so the loop has to ask whether to stop.
      if (testing::Test::HasFatalFailure()) return;
      i += n;
      if (rng() % 16 == 0) CheckHead();
      if (!shadow && !onPage.empty() && rng() % 24 == 0) StartShadow();
    }
    // The last page is usually not full and so not sealed; this checks what is left on it.
    CheckHead();
  }

  const MetricType type;
  const uint8_t digits;
  std::mt19937_64 rng;
  uint8_t tmp[tmpTimeSize + tmpValueSize] = {};
  Head head;
  std::optional<Head> shadow;
  std::vector<Measure> onPage;
  size_t pages = 0;
  size_t measuresOnFullPages = 0;
};

// A sink that takes `room` bytes and then fails, or stops short without saying why.
class BrokenWriter final : public bin::Writer {
 public:
  BrokenWriter(size_t room, bool silent) : room(room), silent(silent) {}
  bin::IoResult Write(std::span<const uint8_t> p) override {
    // With room for 5, a write of 8 bytes takes 5 and leaves no room. The silent kind reports 5
    // without an error, so the caller can tell only by comparing the count with what it gave, and
    // must answer "short write" itself.
    const size_t n = std::min(room, p.size());
    room -= n;
    if (n == p.size()) return {static_cast<int64_t>(n), std::nullopt};
    if (silent) return {static_cast<int64_t>(n), std::nullopt};
    return {static_cast<int64_t>(n), bin::Error("disk full")};
  }

 private:
  size_t room;
  const bool silent;
};

TEST(Page, FailedWritesOfTheCommitedStreamsComeBack) {
  Head h(Instant, 1, NewPage());
  uint8_t tmp[tmpTimeSize + tmpValueSize];
  // The timestamps 1001, 1004, 1009 and so on have a new delta each time, and the values change
  // too. Both streams have to be longer than 30 bytes, the largest room below, or a write would
  // succeed.
  for (uint32_t i = 1; i <= 40; ++i) {
    auto tr = h.t.Evaluate(std::span<uint8_t>(tmp, tmpTimeSize), 1000 + i * i);
    auto vr = h.v.Evaluate(std::span<uint8_t>(tmp + tmpTimeSize, tmpValueSize), i * 0.5);
    h.t.Append(tr.RewindOffset, std::span<const uint8_t>(tmp, tr.ChangeSize), 1000 + i * i);
    h.v.Append(vr.RewindOffset, std::span<const uint8_t>(tmp + tmpTimeSize, vr.ChangeSize), i * 0.5,
               vr.Delta);
  }
  // The first pass writes without a capture, the second with one that stays held, and both must
  // pass the failure on.
  for (bool captured : {false, true}) {
    if (captured) {
      h.t.CaptureState();
      h.v.CaptureState();
    }
    for (size_t room : {size_t{0}, size_t{1}, size_t{5}, size_t{30}}) {
      for (bool silent : {false, true}) {
        SCOPED_TRACE(testing::Message() << "captured " << captured << ", room " << room);
        const std::string want = silent ? "short write" : "disk full";
        BrokenWriter wt(room, silent);
        auto rt = h.t.WriteCommitedTo(wt);
        ASSERT_FALSE(rt.has_value());
        EXPECT_EQ(rt.error().Text(), want);
        // The time stream used up the room of the first writer, so the value stream gets one of
        // its own.
        BrokenWriter wv(room, silent);
        auto rv = h.v.WriteCommitedTo(wv);
        ASSERT_FALSE(rv.has_value());
        EXPECT_EQ(rv.error().Text(), want);
      }
    }
  }
}

TEST(Page, RandomStreamsFillSharedPagesAndReadBack) {
  const TimeShape shapes[] = {TimeShape::Fixed, TimeShape::Jitter, TimeShape::Gaps,
                              TimeShape::LongRuns, TimeShape::LongLiterals};
  uint64_t seed = 20240611;
  for (TimeShape shape : shapes) {
    for (MetricType type : {Cumulative, Instant}) {
      for (uint8_t digits = 0; digits <= MaxFracDigits; ++digits) {
        // Raised before the trace is set, so the seed in a failure message is the one this
        // combination ran with.
        ++seed;
        SCOPED_TRACE(testing::Message() << Name(shape) << ", type " << int(type) << ", digits "
                                        << int(digits) << ", seed " << seed);
        std::mt19937_64 gen(seed);
        // One generator makes the timestamps and then the values, so the order of these two calls
        // is part of what a seed stands for.
        const std::vector<uint32_t> ts = Timestamps(shape, gen, 9000);
        const std::vector<double> vs = Values(type, digits, gen, ts.size());
        std::vector<Measure> all;
        for (size_t i = 0; i < ts.size(); ++i) all.push_back({ts[i], vs[i]});
        Filler f(type, digits, seed);
        f.Run(all);
        if (HasFatalFailure()) return;
        // Without a sealed page the run would have checked neither the sealing nor the one-pass
        // decoders.
        EXPECT_GE(f.pages, 1u);
      }
    }
  }
}

}  // namespace
}  // namespace zolt::enc
