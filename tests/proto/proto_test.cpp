/*
 * Checks the request readers, the unpackers and the reply writers against bodies built by hand,
 * byte for byte. ScriptedReader feeds a body in small slices and counts what was taken, so a test
 * sees the decoded fields and also that the bytes of a following message were left alone.
 * ScriptedWriter keeps each write as its own entry, which shows whether a reply went out in one
 * piece. Many failures are compared by their exact text, so the wording of those errors is part of
 * what is tested.
 */
#include "proto/proto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bin/io/io.h"
#include "bufreader/bufreader.h"

namespace zolt::proto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Low byte first, as in every number of these bodies: 2024 (0x07E8) becomes E8 07.
Bytes U16(uint16_t v) {
  return {uint8_t(v), uint8_t(v >> 8)};
}
Bytes U32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// Sends the bit pattern of the double, not its value converted to an integer, with the low half
// first: 1.0 ends in F0 3F.
Bytes F64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  return Concat({U32(uint32_t(u)), U32(uint32_t(u >> 32))});
}

// A source that hands out its bytes in slices of at most `step`, optionally after a number of
// empty reads before each slice, and reports the end together with the last bytes.
class ScriptedReader final : public bin::Reader {
 public:
  // step must be above zero: with 0 each slice would be empty and the end would never come.
  ScriptedReader(Bytes data, size_t step, int emptyBefore = 0, bool eofWithData = false)
      : data_(std::move(data)), step_(step), emptyBefore_(emptyBefore), eofWithData_(eofWithData) {}

  bin::IoResult Read(std::span<uint8_t> p) override {
    ++reads;
    // Checked before the empty reads, so once the data is used up the end comes at once, however
    // large emptyBefore is.
    if (pos_ >= data_.size()) return {0, bin::ErrEOF};
    if (empties_ < emptyBefore_) {
      ++empties_;
      return {0, std::nullopt};
    }
    // Starts the count again, so the empty reads come before every slice and not just before the
    // first.
    empties_ = 0;
    // The smallest of three limits: with room for 4, a step of 3 and 1 byte left, it hands out 1.
    size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    // The last slice carries its bytes and the end in one result, so a reader that looks at the
    // error first would lose them.
    if (eofWithData_ && pos_ == data_.size()) return {int64_t(n), bin::ErrEOF};
    return {int64_t(n), std::nullopt};
  }
  // Counts the bytes handed out, including any the code under test took but did not use, which is
  // how reading too far shows.
  size_t Consumed() const { return pos_; }
  int reads = 0;

 private:
  Bytes data_;
  size_t step_;
  int emptyBefore_;
  bool eofWithData_;
  size_t pos_ = 0;
  int empties_ = 0;
};

// ---- fixed-size bodies --------------------------------------------------------------------

const Bytes kTrailer = {0xEE, 0xEF};  // bytes after the body that a reader must not take

