/*
 * Feeds timed measures, newest first, to writers that cut them into local hours, days or months,
 * and compares the bytes reaching a scripted connection with records built by hand or by a
 * separate model. A period's record takes its start from the newest measure of the next older
 * period that has one, so it is finished only when an older measure or Close arrives. Periods
 * without measures in between become blank records. The tests set the zone first, since both local
 * times and period keys depend on it, then build a writer, feed it, close it and read the wire.
 */
#include "transform/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "stream_util.h"
#include "timeutil/timeutil.h"

namespace zolt::transform {
namespace {

using testing::Bytes;
using testing::F64At;
using testing::ParsedStream;
using testing::ParseStream;
using testing::Rec;
using testing::ScopedTZ;
using testing::ScriptedWriter;
using testing::StreamOf;
using testing::U32At;
using timeutil::Instant;
using timeutil::LocalMidnight;

constexpr Instant H = 3600;
const char* const kZones[] = {"UTC", "Europe/Berlin"};

// One measure to feed. Lists of these run from newest to oldest, the order in which the writers
// take them.
struct Fed {
  Instant ts;
  double v;
};

// Local time on a day without a clock change.
uint32_t At(int y, int mo, int d, int h, int mi) {
  return uint32_t(LocalMidnight(y, mo, d) + h * H + mi * 60);
}

// Expected instant record: three 4-byte times, then 8 bytes per aggregate, so three aggregates
// give 12 + 24 = 36 bytes.
Bytes Period(Instant period, uint32_t start, uint32_t end, const std::vector<double>& aggs) {
  Rec r;
  r.u32(uint32_t(period)).u32(start).u32(end);
  for (double a : aggs) r.f64(a);
  return r;
}
// Expected record of an empty period. The size is that of the whole record, key included, so 36
// means a 4-byte key and 32 zero bytes; it has to match the record size of the writer under test.
Bytes Blank(Instant period, size_t size) {
  return Rec().u32(uint32_t(period)).zeros(size - 4);
}
// Expected cumulative record of 12 + 16 = 28 bytes. It holds the readings at both ends and no
// aggregates.
Bytes Cum(Instant period, uint32_t start, uint32_t end, double startValue, double endValue) {
  return Rec().u32(uint32_t(period)).u32(start).u32(end).f64(startValue).f64(endValue);
}

// Builds a writer from options that must be accepted. A refusal is recorded as a failure and gives
// null, so options expected to be refused go to NewInstantPeriodsWriter directly.
std::unique_ptr<InstantPeriodsWriter> Instants(bin::Writer& w, uint8_t groupBy, uint8_t funcs,
                                               int fhd = 0) {
  auto made = NewInstantPeriodsWriter({&w, groupBy, funcs, fhd});
  EXPECT_TRUE(made) << made.error().Text();
  return made ? std::move(*made) : nullptr;
}
std::unique_ptr<CumulativePeriodsWriter> Cumulatives(bin::Writer& w, uint8_t groupBy, int fhd = 0) {
  auto made = NewCumulativePeriodsWriter({&w, groupBy, fhd});
  EXPECT_TRUE(made) << made.error().Text();
  return made ? std::move(*made) : nullptr;
}

// Takes the connection the writer was built on. All records must stay in memory until Close, so
// the returned wire holds the complete stream, its end included.
Bytes FeedAndClose(atree::PeriodsWriter& writer, ScriptedWriter& w, const std::vector<Fed>& fed) {
  for (const Fed& f : fed) writer.FeedNoSend(uint32_t(f.ts), f.v);
  EXPECT_TRUE(w.writes.empty()) << "feeding without sending wrote to the connection";
  EXPECT_TRUE(writer.Close());
  return w.wire;
}

// ---- the worked examples and the documented cases -----------------------------------------

TEST(InstantPeriodsWriterTest, HourlyExampleWithABlankHour) {
  for (const char* zone : kZones) {
    // The zone has to be set before At is called, because At turns local times into timestamps
    // under the zone then in force.
    ScopedTZ tz(zone);
    SCOPED_TRACE(zone);
    ScriptedWriter w;
    auto writer = Instants(w, GroupByHour, AggregateMin | AggregateMax | AggregateAvg);
    const uint32_t t1050 = At(2024, 5, 14, 10, 50), t1010 = At(2024, 5, 14, 10, 10),
                   t0830 = At(2024, 5, 14, 8, 30);
    const Bytes got = FeedAndClose(*writer, w, {{t1050, 5.0}, {t1010, 3.0}, {t0830, 4.0}});
    // The 10:00 record starts at 08:30, the newest measure before that hour, but its aggregates
    // cover 5 and 3 alone: minimum 3, maximum 5, average 4. The 8:00 hour has nothing older behind
    // it, so its one measure is both start and end.
    EXPECT_EQ(got, StreamOf({{
                       Period(At(2024, 5, 14, 10, 0), t0830, t1050, {3.0, 5.0, 4.0}),
                       Blank(At(2024, 5, 14, 9, 0), 36),
                       Period(At(2024, 5, 14, 8, 0), t0830, t0830, {4.0, 4.0, 4.0}),
                   }}));
  }
}

TEST(CumulativePeriodsWriterTest, DailyExampleWithABlankDay) {
  for (const char* zone : kZones) {
    ScopedTZ tz(zone);
    SCOPED_TRACE(zone);
    ScriptedWriter w;
    auto writer = Cumulatives(w, GroupByDay);
    const uint32_t d3h12 = At(2024, 5, 3, 12, 0), d3h06 = At(2024, 5, 3, 6, 0),
                   d1h18 = At(2024, 5, 1, 18, 0), d1h08 = At(2024, 5, 1, 8, 0);
    const Bytes got =
        FeedAndClose(*writer, w, {{d3h12, 150}, {d3h06, 140}, {d1h18, 100}, {d1h08, 90}});
    // The period of May 3 runs from the last reading before it, 100 on May 1 at 18:00, to its own
    // newest, 150. That keeps the growth across the empty day. The 140 in between leaves no trace
    // in the record. May 1 is the oldest period and falls back on its own oldest reading, 90.
    EXPECT_EQ(got, StreamOf({{
                       Cum(LocalMidnight(2024, 5, 3), d1h18, d3h12, 100, 150),
                       Blank(LocalMidnight(2024, 5, 2), 28),
                       Cum(LocalMidnight(2024, 5, 1), d1h08, d1h18, 90, 100),
                   }}));
  }
}

TEST(PeriodsWritersTest, BlankRecordsFillExactlyTheEmptyPeriodsBetween) {
  for (const char* zone : kZones) {
    ScopedTZ tz(zone);
    SCOPED_TRACE(zone);
    struct Case {
      const char* name;
      uint8_t groupBy;
      std::vector<Fed> fed;
      std::vector<Instant> keys;  // newest first; blank when no fed measure has the key
    };
    // Two measures per case put one in the newest period and one in the oldest, so whatever lies
    // between must be blank. The times sit close to period edges, such as 23:59 or the first
    // minute of a month, where a key off by one period would add or drop a blank.
    const std::vector<Case> cases = {
        {"adjacent hours",
         GroupByHour,
         {{At(2024, 5, 14, 10, 50), 1}, {At(2024, 5, 14, 9, 20), 2}},
         {At(2024, 5, 14, 10, 0), At(2024, 5, 14, 9, 0)}},
        {"two empty hours",
         GroupByHour,
         {{At(2024, 5, 14, 10, 50), 1}, {At(2024, 5, 14, 7, 20), 2}},
         {At(2024, 5, 14, 10, 0), At(2024, 5, 14, 9, 0), At(2024, 5, 14, 8, 0),
          At(2024, 5, 14, 7, 0)}},
        {"across midnight",
         GroupByHour,
         {{At(2024, 5, 15, 1, 0), 1}, {At(2024, 5, 14, 23, 59), 2}},
         {At(2024, 5, 15, 1, 0), At(2024, 5, 15, 0, 0), At(2024, 5, 14, 23, 0)}},
        {"months of a common year",
         GroupByMonth,
         {{At(2023, 3, 1, 0, 0), 1}, {At(2023, 1, 31, 23, 0), 2}},
         {LocalMidnight(2023, 3, 1), LocalMidnight(2023, 2, 1), LocalMidnight(2023, 1, 1)}},
        {"months of a leap year",
         GroupByMonth,
         {{At(2024, 3, 10, 0, 0), 1}, {At(2024, 1, 5, 0, 0), 2}},
         {LocalMidnight(2024, 3, 1), LocalMidnight(2024, 2, 1), LocalMidnight(2024, 1, 1)}},
        {"months across the year",
         GroupByMonth,
         {{At(2024, 2, 1, 0, 0), 1}, {At(2023, 11, 30, 0, 0), 2}},
         {LocalMidnight(2024, 2, 1), LocalMidnight(2024, 1, 1), LocalMidnight(2023, 12, 1),
          LocalMidnight(2023, 11, 1)}},
        {"days across February",
         GroupByDay,
         {{At(2024, 3, 1, 12, 0), 1}, {At(2024, 2, 27, 12, 0), 2}},
         {LocalMidnight(2024, 3, 1), LocalMidnight(2024, 2, 29), LocalMidnight(2024, 2, 28),
          LocalMidnight(2024, 2, 27)}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (bool cumulative : {false, true}) {
        ScriptedWriter w;
        std::unique_ptr<atree::PeriodsWriter> writer;
        if (cumulative)
          writer = Cumulatives(w, c.groupBy);
        else
          writer = Instants(w, c.groupBy, AggregateAvg);
        // One aggregate makes the instant record 12 + 8 = 20 bytes.
        const size_t size = cumulative ? 28 : 20;
        ParsedStream got = ParseStream(FeedAndClose(*writer, w, c.fed), size);
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.records.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
          EXPECT_EQ(U32At(got.records[i], 0), uint32_t(c.keys[i])) << i;
          // Only the first and last keys hold a measure. With two adjacent periods no index
          // qualifies, so a blank there fails the test.
          const bool blank = i != 0 && i + 1 != c.keys.size();
          // Checks both directions: a gap must be all zeros after its key, and a filled period
          // must not be. Filled records carry nonzero times, so they cannot pass for blank.
          EXPECT_EQ(got.records[i] == Blank(c.keys[i], size), blank) << i;
        }
      }
    }
  }
}

TEST(PeriodsWritersTest, FirstHourOfDayMovesEarlyMeasuresIntoThePreviousDay) {
  for (const char* zone : kZones) {
    ScopedTZ tz(zone);
    SCOPED_TRACE(zone);
    const uint32_t d2h07 = At(2024, 5, 2, 7, 0), d2h05 = At(2024, 5, 2, 5, 0),
                   d1h07 = At(2024, 5, 1, 7, 0);
    // The values fall as time rises from 30 to 10, so the expected records also show that start
    // and end follow time and not size.
    const std::vector<Fed> fed = {{d2h07, 10}, {d2h05, 20}, {d1h07, 30}};
    {
      ScriptedWriter w;
      auto writer = Instants(w, GroupByDay, AggregateMin | AggregateMax, 6);
      // With days starting at 06:00, the 05:00 measure of May 2 counts for May 1, giving {20, 30}
      // there and {10, 10} on May 2. The same measure is still the start of the May 2 record. Keys
      // stay at local midnight, not at 06:00.
      EXPECT_EQ(FeedAndClose(*writer, w, fed),
                StreamOf({{Period(LocalMidnight(2024, 5, 2), d2h05, d2h07, {10, 10}),
                           Period(LocalMidnight(2024, 5, 1), d1h07, d2h05, {20, 30})}}));
    }
    {
      // Without a first hour both measures of the 2nd share its day, whatever their values.
      ScriptedWriter w;
      auto writer = Cumulatives(w, GroupByDay, 0);
      EXPECT_EQ(FeedAndClose(*writer, w, fed),
                StreamOf({{Cum(LocalMidnight(2024, 5, 2), d1h07, d2h07, 30, 10),
                           Cum(LocalMidnight(2024, 5, 1), d1h07, d1h07, 30, 30)}}));
    }
    {
      // Monthly: 05:59 on the 1st belongs to the previous month when days start at 06:00.
      const uint32_t m6h00 = At(2024, 6, 1, 6, 0), m6h0559 = At(2024, 6, 1, 5, 59);
      ScriptedWriter w;
      auto writer = Cumulatives(w, GroupByMonth, 6);
      EXPECT_EQ(FeedAndClose(*writer, w, {{m6h00, 7}, {m6h0559, 5}}),
                StreamOf({{Cum(LocalMidnight(2024, 6, 1), m6h0559, m6h00, 5, 7),
                           Cum(LocalMidnight(2024, 5, 1), m6h0559, m6h0559, 5, 5)}}));
    }
  }
}

TEST(InstantPeriodsWriterTest, AggregateFlagsChooseTheRecordLayout) {
  ScopedTZ tz("UTC");
  const uint32_t base = At(2024, 5, 14, 10, 0);
  // All four fall in one hour and no aggregate equals the first or last value fed except the
  // minimum. The sum is 17, so the average is 17 / 4 = 4.25, which a double holds exactly.
  const std::vector<Fed> fed = {{base + 50, 5}, {base + 40, 3}, {base + 30, 8}, {base + 20, 1}};
  struct Case {
    uint8_t funcs;
    std::vector<double> aggs;
  };
  // The order in the record is minimum, maximum, average, whichever are chosen. In 0xF3 the low
  // three bits are 011, so the average is left out and the high bits add no bytes.
  for (const Case& c : std::vector<Case>{
           {AggregateMin, {1}},
           {AggregateMax, {8}},
           {AggregateAvg, {4.25}},
           {AggregateMin | AggregateMax, {1, 8}},
           {AggregateMin | AggregateAvg, {1, 4.25}},
           {AggregateMax | AggregateAvg, {8, 4.25}},
           {7, {1, 8, 4.25}},
           {0xF3, {1, 8}},  // unknown bits are ignored
       }) {
    ScriptedWriter w;
    auto writer = Instants(w, GroupByHour, c.funcs);
    EXPECT_EQ(writer->RecordSize(), 12 + 8 * c.aggs.size());
    EXPECT_EQ(FeedAndClose(*writer, w, fed),
              StreamOf({{Period(base, base + 20, base + 50, c.aggs)}}))
        << int(c.funcs);
  }
}

TEST(PeriodsWritersTest, ConstructionChecksRunInOrder) {
  ScriptedWriter w;
  struct Case {
    InstantPeriodsWriterOptions opt;
    const char* want;  // nullptr: accepted
  };
  // The first four rows are wrong in more than one option and expect only the earliest complaint,
  // which pins the order: destination, first hour, aggregates, grouping. Funcs of 8 has no known
  // bit and counts as none given. The first hour may be 0 to 23.
  for (const Case& c : std::vector<Case>{
           {{nullptr, 0, 0, 99}, "Dst option is required"},
           {{&w, 0, 0, 24}, "wrong FirstHourOfDay option: 24"},
           {{&w, 0, 0, -1}, "wrong FirstHourOfDay option: -1"},
           {{&w, 0, 8, 23}, "AggregateFuncs option is required"},
           {{&w, 0, 1, 0}, "unknown groupBy 0 option"},
           {{&w, 4, 1, 0}, "unknown groupBy 4 option"},
           {{&w, GroupByMonth, 1, 23}, nullptr},
           {{&w, GroupByHour, 3, 0}, nullptr},
       }) {
    auto got = NewInstantPeriodsWriter(c.opt);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      // Has to stop the test here, since the error can be read only from a failed result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  struct CumCase {
    CumulativePeriodsWriterOptions opt;
    const char* want;
  };
  // There are no aggregates to check, so grouping follows the first hour directly. This writer
  // spells firstHourOfDay with a small f, and the texts are compared exactly.
  for (const CumCase& c : std::vector<CumCase>{
           {{nullptr, 0, 99}, "Dst option is required"},
           {{&w, 0, 24}, "wrong firstHourOfDay option: 24"},
           {{&w, 9, 0}, "unknown groupBy 9 option"},
           {{&w, GroupByDay, 23}, nullptr},
       }) {
    auto got = NewCumulativePeriodsWriter(c.opt);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // Neither a refused nor an accepted construction may put bytes on the connection.
  EXPECT_TRUE(w.wire.empty());
}

TEST(PeriodsWritersTest, NothingFedIsTheEndByteAloneAndSinglePeriodsAreComplete) {
  ScopedTZ tz("UTC");
  {
    ScriptedWriter w;
    // The temporary writer lives until the end of the full expression, so it outlasts the call
    // that feeds and closes it.
    EXPECT_EQ(FeedAndClose(*Instants(w, GroupByDay, 7), w, {}), Bytes{254});
    ScriptedWriter c;
    EXPECT_EQ(FeedAndClose(*Cumulatives(c, GroupByMonth), c, {}), Bytes{254});
  }
  {
    // The oldest period holding a single measure reports it as both readings.
    ScriptedWriter w;
    const uint32_t d3 = At(2024, 5, 3, 12, 0), d1 = At(2024, 5, 1, 8, 0);
    EXPECT_EQ(FeedAndClose(*Cumulatives(w, GroupByDay), w, {{d3, 150}, {d1, 90}}),
              StreamOf({{Cum(LocalMidnight(2024, 5, 3), d1, d3, 90, 150),
                         Blank(LocalMidnight(2024, 5, 2), 28),
                         Cum(LocalMidnight(2024, 5, 1), d1, d1, 90, 90)}}));
  }
}

TEST(PeriodsWritersTest, FeedSendsChunksAsTheyFill) {
  ScopedTZ tz("Europe/Berlin");
  ScriptedWriter w;
  auto writer = Instants(w, GroupByHour, 7);
  // One measure per hour: each feed closes the previous hour's 36-byte record, and the 42nd
  // record makes 5 + 42 * 36 = 1517 bytes.
  const Instant newest = 1730000000 - 1730000000 % 3600;
  for (int i = 0; i < 42; ++i) ASSERT_TRUE(writer->Feed(uint32_t(newest - i * H), i));
  // The 42 feeds have finished only 41 records, and 5 + 41 * 36 = 1481 bytes is still under 1500.
  EXPECT_TRUE(w.writes.empty());
  ASSERT_TRUE(writer->Feed(uint32_t(newest - 42 * H), 42));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0].size(), 5u + 42 * 36);
  for (int i = 43; i < 5000; ++i) ASSERT_TRUE(writer->Feed(uint32_t(newest - i * H), i));
  // The size is tested after a record is added, so a chunk can pass 1500 by less than one record.
  for (const Bytes& b : w.writes) EXPECT_LT(b.size(), 1500u + 36);
  ASSERT_TRUE(writer->Close());
  ParsedStream got = ParseStream(w.wire, 36);
  ASSERT_TRUE(got.ok);
  // The newest hour is 03:00 UTC on 2024-10-27, two hours after Berlin's clock change, so the walk
  // back crosses it. Each hour must still have one record, with keys exactly 3600 seconds apart.
  ASSERT_EQ(got.records.size(), 5000u);
  for (size_t i = 0; i < got.records.size(); ++i)
    ASSERT_EQ(U32At(got.records[i], 0), uint32_t(newest - Instant(i) * H)) << i;
}

TEST(PeriodsWritersTest, ALargerSendSizeStillBoundsTheChunksOfALongGap) {
  // Two measures twenty thousand hours apart: the blank hours between them are sent as the
  // chunks fill, never gathered into one.
  ScopedTZ tz("UTC");
  ScriptedWriter w;
  auto writer = Instants(w, GroupByHour, 7);
  writer->SetSendSize(4096);
  const Instant newest = 1730000000 - 1730000000 % 3600;
  ASSERT_TRUE(writer->Feed(uint32_t(newest), 1));
  ASSERT_TRUE(writer->Feed(uint32_t(newest - 20000 * H), 2));
  ASSERT_TRUE(writer->Close());
  // 720000 / 4096 is cut to 175, so at least 176 writes are required. With just two feeds and a
  // Close, that is possible only if sending happens while the gap is being filled.
  EXPECT_GT(w.writes.size(), 20000u * 36 / 4096);
  for (const Bytes& b : w.writes) EXPECT_LT(b.size(), 4096u + 36);
  ParsedStream got = ParseStream(w.wire, 36);
  ASSERT_TRUE(got.ok);
  // The two measured hours and the 19999 blank ones between them.
  ASSERT_EQ(got.records.size(), 20001u);
  for (size_t i = 0; i < got.records.size(); ++i)
    ASSERT_EQ(U32At(got.records[i], 0), uint32_t(newest - Instant(i) * H)) << i;
}

TEST(PeriodsWritersTest, ConnectionErrorsSurfaceFromFeedAndClose) {
  ScopedTZ tz("UTC");
  ScriptedWriter w;
  // Makes the first two sends fail. The first is met in Feed; FeedNoSend does not send, which
  // leaves the second for Close.
  w.plan = {0, 0};
  auto writer = Cumulatives(w, GroupByHour);
  const Instant newest = 1730000000 - 1730000000 % 3600;
  // Starts out as success, so the loop runs until a feed fails. With 28-byte records that takes 54
  // of them: 5 + 54 * 28 = 1517 bytes.
  bin::Result<void> firstFailure;
  for (int i = 0; i < 100 && firstFailure; ++i)
    firstFailure = writer->Feed(uint32_t(newest - i * H), i);
  ASSERT_FALSE(firstFailure);
  EXPECT_EQ(firstFailure.error().Text(), "broken pipe");
  // The next send succeeds and carries every record so far; nothing was lost.
  for (int i = 100; i < 200; ++i) writer->FeedNoSend(uint32_t(newest - i * H), i);
  auto closed = writer->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "broken pipe");
  ASSERT_TRUE(writer->Close()) << "a second Close sends what is pending, once";
  ParsedStream got = ParseStream(w.wire, 28);
  ASSERT_TRUE(got.ok);
  // Feeding stopped at the failure and resumed at hour 100, so the hours skipped in between arrive
  // as blanks. Hours 0 to 199 thus give 200 records, wherever the failure came.
  EXPECT_EQ(got.records.size(), 200u);
}

