/*
 * Checks the bytes that the instant, cumulative and current value writers send, feeding them and
 * reading what a ScriptedWriter received. FeedNoSend and BufferValue only collect records, Feed
 * also sends the chunk once it is full, and Close sends the rest and the end byte 254. The
 * cumulative writer holds a measure until the next older one arrives, so measures must come newest
 * first and its records trail the feeds by one. The later tests give two writers the same measures
 * by different paths and expect matching output.
 */
#include "transform/raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "log/log.h"
#include "stream_util.h"

namespace zolt::transform {
namespace {

using testing::Bytes;
using testing::ParsedStream;
using testing::ParseStream;
using testing::Rec;
using testing::ScriptedWriter;
using testing::StreamOf;

struct Fed {
  uint32_t ts;
  double v;
};

Bytes Instant(uint32_t ts, double v) {
  return Rec().u32(ts).f64(v);
}
// Builds the 20 bytes expected for a cumulative record. The third field is the increase over the
// next older measure, so it may be zero or negative.
Bytes Cumulative(uint32_t ts, double v, double total) {
  return Rec().u32(ts).f64(v).f64(total);
}

TEST(InstantMeasureWriterTest, KeepsMeasuresFromSinceOnInFedOrder) {
  ScriptedWriter w;
  auto writer = NewInstantMeasureWriter(w, 1000);
  atree::WorkerMeasureConsumer& consumer = *writer;
  // The bound is inclusive: with since 1000 the measure at 1000 is kept and the one at 999
  // dropped, which leaves a count of 2 in the header.
  for (Fed f : {Fed{1001, 1.5}, Fed{1000, -2.5}, Fed{999, 3.5}}) consumer.FeedNoSend(f.ts, f.v);
  EXPECT_TRUE(w.writes.empty()) << "feeding never sends";
  // The bytes expected after Close are spelled out by hand, so the layout is checked without the
  // Rec helper: 1001 is 0x03E9, stored low byte first as E9 03.
  ASSERT_TRUE(writer->Close());
  // clang-format off
  EXPECT_EQ(w.wire, (Bytes{
      255, 2, 0, 0, 0,
      0xE9, 0x03, 0, 0,  0, 0, 0, 0, 0, 0, 0xF8, 0x3F,  // 1001, 1.5
      0xE8, 0x03, 0, 0,  0, 0, 0, 0, 0, 0, 0x04, 0xC0,  // 1000, -2.5
      254}));
  // clang-format on
}

TEST(InstantMeasureWriterTest, SinceZeroKeepsEverythingAndNothingFedIsTheEndByte) {
  ScriptedWriter w;
  InstantMeasureWriter all(w, 0);
  all.FeedNoSend(1, 0.25);
  ASSERT_TRUE(all.Close());
  EXPECT_EQ(w.wire, StreamOf({{Instant(1, 0.25)}}));

  ScriptedWriter empty;
  ASSERT_TRUE(NewInstantMeasureWriter(empty, 5)->Close());
  EXPECT_EQ(empty.wire, Bytes{254});
}

TEST(CumulativeMeasureWriterTest, EachMeasureCarriesItsIncreaseOverTheNextOlder) {
  // The increases are 9.0 - 7.5 = 1.5, 7.5 - 7.5 = 0 and 7.5 - 5.0 = 2.5. The oldest measure has
  // no reference and gets 0 when it is in range.
  const std::vector<Fed> fed = {{1180, 9.0}, {1120, 7.5}, {1060, 7.5}, {1000, 5.0}};
  struct Case {
    uint32_t since;
    std::vector<Bytes> want;
  };
  for (const Case& c : std::vector<Case>{
           // The measure older than since only serves as the reference of the one before it.
           {1060,
            {Cumulative(1180, 9.0, 1.5), Cumulative(1120, 7.5, 0.0), Cumulative(1060, 7.5, 2.5)}},
           {0,
            {Cumulative(1180, 9.0, 1.5), Cumulative(1120, 7.5, 0.0), Cumulative(1060, 7.5, 2.5),
             Cumulative(1000, 5.0, 0.0)}},
           {1001,
            {Cumulative(1180, 9.0, 1.5), Cumulative(1120, 7.5, 0.0), Cumulative(1060, 7.5, 2.5)}},
           {1000,
            {Cumulative(1180, 9.0, 1.5), Cumulative(1120, 7.5, 0.0), Cumulative(1060, 7.5, 2.5),
             Cumulative(1000, 5.0, 0.0)}},
       }) {
    ScriptedWriter w;
    auto writer = NewCumulativeMeasureWriter(w, c.since);
    for (Fed f : fed) writer->FeedNoSend(f.ts, f.v);
    ASSERT_TRUE(writer->Close());
    EXPECT_EQ(w.wire, StreamOf({c.want})) << "since " << c.since;
  }
}

TEST(CumulativeMeasureWriterTest, SingleEmptyAndFallingCases) {
  struct Case {
    const char* name;
    uint32_t since;
    std::vector<Fed> fed;
    Bytes want;
  };
  // A lone measure gets its record only at Close, as no older one arrives to release it, and there
  // since decides: 100 passes a bound of 100 but not one of 101. A fall is kept as a negative
  // increase, 5.0 - 7.0 = -2.0.
  for (const Case& c : std::vector<Case>{
           {"single in range", 100, {{100, 4.0}}, StreamOf({{Cumulative(100, 4.0, 0.0)}})},
           {"single before since", 101, {{100, 4.0}}, Bytes{254}},
           {"nothing fed", 0, {}, Bytes{254}},
           {"values may fall",
            0,
            {{200, 5.0}, {100, 7.0}},
            StreamOf({{Cumulative(200, 5.0, -2.0), Cumulative(100, 7.0, 0.0)}})},
       }) {
    ScriptedWriter w;
    CumulativeMeasureWriter writer(w, c.since);
    for (Fed f : c.fed) writer.FeedNoSend(f.ts, f.v);
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(w.wire, c.want) << c.name;
  }
}

TEST(CumulativeMeasureWriterTest, TracesNameTheConstructorEachFeedAndEachRecord) {
  ScriptedWriter w;
  ::testing::internal::CaptureStdout();
  log::SetTrace(true);
  {
    CumulativeMeasureWriter writer(w, 0);
    writer.FeedNoSend(1180, 9.0);
    // This feed releases the measure held at 1180, so PACK and AppendRecord 1 come before its own
    // feed line. The measure at 1120 stays held, and without a Close no record of it is traced.
    ASSERT_TRUE(writer.Feed(1120, 7.5));
  }
  log::SetTrace(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "NewCumulativeMeasureWriter\n"
            "feed: 1180 9 true\n"
            "PACK\n"
            "AppendRecord 1\n"
            "feed: 1120 7.5 false\n");
}

TEST(CurrentValueWriterTest, RecordsFollowTheOrderOfTheValuesBuffered) {
  ScriptedWriter w;
  auto writer = NewCurrentValueWriter(w);
  atree::CurrentValueConsumer& consumer = *writer;
  consumer.BufferValue({5, 300, 7.0});
  writer->BufferValue(9, 0, 0.0);  // a metric without measures reads as (0, 0)
  consumer.BufferValue({5, 300, 7.0});
  EXPECT_TRUE(w.writes.empty());
  ASSERT_TRUE(writer->Close());
  // 300 is 0x012C, stored as 2C 01, and 7.0 ends in 1C 40. The repeated value is expected twice,
  // since the writer neither merges nor sorts.
  const Bytes five = {5, 0, 0, 0, 0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0x40};
  EXPECT_EQ(w.wire, StreamOf({{five, Rec().u32(9).zeros(12), five}}));

  ScriptedWriter none;
  ASSERT_TRUE(CurrentValueWriter(none).Close());
  EXPECT_EQ(none.wire, Bytes{254});
}

TEST(MeasureWritersTest, FeedSendsChunksAsTheyFill) {
  // 5 + 125 * 12 = 1505 and 5 + 75 * 20 = 1505: the 125th instant and the 75th cumulative
  // record close the first chunk; the whole answer never sits in memory.
  struct Case {
    const char* name;
    // A captureless lambda converts to this pointer only if its return type matches exactly, hence
    // the base type written out on both lambdas below.
    std::unique_ptr<atree::PeriodsWriter> (*make)(bin::Writer&);
    size_t recordSize;
    size_t feedsForFirstChunk;  // the cumulative writer holds one measure back
  };
  for (const Case& c : std::vector<Case>{
           {"instant",
            [](bin::Writer& w) -> std::unique_ptr<atree::PeriodsWriter> {
              return NewInstantMeasureWriter(w, 0);
            },
            12, 125},
           {"cumulative",
            [](bin::Writer& w) -> std::unique_ptr<atree::PeriodsWriter> {
              return NewCumulativeMeasureWriter(w, 0);
            },
            20, 76},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedWriter w;
    auto writer = c.make(w);
    uint32_t ts = 1'000'000;
    // Starting at 1 stops one feed short of the border: 124 instant records make 5 + 124 * 12 =
    // 1493 bytes, and 74 cumulative ones 5 + 74 * 20 = 1485.
    for (size_t i = 1; i < c.feedsForFirstChunk; ++i) ASSERT_TRUE(writer->Feed(ts--, 1.0));
    EXPECT_TRUE(w.writes.empty());
    ASSERT_TRUE(writer->Feed(ts--, 1.0));
    ASSERT_EQ(w.writes.size(), 1u);

    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(writer->Feed(ts--, 1.0));
    size_t largest = 0;
    for (const Bytes& b : w.writes) largest = std::max(largest, b.size());
    EXPECT_LT(largest, 1500 + c.recordSize);
    // The bound is narrow: 10000 * 12 / 1500 = 80 against 10125 / 125 = 81 writes for instant, and
    // 133 against 10075 / 75 = 134 for cumulative.
    EXPECT_GT(w.writes.size(), 10000 * c.recordSize / 1500);

    ASSERT_TRUE(writer->Close());
    ParsedStream parsed = ParseStream(w.wire, c.recordSize);
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.records.size(), c.feedsForFirstChunk + 10000);
  }
}

TEST(MeasureWritersTest, ALargerSendSizeSendsFewerWholeChunks) {
  // What the worker buffered goes out with the first chunk Feed fills; every record arrives
  // once, in fed order, with the totals of a stream fed in one piece.
  for (bool cumulative : {false, true}) {
    SCOPED_TRACE(cumulative ? "cumulative" : "instant");
    ScriptedWriter w, plain;
    std::unique_ptr<atree::PeriodsWriter> writer, reference;
    const size_t size = cumulative ? 20 : 12;
    if (cumulative) {
      auto c = NewCumulativeMeasureWriter(w, 0);
      c->SetSendSize(64 * 1024);
      writer = std::move(c);
      reference = NewCumulativeMeasureWriter(plain, 0);
    } else {
      auto i = NewInstantMeasureWriter(w, 0);
      i->SetSendSize(64 * 1024);
      writer = std::move(i);
      reference = NewInstantMeasureWriter(plain, 0);
    }
    uint32_t ts = 1'000'000;
    for (int i = 0; i < 3000; ++i, --ts) {
      writer->FeedNoSend(ts, i * 0.5);
      reference->FeedNoSend(ts, i * 0.5);
    }
    for (int i = 0; i < 20000; ++i, --ts) {
      ASSERT_TRUE(writer->Feed(ts, i * 0.25));
      // The reference never sends before Close, so its 23000 records form a single chunk; that is
      // why parsed records are compared below and not raw bytes.
      reference->FeedNoSend(ts, i * 0.25);
    }
    for (const Bytes& b : w.writes) EXPECT_LT(b.size(), 64 * 1024 + size);
    // Instant chunks close at 5461 records (5 + 5461 * 12 = 65537 bytes), so 23000 records give 4
    // writes. Cumulative ones close at 3277 (65545 bytes), so 22999 released records give 7. The
    // division yields the same 4 and 7.
    EXPECT_EQ(w.writes.size(), (23000 * size) / (64 * 1024));
    ASSERT_TRUE(writer->Close());
    ASSERT_TRUE(reference->Close());
    ParsedStream got = ParseStream(w.wire, size), want = ParseStream(plain.wire, size);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.records, want.records);
  }
}

TEST(MeasureWritersTest, ConnectionErrorsSurfaceFromFeedAndCloseOnly) {
  ScriptedWriter w;
  // One refusal each for the feed that fills the chunk, the feed after it and Close. FeedNoSend
  // uses up none of them, as it does not touch the connection.
  w.plan = {0, 0, 0};
  InstantMeasureWriter writer(w, 0);
  uint32_t ts = 5000;
  for (int i = 0; i < 124; ++i) ASSERT_TRUE(writer.Feed(ts--, 2.0));
  auto failed = writer.Feed(ts--, 2.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "broken pipe");
  EXPECT_FALSE(writer.Feed(ts--, 2.0));  // tried again with the record added
  writer.FeedNoSend(ts--, 2.0);          // never fails
  auto closed = writer.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "broken pipe");
  EXPECT_TRUE(w.wire.empty());
}