TEST(ReadersTest, FixedBodiesDecodeAtTheirOffsetsAndReadNothingMore) {
  struct Case {
    const char* name;
    Bytes body;
    std::function<std::string(bin::Reader&)> read;  // "" on success after checking the record
    std::string want;
  };
  // The ID, two dates of 4 bytes each (a two-byte year, month, day), then GroupBy, AggregateFuncs
  // and FirstHourOfDay at one byte each: 4 + 8 + 3 = 15 bytes.
  const Bytes periods = Concat({U32(70000), U16(2024), {13, 31}, U16(2025), {2, 0}, {3, 7, 6}});
  // One byte shorter than the instant form, 14 in all, because it has no AggregateFuncs.
  const Bytes cumPeriods = Concat({U32(9), U16(1999), {12, 1}, U16(2000), {1, 1}, {2, 23}});
  // Turns a result into one string, so all cases share one comparison. The prefix keeps a failure
  // from passing for a decoded record.
  auto str = [](auto&& res, auto&& fmt) -> std::string {
    if (!res) return "error: " + res.error().Text();
    return fmt(*res);
  };
  std::vector<Case> cases = {
      {"get", U32(0x01020304),
       [&](bin::Reader& r) {
         return str(ReadGetMetricReq(r), [](auto v) { return std::to_string(v.MetricID); });
       },
       "16909060"},
      {"delete metric", U32(7),
       [&](bin::Reader& r) {
         return str(ReadDeleteMetricReq(r), [](auto v) { return std::to_string(v.MetricID); });
       },
       "7"},
      {"list all instant", U32(8),
       [&](bin::Reader& r) {
         return str(ReadListAllInstantMeasuresReq(r),
                    [](auto v) { return std::to_string(v.MetricID); });
       },
       "8"},
      {"list all cumulative", U32(88),
       [&](bin::Reader& r) {
         return str(ReadListAllCumulativeMeasuresReq(r),
                    [](auto v) { return std::to_string(v.MetricID); });
       },
       "88"},
      {"add", Concat({U32(10001), {1, 2}}),
       [&](bin::Reader& r) {
         return str(ReadAddMetricReq(r), [](auto v) {
           return fmt::format("{} {} {}", v.MetricID, v.MetricType, v.FracDigits);
         });
       },
       "10001 1 2"},
      {"add keeps bad type and digits", Concat({U32(0), {0, 200}}),
       [&](bin::Reader& r) {
         return str(ReadAddMetricReq(r), [](auto v) {
           return fmt::format("{} {} {}", v.MetricID, v.MetricType, v.FracDigits);
         });
       },
       "0 0 200"},
      {"delete measures", Concat({U32(5), U32(0xFFFFFFFF)}),
       [&](bin::Reader& r) {
         return str(ReadDeleteMeasuresReq(r),
                    [](auto v) { return fmt::format("{} {}", v.MetricID, v.Since); });
       },
       "5 4294967295"},
      {"list instant", Concat({U32(3), U32(1000), U32(2000)}),
       [&](bin::Reader& r) {
         return str(ReadListInstantMeasuresReq(r),
                    [](auto v) { return fmt::format("{} {} {}", v.MetricID, v.Since, v.Until); });
       },
       "3 1000 2000"},
      {"list cumulative", Concat({U32(33), U32(2000), U32(1000)}),
       [&](bin::Reader& r) {
         // Since is later than Until here and the record still decodes: the reader does not
         // compare them.
         return str(ReadListCumulativeMeasuresReq(r),
                    [](auto v) { return fmt::format("{} {} {}", v.MetricID, v.Since, v.Until); });
       },
       "33 2000 1000"},
      {"instant periods, month 13 and day 0 pass", periods,
       [&](bin::Reader& r) {
         return str(ReadListInstantPeriodsReq(r), [](auto v) {
           return fmt::format("{} {}-{}-{} {}-{}-{} {} {} {}", v.MetricID, v.Since.Year,
                              v.Since.Month, v.Since.Day, v.Until.Year, v.Until.Month, v.Until.Day,
                              v.GroupBy, v.AggregateFuncs, v.FirstHourOfDay);
         });
       },
       "70000 2024-13-31 2025-2-0 3 7 6"},
      {"cumulative periods", cumPeriods,
       [&](bin::Reader& r) {
         return str(ReadListCumulativePeriodsReq(r), [](auto v) {
           return fmt::format("{} {}-{}-{} {}-{}-{} {} {}", v.MetricID, v.Since.Year, v.Since.Month,
                              v.Since.Day, v.Until.Year, v.Until.Month, v.Until.Day, v.GroupBy,
                              v.FirstHourOfDay);
         });
       },
       "9 1999-12-1 2000-1-1 2 23"},
      {"list metrics keeps any type byte", Concat({U32(0xFFFFFFFE), U16(0xFFFF), {9}}),
       [&](bin::Reader& r) {
         return str(ReadListMetricsReq(r),
                    [](auto v) { return fmt::format("{} {} {}", v.StartID, v.Limit, v.Type); });
       },
       "4294967294 65535 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps of 1 and 3 split fields across reads. A step of 100 offers the body and the trailer at
    // once, so a reader that asked for more than its body would get the trailer and Consumed would
    // be too large.
    for (size_t step : {size_t(1), size_t(3), size_t(100)}) {
      ScriptedReader r(Concat({c.body, kTrailer}), step);
      EXPECT_EQ(c.read(r), c.want);
      EXPECT_EQ(r.Consumed(), c.body.size()) << "step " << step;
    }
    // Every truncation of the body is "read req: EOF", never a crash or a partial record.
    for (size_t cut = 0; cut < c.body.size(); ++cut) {
      // A cut of 0 is a source that ends before the first byte, and it gives the same text as a
      // cut in the middle.
      ScriptedReader r(Bytes(c.body.begin(), c.body.begin() + cut), 2);
      EXPECT_EQ(c.read(r), "error: read req: EOF") << "cut at " << cut;
    }
  }
}

TEST(ReadersTest, SourceMisbehaviourIsReportedUnderTheReaderName) {
  {
    // The data would come on the sixth call, and the reader must have given up by then.
    ScriptedReader r(U32(1), 4, /*emptyBefore=*/5);
    auto got = ReadGetMetricReq(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "read req: multiple Read calls return no data or error");
    EXPECT_TRUE(got.error().Is(bin::ErrNoProgress));
  }
  {
    // Four empty reads come before each of the 4 bytes, 16 in all, and the request still decodes.
    // The reader's limit therefore has to count empty reads in a row and start again when a byte
    // arrives.
    ScriptedReader r(Concat({U32(42), kTrailer}), 1, /*emptyBefore=*/4);
    auto got = ReadGetMetricReq(r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MetricID, 42u);
  }
  {
    // The last bytes arrive together with the end: they still count.
    ScriptedReader r(U32(43), 4, 0, /*eofWithData=*/true);
    auto got = ReadGetMetricReq(r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MetricID, 43u);
  }
  {
    // Reports a count without filling the buffer. 100 is more than these readers ask for and -1 is
    // less than nothing, so a reader that believed either would go on with a wrong position
    // instead of returning an error.
    struct Liar final : bin::Reader {
      int64_t n;
      explicit Liar(int64_t n) : n(n) {}
      bin::IoResult Read(std::span<uint8_t>) override { return {n, std::nullopt}; }
    };
    Liar big(100), negative(-1);
    EXPECT_FALSE(ReadAddMetricReq(big));
    EXPECT_FALSE(ReadAppendMeasuresReq(negative));
    EXPECT_FALSE(ReadListCurrentValuesReq(big));
  }
}

TEST(UnpackTest, ShortArraysAreRefusedAndLongerOnesUseTheirFirstBytes) {
  const Bytes body = Concat({U32(1), U32(2), U32(3), {0xAA, 0xBB}});
  auto got = UnpackListInstantMeasuresReq(body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ListInstantMeasuresReq{1, 2, 3}));

  // One byte short of the 12 that the two list requests need; the spans below are likewise one
  // short of 6 and of 8.
  const Bytes shortBody(11, 0);
  EXPECT_FALSE(UnpackListInstantMeasuresReq(shortBody));
  EXPECT_FALSE(UnpackListCumulativeMeasuresReq(shortBody));
  EXPECT_FALSE(UnpackAddMetricReq(std::span(shortBody).first(5)));
  EXPECT_FALSE(UnpackDeleteMeasuresReq(std::span(shortBody).first(7)));
  EXPECT_FALSE(UnpackListInstantPeriodsReq(Bytes(14, 0)));
  EXPECT_FALSE(UnpackListCumulativePeriodsReq(shortBody));
  // The 14 bytes that are one too few for instant periods are just enough for cumulative ones. All
  // are zero, so month 0 and day 0 are accepted here as well.
  EXPECT_TRUE(UnpackListCumulativePeriodsReq(Bytes(14, 0)));
}

