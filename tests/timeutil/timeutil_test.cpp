#include "timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zolt::timeutil {
namespace {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr Instant H = 3600;

// Local wall-clock fields of t, for checks that do not go through the code under test.
std::string Fields(Instant t) {
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Zone {
  const char* tz;
  Instant may14;  // 2024-05-14 00:00 local
  Instant may1;
  Instant may3;
  Instant jul1;
  Instant jan1y25;
};

const Zone kZones[] = {
    {"UTC", 1715644800, 1714521600, 1714694400, 1719792000, 1735689600},
    {"Europe/Berlin", 1715637600, 1714514400, 1714687200, 1719784800, 1735686000},
};

TEST(FirstSecondInPeriodTest, CutsToTheLocalHourDayOrMonth) {
  for (const Zone& z : kZones) {
    ScopedTZ tz(z.tz);
    SCOPED_TRACE(z.tz);
    const Instant t = z.may14 + 10 * H + 37 * 60 + 12;
    EXPECT_EQ(LocalMidnight(2024, 5, 14), z.may14);
    EXPECT_EQ(FirstSecondInPeriod(t, "h"), z.may14 + 10 * H);
    EXPECT_EQ(FirstSecondInPeriod(t, "d"), z.may14);
    EXPECT_EQ(FirstSecondInPeriod(t, "m"), z.may1);
    for (const char* other : {"", "x", "hh", "dm", "H", "month"})
      EXPECT_EQ(FirstSecondInPeriod(t, other), t) << '"' << other << '"';
  }
}

TEST(PeriodKeysTest, FirstHourOfDayMovesEarlyHoursToThePreviousDay) {
  for (const Zone& z : kZones) {
    ScopedTZ tz(z.tz);
    SCOPED_TRACE(z.tz);
    struct Case {
      int y, mo, d, h, mi;
      int fhd;
      const char* day;    // key of groupByDayUsingFHD
      const char* month;  // key of groupByMonthUsingFHD
    };
    for (const Case& c : std::vector<Case>{
             {2024, 5, 10, 5, 59, 6, "2024-05-09 00:00:00", "2024-05-01 00:00:00"},
             {2024, 5, 10, 6, 0, 6, "2024-05-10 00:00:00", "2024-05-01 00:00:00"},
             {2024, 5, 2, 5, 0, 6, "2024-05-01 00:00:00", "2024-05-01 00:00:00"},
             {2024, 3, 1, 5, 59, 6, "2024-02-29 00:00:00", "2024-02-01 00:00:00"},
             {2024, 1, 1, 0, 0, 1, "2023-12-31 00:00:00", "2023-12-01 00:00:00"},
             {2024, 7, 1, 22, 59, 23, "2024-06-30 00:00:00", "2024-06-01 00:00:00"},
             {2024, 7, 1, 23, 0, 23, "2024-07-01 00:00:00", "2024-07-01 00:00:00"},
         }) {
      const Instant t = LocalMidnight(c.y, c.mo, c.d) + c.h * H + c.mi * 60;
      EXPECT_EQ(Fields(groupByDayUsingFHD(t, c.fhd)), c.day) << Fields(t) << " fhd " << c.fhd;
      EXPECT_EQ(Fields(groupByMonthUsingFHD(t, c.fhd)), c.month) << Fields(t);
      EXPECT_EQ(PeriodFunc(GroupByDay, c.fhd)(t), groupByDayUsingFHD(t, c.fhd));
      EXPECT_EQ(PeriodFunc(GroupByMonth, c.fhd)(t), groupByMonthUsingFHD(t, c.fhd));
      EXPECT_EQ(PeriodFunc(GroupByHour, c.fhd)(t), groupByHour(t)) << "hours ignore it";
    }
  }
}

TEST(PeriodKeysTest, StepBackWalksCalendarPeriods) {
  for (const Zone& z : kZones) {
    ScopedTZ tz(z.tz);
    SCOPED_TRACE(z.tz);
    for (int fhd : {0, 6}) {
      const PeriodFunc months(GroupByMonth, fhd);
      Instant k = LocalMidnight(2024, 3, 1);
      for (const char* want : {"2024-02-01 00:00:00", "2024-01-01 00:00:00", "2023-12-01 00:00:00",
                               "2023-11-01 00:00:00"}) {
        k = months.decrementPeriod(k);
        EXPECT_EQ(Fields(k), want) << "fhd " << fhd;
      }
      const PeriodFunc days(GroupByDay, fhd);
      EXPECT_EQ(Fields(days.decrementPeriod(LocalMidnight(2024, 3, 1))), "2024-02-29 00:00:00");
      EXPECT_EQ(Fields(days.decrementPeriod(LocalMidnight(2023, 3, 1))), "2023-02-28 00:00:00");
      EXPECT_EQ(Fields(days.decrementPeriod(LocalMidnight(2024, 1, 1))), "2023-12-31 00:00:00");
    }
    const PeriodFunc hours(GroupByHour, 0);
    EXPECT_EQ(hours.decrementPeriod(z.may14), z.may14 - H);
  }
}

TEST(PeriodKeysTest, DaylightSavingChangesKeepPeriodsApartAndAdjacent) {
  ScopedTZ tz("Europe/Berlin");
  // Autumn: local 02:00-03:00 happens twice (00:00 and 01:00 UTC); each is its own hour.
  const Instant oct27utc = 1730000000 - 1730000000 % 86400;  // 2024-10-27 00:00 UTC
  EXPECT_EQ(groupByHour(oct27utc + 30 * 60), oct27utc);
  EXPECT_EQ(groupByHour(oct27utc + H + 30 * 60), oct27utc + H);
  const PeriodFunc hours(GroupByHour, 0);
  EXPECT_EQ(hours.decrementPeriod(oct27utc + H), oct27utc);
  // Spring: local 02:00-03:00 does not exist; 01:xx CET and 03:xx CEST are adjacent hours.
  const Instant mar31utc = 1711843200;
  EXPECT_EQ(Fields(mar31utc + 30 * 60), "2024-03-31 01:30:00");
  EXPECT_EQ(Fields(mar31utc + H + 30 * 60), "2024-03-31 03:30:00");
  EXPECT_EQ(hours.decrementPeriod(groupByHour(mar31utc + H + 30 * 60)), mar31utc);

  // Days are 25 and 23 hours long around the changes; their keys stay local midnights.
  const PeriodFunc days(GroupByDay, 0);
  EXPECT_EQ(days.decrementPeriod(1730070000), 1729980000);  // Oct 28 -> Oct 27
  EXPECT_EQ(1730070000 - 1729980000, 25 * H);
  EXPECT_EQ(days.decrementPeriod(1711922400), 1711839600);  // Apr 1 -> Mar 31
  EXPECT_EQ(1711922400 - 1711839600, 23 * H);
  EXPECT_EQ(days(1730070000 - 1), 1729980000);
  // A first hour of day of 2 on the spring day: 01:30 CET belongs to Mar 30, 03:30 to Mar 31.
  EXPECT_EQ(Fields(groupByDayUsingFHD(mar31utc + 30 * 60, 2)), "2024-03-30 00:00:00");
  EXPECT_EQ(Fields(groupByDayUsingFHD(mar31utc + H + 30 * 60, 2)), "2024-03-31 00:00:00");
}

// ---- remembered stretches of a period function ------------------------------------------

// The key as the calendar gives it for a single timestamp.
Instant CalendarKey(Instant t, GroupBy g, int fhd) {
  if (g == GroupByHour) return groupByHour(t);
  if (g == GroupByDay) return fhd > 0 ? groupByDayUsingFHD(t, fhd) : groupByDay(t);
  return fhd > 0 ? groupByMonthUsingFHD(t, fhd) : groupByMonth(t);
}

Instant WallOffset(Instant t) {
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  return timegm(&tm) - t;
}

// Every period function, fed timestamps newest first (as scans do), in steps back from the
// newest period (as blank periods are made) and in random order, keys each one as the
// calendar does, through every clock change of a year, in zones with half- and
// quarter-hour offsets, changes at midnight, a skipped day and leap seconds.
TEST(PeriodKeysTest, EveryTimestampGetsTheCalendarsKeyAcrossClockChanges) {
  struct Zone {
    const char* tz;
    Instant from;  // a year of changes: 2011 (Apia skipped its Dec 30), from mid-1985 for Kathmandu
  };
  const Zone zones[] = {{"UTC", 1293840000},
                        {"Europe/Berlin", 1293840000},
                        {"America/St_Johns", 1293840000},
                        {"Asia/Kathmandu", 489024000},
                        {"Australia/Lord_Howe", 1293840000},
                        {"America/Havana", 1293840000},
                        {"Pacific/Apia", 1293840000},
                        {"Africa/Casablanca", 1293840000},
                        {"right/Europe/Berlin", 1293840000}};
  for (const Zone& z : zones) {
    ScopedTZ tz(z.tz);
    SCOPED_TRACE(z.tz);
    const Instant from = z.from, to = from + 367 * 86400;
    std::vector<Instant> changes;
    for (Instant t = from; t < to; t += 1800)
      if (WallOffset(t) != WallOffset(t + 1800)) changes.push_back(t + 1800);
    // A leap second of the right/ zones: the wall clock reads second 60.
    for (Instant t = 1341100800; t < 1341100900; ++t) {
      std::time_t tt = t;
      std::tm tm{};
      localtime_r(&tt, &tm);
      if (tm.tm_sec == 60) changes.push_back(t);
    }
    if (std::string(z.tz) != "UTC") {
      EXPECT_FALSE(changes.empty());
    }

    std::vector<Instant> newestFirst;
    for (Instant t = to; t > from; t -= 10799) newestFirst.push_back(t);
    for (Instant c : changes) {
      for (Instant t = c + 30 * H; t > c - 30 * H; t -= 397) newestFirst.push_back(t);
      // Each second twice: once read from the calendar, once from what it taught.
      for (Instant t = c + 3; t > c - 4; --t) newestFirst.insert(newestFirst.end(), {t, t});
    }
    std::mt19937 rng(7);
    std::vector<Instant> shuffled = newestFirst;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    shuffled.resize(std::min<size_t>(shuffled.size(), 400));

    for (GroupBy g : {GroupByHour, GroupByDay, GroupByMonth}) {
      for (int fhd : {0, 1, 5, 23}) {
        SCOPED_TRACE(::testing::Message() << "group " << int(g) << " fhd " << fhd);
        const PeriodFunc f(g, fhd);
        int wrong = 0;
        for (const auto* seq : {&newestFirst, &shuffled})
          for (Instant t : *seq)
            if (f(t) != CalendarKey(t, g, fhd) && ++wrong <= 5)
              ADD_FAILURE() << "t " << t << " (" << Fields(t) << "): " << f(t) << " instead of "
                            << CalendarKey(t, g, fhd);
        // Stepping back period by period from the newest one.
        Instant k = f(to);
        for (int i = 0; i < 400 && k > from; ++i) {
          const Instant prev = f.decrementPeriod(k);
          ASSERT_EQ(prev, CalendarKey(k - 1, g, fhd)) << Fields(k);
          ASSERT_EQ(f(k), CalendarKey(k, g, fhd)) << Fields(k);
          k = prev;
        }
      }
    }
  }
}

TEST(TimeBoundsOfAggregationTest, UntilDateIsExclusiveAndShiftedByTheFirstHour) {
  for (const Zone& z : kZones) {
    ScopedTZ tz(z.tz);
    SCOPED_TRACE(z.tz);
    const Date may1{2024, 5, 1}, may3{2024, 5, 3}, may14{2024, 5, 14}, jul2{2024, 7, 2};
    struct Case {
      Date since, until;
      uint8_t groupBy;
      int fhd;
      TimeRange want;
    };
    for (const Case& c : std::vector<Case>{
             {may1, may3, GroupByDay, 0, {z.may1, z.may3 - 1}},
             {may1, may3, GroupByHour, 0, {z.may1, z.may3 - 1}},
             {may1, may3, GroupByDay, 6, {z.may1 + 6 * H, z.may3 + 6 * H - 1}},
             {may14, jul2, GroupByMonth, 0, {z.may1, z.jul1 - 1}},
             {may14, jul2, GroupByMonth, 23, {z.may1 + 23 * H, z.jul1 + 23 * H - 1}},
             {may1, may1, GroupByDay, 0, {z.may1, z.may1 - 1}},  // empty: ends before it starts
             {{2024, 13, 1}, {2024, 13, 1}, GroupByDay, 0, {z.jan1y25, z.jan1y25 - 1}},
             {{2024, 12, 32}, {2025, 1, 1}, GroupByDay, 0, {z.jan1y25, z.jan1y25 - 1}},
         }) {
      EXPECT_EQ(timeBoundsOfAggregation(c.since, c.until, c.groupBy, c.fhd), c.want)
          << c.since.Year << "-" << c.since.Month << "-" << c.since.Day << " group "
          << int(c.groupBy) << " fhd " << c.fhd;
    }
    // An unknown grouping yields a range that ends before it starts, whatever the dates.
    for (uint8_t g : {0, 4, 255}) {
      for (int fhd : {0, 5}) {
        TimeRange r = timeBoundsOfAggregation(may1, jul2, g, fhd);
        EXPECT_GT(r.Since, r.Until) << int(g);
      }
    }
  }
  ScopedTZ tz("Europe/Berlin");
  TimeRange oct27 = timeBoundsOfAggregation({2024, 10, 27}, {2024, 10, 28}, GroupByDay, 0);
  EXPECT_EQ(oct27.Until - oct27.Since + 1, 25 * H);
}

}  // namespace
}  // namespace zolt::timeutil