// ---- daylight saving and sparse data against an independent model ------------------------

// The key of the period t falls in, computed from local fields directly.
Instant ModelKey(Instant t, uint8_t groupBy, int fhd) {
  if (groupBy == GroupByHour) return t - t % H;  // both zones have whole-hour offsets
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::tm day{};
  day.tm_year = tm.tm_year;
  day.tm_mon = tm.tm_mon;
  // May become day 0. For 05:00 on 2024-03-01 with a first hour of 6, mktime turns March 0 into
  // February 29.
  day.tm_mday = tm.tm_hour < fhd ? tm.tm_mday - 1 : tm.tm_mday;
  // Noon keeps this first conversion away from clock changes in the night, which could shift the
  // date.
  day.tm_hour = 12;
  day.tm_isdst = -1;
  std::mktime(&day);  // normalises the date
  // Must follow the normalising call: cutting to day 1 before it would leave that example in March
  // instead of February.
  if (groupBy == GroupByMonth) day.tm_mday = 1;
  day.tm_hour = 0;
  // The call above stored the flag for noon. Midnight can have another offset, as on 2024-03-31 in
  // Berlin, so it is looked up again.
  day.tm_isdst = -1;
  return std::mktime(&day);
}

// Steps from one key to the one before it. Keys are midnights, and for months the day is 1, so
// taking one off the month cannot overflow into another; January becomes December of the year
// before.
Instant ModelPrev(Instant key, uint8_t groupBy) {
  if (groupBy == GroupByHour) return key - H;
  std::time_t tt = key;
  std::tm tm{};
  localtime_r(&tt, &tm);
  if (groupBy == GroupByDay)
    tm.tm_mday -= 1;
  else
    tm.tm_mon -= 1;
  // The older key may lie across a clock change, for example November 1 to October 1 in Berlin.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct Group {
  Instant key;
  std::vector<Fed> fed;  // newest first
};