// ---- counted bodies -----------------------------------------------------------------------

Bytes AppendBody(uint32_t id, const std::vector<Measure>& ms) {
  // The count is cut to 16 bits, so ms may hold at most 65535 measures; 65536 would announce 0.
  Bytes b = Concat({U32(id), U16(uint16_t(ms.size()))});
  for (const Measure& m : ms) {
    // A measure takes 4 + 8 = 12 bytes with no padding between timestamp and value, so they are
    // appended one by one rather than copied from the struct.
    for (const Bytes& part : {U32(m.Timestamp), F64(m.Value)})
      b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

TEST(AppendMeasuresReqTest, ReadsMeasuresInOrderAndExactlyTheBody) {
  const std::vector<Measure> ms = {{300, 1.5}, {100, -2.25}, {100, 1e300}};
  // A step of 5 ends slices inside timestamps and values, while 4096 offers the whole body and the
  // trailer in one read.
  for (size_t step : {size_t(1), size_t(5), size_t(4096)}) {
    ScriptedReader r(Concat({AppendBody(77, ms), kTrailer}), step);
    auto got = ReadAppendMeasuresReq(r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MetricID, 77u);
    EXPECT_EQ(got->Measures, ms);  // no order or repetition check here
    EXPECT_EQ(r.Consumed(), 6 + 12 * ms.size());
  }
  // With a count of 0 the reader must stop after the 6 bytes of the prefix, although the source
  // has more to give.
  ScriptedReader empty(Concat({AppendBody(5, {}), kTrailer}), 100);
  auto got = ReadAppendMeasuresReq(empty);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Measures.empty());
  EXPECT_EQ(empty.Consumed(), 6u);
}

TEST(AppendMeasuresReqTest, TruncationNamesTheFieldAndMeasure) {
  std::vector<Measure> ms;
  for (uint32_t i = 0; i < 3; ++i) ms.push_back({1000 + i, double(i)});
  const Bytes body = AppendBody(1, ms);
  struct Case {
    size_t cut;
    std::string want;
  };
  // Measure i starts at 6 + 12 * i and its value 4 bytes later. A cut at 17 is one byte short of
  // the whole measure 0, a cut at 18 fails on the timestamp of measure 1, and 6 + 24 + 4 = 34 ends
  // right before the value of measure 2.
  for (const Case& c : std::vector<Case>{
           {0, "read prefix: EOF"},
           {5, "read prefix: EOF"},
           {6, "read timestamp (#0): EOF"},
           {9, "read timestamp (#0): EOF"},
           {10, "read value (#0): EOF"},
           {17, "read value (#0): EOF"},
           {18, "read timestamp (#1): EOF"},
           {6 + 24 + 4, "read value (#2): EOF"},
           {6 + 24 + 11, "read value (#2): EOF"},
       }) {
    ScriptedReader r(Bytes(body.begin(), body.begin() + c.cut), 7);
    auto got = ReadAppendMeasuresReq(r);
    ASSERT_FALSE(got) << "cut " << c.cut;
    EXPECT_EQ(got.error().Text(), c.want) << "cut " << c.cut;
    // The added field name must not hide the cause: callers can still ask whether the source
    // ended.
    EXPECT_TRUE(got.error().IsEOF());
  }
}

TEST(AppendMeasuresReqTest, FullCountIsReadWholeAndLateFailuresCountFromZero) {
  std::vector<Measure> ms;
  for (uint32_t i = 0; i < 65535; ++i) ms.push_back({i + 1, i * 0.5});
  const Bytes body = AppendBody(9, ms);
  // 6 + 12 * 65535, the largest body a 16-bit count can announce.
  ASSERT_EQ(body.size(), 786426u);
  // The step is larger than the body, so the size of each slice is set by what the reader asks
  // for.
  ScriptedReader r(body, 1 << 20);
  auto got = ReadAppendMeasuresReq(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Measures, ms);

  // A failure in a later block still names the right measure.
  ScriptedReader cut(Bytes(body.begin(), body.begin() + 6 + 12 * 5000 + 6), 1000);
  // The source holds measures 0 to 4999 whole, then the timestamp of measure 5000 and 2 of the 8
  // bytes of its value. The index in the error must run over the whole request, not start again at
  // each block.
  auto bad = ReadAppendMeasuresReq(cut);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "read value (#5000): EOF");
}