// What a writer did with measures fed in slices: what each call returned (up to the first
// error, after which a scan feeds no more), what the close returned and what was traced.
struct SliceRun {
  std::vector<std::string> results;  // "" for success, the error's text otherwise
  std::string closed;
  std::string trace;
};

// Closes the writer even after a failed slice, because the result and trace of Close are compared
// too. The last slice may be shorter: 9000 measures in slices of 124 end with one of 72.
SliceRun FeedInSlices(atree::PeriodsWriter& writer, bool bulk, bool trace,
                      const std::vector<uint32_t>& ts, const std::vector<double>& vs,
                      size_t slice) {
  SliceRun run;
  ::testing::internal::CaptureStdout();
  log::SetTrace(trace);
  for (size_t at = 0; at < ts.size(); at += slice) {
    const size_t k = std::min(slice, ts.size() - at);
    const std::span<const uint32_t> t(ts.data() + at, k);
    const std::span<const double> v(vs.data() + at, k);
    // The qualified name turns off virtual dispatch, so the second branch runs the base class's
    // FeedMeasures instead of the override and serves as the one-at-a-time reference.
    auto fed = bulk ? writer.FeedMeasures(t, v) : writer.atree::PeriodsWriter::FeedMeasures(t, v);
    run.results.push_back(fed ? "" : fed.error().Text());
    if (!fed) break;
  }
  auto closed = writer.Close();
  log::SetTrace(false);
  run.closed = closed ? "" : closed.error().Text();
  run.trace = ::testing::internal::GetCapturedStdout();
  return run;
}