// The expected records, newest first, from the measures grouped by the model.
std::vector<Bytes> ModelRecords(const std::vector<Fed>& fed, uint8_t groupBy, int fhd,
                                bool cumulative) {
  std::vector<Group> groups;
  for (const Fed& f : fed) {
    const Instant k = ModelKey(f.ts, groupBy, fhd);
    // Input is sorted, so equal keys are neighbours and comparing with the last group is enough.
    if (groups.empty() || groups.back().key != k) groups.push_back({k, {}});
    groups.back().fed.push_back(f);
  }
  const size_t size = cumulative ? 28 : 36;
  std::vector<Bytes> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const Group& cur = groups[g];
    const bool last = g + 1 == groups.size();
    const Fed& end = cur.fed.front();
    if (cumulative) {
      const Fed& start = !last ? groups[g + 1].fed.front() : cur.fed.back();
      out.push_back(Cum(cur.key, uint32_t(start.ts), uint32_t(end.ts), start.v, end.v));
    } else {
      double mn = cur.fed[0].v, mx = cur.fed[0].v, total = 0;
      for (const Fed& f : cur.fed) {
        mn = std::min(mn, f.v);
        mx = std::max(mx, f.v);
        // Added in feeding order. Floating-point sums depend on order, and the average is later
        // compared byte for byte.
        total += f.v;
      }
      const Fed& start = !last ? groups[g + 1].fed.front() : cur.fed.back();
      out.push_back(Period(cur.key, uint32_t(start.ts), uint32_t(end.ts),
                           {mn, mx, total / double(cur.fed.size())}));
    }
    if (!last) {
      // Lists the keys strictly between two groups; neighbouring periods give none.
      for (Instant k = ModelPrev(cur.key, groupBy); k > groups[g + 1].key;
           k = ModelPrev(k, groupBy))
        out.push_back(Blank(k, size));
    }
  }
  return out;
}