TEST(ListCurrentValuesReqTest, ReadsIdsAndNamesTheMissingOne) {
  // ID 5 comes twice and is expected twice: the reader neither sorts nor drops repeats.
  const Bytes body = Concat({U16(3), U32(5), U32(9), U32(5)});
  ScriptedReader r(Concat({body, kTrailer}), 3);
  auto got = ReadListCurrentValuesReq(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->MetricIDs, (std::vector<uint32_t>{5, 9, 5}));
  EXPECT_EQ(r.Consumed(), body.size());

  ScriptedReader none(Concat({U16(0), kTrailer}), 8);
  auto empty = ReadListCurrentValuesReq(none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->MetricIDs.empty());
  EXPECT_EQ(none.Consumed(), 2u);

  struct Case {
    size_t cut;
    std::string want;
  };
  // ID i starts at 2 + 4 * i: a cut at 7 leaves one byte of ID 1, and 13 leaves ID 2 one byte
  // short. A cut inside the count is reported under "read req", unlike the "read prefix" of an
  // append.
  for (const Case& c : std::vector<Case>{{1, "read req: EOF"},
                                         {2, "read metricID (#0): EOF"},
                                         {7, "read metricID (#1): EOF"},
                                         {13, "read metricID (#2): EOF"}}) {
    ScriptedReader t(Bytes(body.begin(), body.begin() + c.cut), 2);
    auto bad = ReadListCurrentValuesReq(t);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), c.want) << "cut " << c.cut;
  }
}

