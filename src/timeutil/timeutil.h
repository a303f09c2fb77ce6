#pragma once
// Local-time calendar helpers of the period queries: the first second of a timestamp's hour,
// day or month, the period functions that key a measure by the period it falls in (optionally
// with days that start at a given hour), the step back to the previous period, and the
// translation of a period request's dates into the inclusive range a scan covers. All times
// are Unix seconds read in the process's local zone (TZ); any task may call these.

#include <cstdint>
#include <string_view>

#include "zolt/zolt.h"

namespace zolt::timeutil {

// Unix seconds. Wider than a stored timestamp so that calendar arithmetic cannot wrap.
using Instant = int64_t;

// A calendar date: a period request's since or until day, or the local date of a timestamp.
// The fields are not range-checked; a month of 1..12 and a day of 1..31 name a real date.
struct Date {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  bool operator==(const Date&) const = default;
};

// Returns local midnight starting the date year-month-day; out-of-range months and days
// carry over as calendar arithmetic does (month 13 is January of the next year).
Instant LocalMidnight(int year, int month, int day);

// Returns, for period "h", the start of since's local hour; for "d", the local midnight of its
// date; for "m", the local midnight of the first day of its month. Any other text, longer
// ones included, returns since unchanged.
Instant FirstSecondInPeriod(Instant since, std::string_view period);

// Period functions: each returns the key of the period a timestamp falls in.
Instant groupByHour(Instant timestamp);
Instant groupByDay(Instant timestamp);
Instant groupByMonth(Instant timestamp);
// As groupByDay and groupByMonth with days that begin at firstHourOfDay: a time before that
// hour belongs to the previous calendar day. The key stays the midnight of the day (or of
// the first day of the month) concerned.
Instant groupByDayUsingFHD(Instant timestamp, int firstHourOfDay);
Instant groupByMonthUsingFHD(Instant timestamp, int firstHourOfDay);

// The period function a period writer chooses at creation: hours ignore the first hour of
// day; days and months use it when it is above 0. It belongs to one task at a time, like the
// writer that holds it: it remembers a stretch of time around the last timestamp it read the
// calendar for in which the local clock runs without a change of its UTC offset, and keys
// timestamps inside it by arithmetic. The stretch is checked at its ends, so it takes the
// offset to change at most once within three days (zones change it a week apart or more).
class PeriodFunc {
 public:
  PeriodFunc(GroupBy groupBy, int firstHourOfDay);

  // Returns the key of the period that timestamp falls in.
  Instant operator()(Instant timestamp) const;

  // Returns the key of the period just before the one keyed `key`: one hour, one calendar
  // day or one calendar month earlier. It is the key of the second before that period, so a
  // step back can never skip, repeat or invent a period, whatever the local clock did.
  Instant decrementPeriod(Instant key) const;

 private:
  Instant midnight(int year, int month, int day) const;
  // The key of timestamp, read from the calendar; learns the stretch around it.
  Instant keyFromCalendar(Instant timestamp) const;
  // The key of timestamp inside the steady stretch, whose local wall-clock second (seconds
  // since 1970-01-01 00:00 local) is `wall`; remembers the wall-clock span of its period.
  Instant keyOfWall(Instant timestamp, Instant wall) const;

  const GroupBy groupBy;
  const int firstHourOfDay;
  mutable int memoYear = 0;
  mutable int memoMonth = 0;
  mutable int memoDay = 0;  // 0: nothing remembered
  mutable Instant memoMidnight = 0;
  // The wall-clock seconds [wallPeriodStart, wallPeriodStart + wallPeriodLength) of the
  // last period keyed inside a steady stretch, and its key (days and months).
  mutable Instant wallPeriodStart = 0;
  mutable Instant wallPeriodLength = 0;
  mutable Instant wallPeriodKey = 0;
  // Timestamps in [steadyFrom, steadyUntil] read the local clock as timestamp + steadyOffset.
  mutable Instant steadyFrom = 1;
  mutable Instant steadyUntil = 0;
  mutable Instant steadyOffset = 0;
};

// The inclusive scan range of a period request.
struct TimeRange {
  Instant Since = 0;
  Instant Until = 0;
  bool operator==(const TimeRange&) const = default;
};

// Returns the range from the local midnight of the since date (of its month's first day for
// month grouping) to one second before that of the until date, both shifted by
// firstHourOfDay hours when it is above 0. An unknown grouping gives Since 0 and Until one
// second before it (shifted alike), a range that ends before it starts.
TimeRange timeBoundsOfAggregation(const Date& since, const Date& until, uint8_t groupBy,
                                  int firstHourOfDay);

}  // namespace zolt::timeutil