// FeedMeasures packs straight into the chunk; what reaches the connection, chunk by chunk,
// and what each call returns must be what the same measures fed one at a time give: under
// either send size, with measures before `since`, with writes failing whole or in part, and
// with tracing on.
TEST(MeasureWritersTest, FeedMeasuresWritesWhatTheSameFeedsWrite) {
  std::vector<uint32_t> ts;
  std::vector<double> vs;
  for (uint32_t i = 0; i < 9000; ++i) {
    ts.push_back(2'000'000 - 7 * i);
    // With i * 0.25 alone, neighbours would always differ by -0.25. The 1.5 at every fifth place
    // varies the increases, so a record computed from the wrong neighbour shows up.
    vs.push_back(i % 5 == 0 ? 1.5 : i * 0.25);
  }
  const uint32_t since = ts[8000];
  struct Plan {
    const char* name;
    std::deque<int64_t> writes;
  };
  // Each number governs one write: -1 lets it through whole, 0 refuses it, and a positive number
  // takes that many bytes and then fails. Writes beyond the list go out whole.
  const std::vector<Plan> plans = {
      {"every write goes out", {}},
      {"the third write fails", {-1, -1, 0}},
      {"a write goes out in part", {-1, 700}},
      {"the first write fails, the next goes out", {0, -1}},
  };
  for (bool cumulative : {false, true}) {
    for (size_t sendSize : {chunkSendSize, size_t{64 * 1024}}) {
      for (bool trace : {false, true}) {
        for (const Plan& plan : plans) {
          // Slices of 124 and 125 end just before and right at the border of a 125-record instant
          // chunk, while the large ones make one call cross several such chunks.
          for (size_t slice : {1, 2, 124, 125, 3000, 9000}) {
            SCOPED_TRACE(::testing::Message()
                         << (cumulative ? "cumulative" : "instant") << ", send size " << sendSize
                         << ", trace " << trace << ", " << plan.name << ", slices of " << slice);
            ScriptedWriter bulkW, oneW;
            bulkW.plan = oneW.plan = plan.writes;
            auto make = [&](ScriptedWriter& w) -> std::unique_ptr<atree::PeriodsWriter> {
              if (cumulative) {
                auto c = NewCumulativeMeasureWriter(w, since);
                c->SetSendSize(sendSize);
                return c;
              }
              auto i = NewInstantMeasureWriter(w, since);
              i->SetSendSize(sendSize);
              return i;
            };
            auto bulk = make(bulkW), one = make(oneW);
            const SliceRun got = FeedInSlices(*bulk, true, trace, ts, vs, slice);
            const SliceRun want = FeedInSlices(*one, false, trace, ts, vs, slice);
            EXPECT_EQ(got.results, want.results);
            EXPECT_EQ(got.closed, want.closed);
            EXPECT_EQ(got.trace, want.trace);
            EXPECT_EQ(bulkW.writes, oneW.writes);
            EXPECT_EQ(bulkW.failed, oneW.failed);
            EXPECT_EQ(bulkW.wire, oneW.wire);
            if (plan.writes.empty()) {
              ParsedStream parsed = ParseStream(bulkW.wire, cumulative ? 20 : 12);
              EXPECT_TRUE(parsed.ok);
              // 999 measures are older than since. The instant writer drops them, 9000 - 999 =
              // 8001. The cumulative count is 8999 because a held measure is packed when the next
              // one arrives, and only the last, still held at Close, is left out.
              EXPECT_EQ(parsed.records.size(), cumulative ? 8999u : 8001u);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zolt::transform