TEST(ReadersTest, RequestsFollowEachOtherThroughTheConnectionReader) {
  // Two requests back to back through the server's buffered reader: each reader leaves the
  // next message-type byte in place.
  const Bytes stream = Concat({{TypeAppendMeasures},
                               AppendBody(3, {{10, 1.0}, {20, 2.0}}),
                               {TypeGetMetric},
                               U32(3),
                               {TypeListCurrentValues},
                               U16(1),
                               U32(3)});
  // The append is 1 + 6 + 2 * 12 = 31 bytes, which slices of 9 do not divide, so one slice can
  // hold the end of a request and the start of the next. Such bytes must wait in the buffer of r,
  // and each request must be read through r, not from conn.
  ScriptedReader conn(stream, 9);
  bufreader::BufferedReader r(conn, 128);
  auto t1 = r.ReadByte();
  ASSERT_TRUE(t1);
  EXPECT_EQ(*t1, TypeAppendMeasures);
  auto a = ReadAppendMeasuresReq(r);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Measures.size(), 2u);
  auto t2 = r.ReadByte();
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, TypeGetMetric);
  auto g = ReadGetMetricReq(r);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->MetricID, 3u);
  auto t3 = r.ReadByte();
  ASSERT_TRUE(t3);
  EXPECT_EQ(*t3, TypeListCurrentValues);
  auto l = ReadListCurrentValuesReq(r);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->MetricIDs, (std::vector<uint32_t>{3}));
  // The three requests were used up exactly, so the stream ends where a message type would stand.
  auto end = r.ReadByte();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEOF());
}

// ---- replies ------------------------------------------------------------------------------

TEST(ErrorCodeToTextTest, NamesEveryCodeAndNothingElse) {
  // 0, 13 and 0xFFFF stand for codes without a name, which give an empty text.
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {0, ""},
      {ErrNoMetric, "NoMetric"},
      {ErrDuplicate, "Duplicate"},
      {ErrWrongMetricType, "WrongMetricType"},
      {ErrWrongFracDigits, "WrongFracDigits"},
      {ErrExpiredMeasure, "ExpiredMeasure"},
      {ErrNonMonotonicValue, "NonMonotonicValue"},
      {ErrEmptyMetricID, "EmptyMetricID"},
      {ErrInvalidRange, "InvalidRange"},
      {ErrUnexpected, "Unexpected"},
      {ErrInvalidValue, "InvalidValue"},
      {ErrNotPrimary, "NotPrimary"},
      {ErrNotReplicated, "NotReplicated"},
      {13, ""},
      {0xFFFF, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ErrorCodeToText(code), text) << code;
}

// A sink that keeps every write apart, and can refuse or cut them.
class ScriptedWriter final : public bin::Writer {
 public:
  bin::IoResult Write(std::span<const uint8_t> p) override {
    // Each write uses up one entry of the plan; once the plan is empty, writes are taken whole.
    if (!plan.empty()) {
      int64_t take = plan.front();
      plan.pop_front();
      if (take >= 0) {
        // A planned count must not exceed the size of the write, or the copy would run past its
        // end.
        writes.emplace_back(p.begin(), p.begin() + take);
        return {take, bin::Error("broken pipe")};
      }
    }
    writes.emplace_back(p.begin(), p.end());
    return {int64_t(p.size()), std::nullopt};
  }
  std::deque<int64_t> plan;  // per write: -1 takes it whole, n >= 0 takes n bytes and fails
  std::vector<Bytes> writes;
};

TEST(ReplyTest, SuccessErrorAndValueRepliesAreOneWriteEach) {
  ScriptedWriter w;
  reply(w, 0);
  reply(w, ErrNoMetric);
  // Not a named code: the two bytes go out as given, low byte first.
  reply(w, 0x0201);
  ASSERT_TRUE(WriteMetricValue(w, 0x0A0B0C0D, Instant, 7));
  ASSERT_TRUE(WriteAppendMeasuresValue(w, 0x1234, ErrNonMonotonicValue));
  // Success is 252 alone, an error is 253 and a two-byte code, and 251 leads a value. In the
  // append's value the code takes a single byte, so that reply is 4 bytes long.
  const std::vector<Bytes> want = {
      {252}, {253, 1, 0}, {253, 1, 2}, {251, 0x0D, 0x0C, 0x0B, 0x0A, 2, 7}, {251, 0x34, 0x12, 6},
  };
  EXPECT_EQ(w.writes, want);
}