std::vector<Fed> SparseMeasures(uint32_t seed) {
  std::mt19937 rng(seed);
  const Instant yearStart = 1704067200;                // 2024-01-01 00:00 UTC
  const Instant changes[] = {1711846800, 1729990800};  // both clock changes of 2024 in Berlin
  std::vector<Instant> ts;
  // Sixty times over a whole year leave many empty periods. Expected records are computed from the
  // same list, so the exact draws do not matter.
  std::uniform_int_distribution<Instant> year(yearStart, yearStart + 366 * 24 * H - 1);
  std::uniform_int_distribution<Instant> near(-40 * H, 40 * H);
  for (int i = 0; i < 60; ++i) ts.push_back(year(rng));
  for (int i = 0; i < 120; ++i) ts.push_back(changes[i % 2] + near(rng));
  for (Instant c : changes)
    for (Instant d : std::initializer_list<Instant>{-H - 1, -H, -1, 0, 1, H - 1, H, 2 * H})
      ts.push_back(c + d);
  std::sort(ts.begin(), ts.end(), std::greater<>());
  // Removes equal neighbours only, so it relies on the sort. It leaves one measure per timestamp.
  ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
  std::uniform_real_distribution<double> value(-1000, 1000);
  std::vector<Fed> out;
  for (Instant t : ts) out.push_back({t, std::round(value(rng) * 100) / 100});
  return out;
}