TEST(ReplyTest, WriteFailuresAreReportedByValueRepliesOnly) {
  ScriptedWriter w;
  // One entry per call below: the error reply loses all its bytes, the metric value stops after 3
  // and the append value after 2.
  w.plan = {0, 3, 2};
  reply(w, ErrDuplicate);  // not reported; must not throw or stop
  auto metric = WriteMetricValue(w, 1, 1, 1);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().Text(), "broken pipe");
  auto append = WriteAppendMeasuresValue(w, 1, 0);
  ASSERT_FALSE(append);

  // Takes one byte less than it was given and reports no error, so the failure shows only if the
  // caller compares the count with the size it sent.
  struct Short final : bin::Writer {
    bin::IoResult Write(std::span<const uint8_t> p) override {
      return {int64_t(p.size()) - 1, std::nullopt};
    }
  } shortWriter;
  auto cut = WriteAppendMeasuresValue(shortWriter, 1, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "incomplete write 3 bytes instead of 4");
}

// ---- the status value ---------------------------------------------------------------------

Bytes StatusBody(const ServerStatus& s, const Bytes& after = {}) {
  Bytes b;
  // Each 64-bit field goes out as two 32-bit halves, the low one first, which makes 8 bytes in
  // little-endian order.
  for (uint64_t v : {s.UptimeSeconds, s.Metrics, s.LogNumber, s.LogBytes, s.SnapshotNumber})
    b = Concat({b, U32(static_cast<uint32_t>(v)), U32(static_cast<uint32_t>(v >> 32))});
  // The version's length has one byte, so the version may have at most 255 characters here; 300
  // would be announced as 44.
  b = Concat({b, U32(s.Connections), {static_cast<uint8_t>(s.Version.size())}});
  b.insert(b.end(), s.Version.begin(), s.Version.end());
  return Concat({b, after});
}

TEST(StatusTest, TheValueReplyIsItsCountAndFieldsInOneWrite) {
  // The uptime has eight different bytes and LogBytes has a 1 in each half, so a field that is
  // swapped, shifted or cut to 32 bits does not compare equal.
  const ServerStatus s{0x0102030405060708,     1000000, 17, 0x1'0000'0001, 16, 0xFFFFFFFF,
                       "1.0 (revision abc123)"};
  ScriptedWriter w;
  ASSERT_TRUE(WriteStatusValue(w, s));
  const Bytes body = StatusBody(s);
  ASSERT_EQ(w.writes.size(), 1u);
  // The two-byte count covers the body alone, not the leading 251 or itself.
  EXPECT_EQ(w.writes[0], Concat({{251}, U16(static_cast<uint16_t>(body.size())), body}));
  EXPECT_EQ(UnpackServerStatus(body), s);

  // A version past 255 bytes is cut to them.
  ServerStatus long_ = s;
  long_.Version = std::string(300, 'v');
  ScriptedWriter lw;
  ASSERT_TRUE(WriteStatusValue(lw, long_));
  // Cut only after the write, so that the writer gets all 300 characters and the copy then holds
  // what a reader should get back.
  long_.Version.resize(255);
  ASSERT_EQ(lw.writes.size(), 1u);
  EXPECT_EQ(lw.writes[0].size(), 3 + StatusFixedSize + 1 + 255);
  // Skips the 251 and the two bytes of the count, which are not part of the body.
  EXPECT_EQ(UnpackServerStatus(std::span(lw.writes[0]).subspan(3)), long_);
}

TEST(StatusTest, ReadersSkipLaterFieldsAndRefuseBodiesTooShortForTheirs) {
  const ServerStatus s{5, 6, 7, 8, 0, 2, "1.0"};
  // Fields a later version adds after the version are skipped.
  EXPECT_EQ(UnpackServerStatus(StatusBody(s, {1, 2, 3, 4, 5})), s);
  const Bytes body = StatusBody(s);
  // The cuts include one just before the length byte and ones inside the version text. Each must
  // be refused, not returned as a status with a shorter version.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    auto got = UnpackServerStatus(std::span(body).first(cut));
    EXPECT_FALSE(got) << "cut at " << cut;
  }
  // A version length past the body's end.
  Bytes lying = body;
  // The length byte follows the fixed fields. It now claims 200 bytes where the 3 of "1.0" are
  // left, and the error names both numbers.
  lying[StatusFixedSize] = 200;
  auto got = UnpackServerStatus(lying);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "UnpackServerStatus: version of 200 bytes in 3");
}

}  // namespace
}  // namespace zolt::proto