TEST(PeriodsWritersTest, ClockChangesNeitherRepeatNorInventPeriods) {
  for (const char* zone : kZones) {
    ScopedTZ tz(zone);
    for (uint8_t groupBy : {GroupByHour, GroupByDay, GroupByMonth}) {
      for (int fhd : {0, 1, 2, 3, 6, 23}) {
        // Hour keys ignore the first hour of day, so further values would repeat the same run.
        if (groupBy == GroupByHour && fhd != 0) continue;
        for (uint32_t seed : {1u, 2u, 3u}) {
          SCOPED_TRACE(::testing::Message()
                       << zone << " group " << int(groupBy) << " fhd " << fhd << " seed " << seed);
          const std::vector<Fed> fed = SparseMeasures(seed);
          for (bool cumulative : {false, true}) {
            ScriptedWriter w;
            std::unique_ptr<atree::PeriodsWriter> writer;
            if (cumulative)
              writer = Cumulatives(w, groupBy, fhd);
            else
              writer = Instants(w, groupBy, 7, fhd);
            ParsedStream got = ParseStream(FeedAndClose(*writer, w, fed), cumulative ? 28 : 36);
            ASSERT_TRUE(got.ok);
            ASSERT_EQ(got.records, ModelRecords(fed, groupBy, fhd, cumulative))
                << (cumulative ? "cumulative" : "instant");

            // Keys fall strictly, one calendar period at a time, and sit on period starts.
            for (size_t i = 0; i + 1 < got.records.size(); ++i) {
              const Instant a = U32At(got.records[i], 0), b = U32At(got.records[i + 1], 0);
              ASSERT_GT(a, b);
              // Blank records are included, so neighbours must be one period apart. Berlin's days
              // last 23 to 25 hours. Its March has 31 * 24 - 1 = 743 hours and its October 745,
              // hence the hour of slack for months.
              const Instant gap = a - b;
              if (groupBy == GroupByHour)
                ASSERT_EQ(gap, H);
              else if (groupBy == GroupByDay)
                ASSERT_TRUE(gap == 23 * H || gap == 24 * H || gap == 25 * H) << gap;
              else
                ASSERT_TRUE(gap >= 28 * 24 * H - H && gap <= 31 * 24 * H + H) << gap;
            }
          }
        }
      }
    }
  }
}

TEST(PeriodsWritersTest, RepeatedAndSkippedLocalHoursAreTheirOwnPeriods) {
  ScopedTZ tz("Europe/Berlin");
  // Autumn 2024: 00:30 and 01:30 UTC both read 02:30 locally; spring: 01:30 UTC reads 03:30
  // and follows 00:30 UTC (01:30 local) directly.
  for (Instant day : {Instant(1729987200), Instant(1711843200)}) {
    ScriptedWriter w;
    auto writer = Instants(w, GroupByHour, AggregateMax);
    // Exactly one hour apart in real time. Keys taken from the local clock reading would merge the
    // autumn pair into one record and put a blank 02:00 hour between the spring pair.
    const uint32_t late = uint32_t(day + H + 1800), early = uint32_t(day + 1800);
    EXPECT_EQ(FeedAndClose(*writer, w, {{late, 2}, {early, 1}}),
              StreamOf({{Period(day + H, early, late, {2}), Period(day, early, early, {1})}}));
  }
}

}  // namespace
}  // namespace zolt::transform

namespace zolt::transform {
namespace {

// Zones whose clocks skip or repeat midnight, change by half an hour or sit off the hour:
// the writers must stay sound there too, even where a key cannot be a period's first second.
TEST(PeriodsWritersTest, OddZonesKeepStreamsSound) {
  for (const char* zone : {"America/Santiago", "America/Havana", "Australia/Lord_Howe",
                           "Asia/Kolkata", "Pacific/Chatham"}) {
    ScopedTZ tz(zone);
    for (uint8_t groupBy : {GroupByHour, GroupByDay, GroupByMonth}) {
      for (int fhd : {0, 1, 23}) {
        SCOPED_TRACE(::testing::Message() << zone << " group " << int(groupBy) << " fhd " << fhd);
        std::mt19937 rng(groupBy * 100 + fhd);
        std::uniform_int_distribution<Instant> any(1704067200, 1704067200 + 2 * 366 * 24 * H);
        std::vector<Instant> ts;
        // About one measure every six hours over two years: many hours stay empty, while days hold
        // about four.
        for (int i = 0; i < 3000; ++i) ts.push_back(any(rng));
        std::sort(ts.begin(), ts.end(), std::greater<>());
        ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
        // Keys come from the period function here because ModelKey takes whole-hour offsets for
        // granted. The test therefore checks that the stream agrees with those keys, not that the
        // keys are right.
        const timeutil::PeriodFunc key(static_cast<GroupBy>(groupBy), fhd);
        ScriptedWriter w;
        auto writer = Cumulatives(w, groupBy, fhd);
        std::vector<Instant> keys;
        for (Instant t : ts) {
          // The timestamp doubles as a nonzero value, so no filled record can look blank further
          // down.
          writer->FeedNoSend(uint32_t(t), double(t));
          if (keys.empty() || keys.back() != key(t)) keys.push_back(key(t));
        }
        ASSERT_TRUE(writer->Close());
        ParsedStream got = ParseStream(w.wire, 28);
        ASSERT_TRUE(got.ok);
        std::vector<Instant> filled;
        for (size_t i = 0; i < got.records.size(); ++i) {
          if (i > 0) {
            ASSERT_LT(U32At(got.records[i], 0), U32At(got.records[i - 1], 0));
          }
          // Sorts out filled records by comparing each with a blank of its own key; blanks only
          // have to keep the falling order.
          if (got.records[i] != Blank(U32At(got.records[i], 0), 28))
            filled.push_back(U32At(got.records[i], 0));
        }
        EXPECT_EQ(filled, keys) << "one record per period holding measures, in order";
      }
    }
  }
}

}  // namespace
}  // namespace zolt::transform
