#include "timeutil/timeutil.h"

#include <chrono>
#include <climits>
#include <ctime>

namespace zolt::timeutil {

namespace {

std::tm localTime(Instant t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

Date dateOf(const std::tm& tm) {
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

Date dayBefore(Date d) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{year{d.Year} / month{static_cast<unsigned>(d.Month)} /
                                    day{static_cast<unsigned>(d.Day)}} -
                           days{1}};
  return Date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// The local date a period with days starting at firstHourOfDay assigns t to.
Date shiftedDate(Instant t, int firstHourOfDay) {
  const std::tm tm = localTime(t);
  const Date d = dateOf(tm);
  return tm.tm_hour < firstHourOfDay ? dayBefore(d) : d;
}

constexpr Instant hourSeconds = 3600;
constexpr Instant daySeconds = 86400;
constexpr Instant noOffset = INT64_MIN;
constexpr Instant stretchBelow = 3 * daySeconds;

Instant floorDiv(Instant a, Instant b) {
  const Instant q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Instant floorMod(Instant a, Instant b) {
  return a - floorDiv(a, b) * b;
}

// The local wall clock minus the timestamp, for a timestamp and its local fields; noOffset
// for a leap second (second 60), whose wall-clock second is the next minute's first.
Instant offsetOf(const std::tm& tm, Instant t) {
  if (tm.tm_sec > 59) return noOffset;
  using namespace std::chrono;
  const sys_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  const Instant wall = Instant{day.time_since_epoch().count()} * daySeconds +
                       tm.tm_hour * hourSeconds + tm.tm_min * 60 + tm.tm_sec;
  return wall - t;
}

Instant offsetAt(Instant t) {
  return offsetOf(localTime(t), t);
}

}  // namespace

Instant LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return static_cast<Instant>(std::mktime(&tm));
}

Instant groupByHour(Instant timestamp) {
  // Counting back from the instant itself keeps a repeated local hour apart from its twin.
  const std::tm tm = localTime(timestamp);
  return timestamp - (tm.tm_min * 60 + tm.tm_sec);
}

Instant groupByDay(Instant timestamp) {
  const Date d = dateOf(localTime(timestamp));
  return LocalMidnight(d.Year, d.Month, d.Day);
}

Instant groupByMonth(Instant timestamp) {
  const Date d = dateOf(localTime(timestamp));
  return LocalMidnight(d.Year, d.Month, 1);
}

Instant groupByDayUsingFHD(Instant timestamp, int firstHourOfDay) {
  const Date d = shiftedDate(timestamp, firstHourOfDay);
  return LocalMidnight(d.Year, d.Month, d.Day);
}

Instant groupByMonthUsingFHD(Instant timestamp, int firstHourOfDay) {
  const Date d = shiftedDate(timestamp, firstHourOfDay);
  return LocalMidnight(d.Year, d.Month, 1);
}

Instant FirstSecondInPeriod(Instant since, std::string_view period) {
  if (period == "h") return groupByHour(since);
  if (period == "d") return groupByDay(since);
  if (period == "m") return groupByMonth(since);
  return since;
}

PeriodFunc::PeriodFunc(GroupBy groupBy, int firstHourOfDay)
    : groupBy(groupBy), firstHourOfDay(firstHourOfDay) {}

Instant PeriodFunc::midnight(int year, int month, int day) const {
  if (day != memoDay || month != memoMonth || year != memoYear) {
    memoMidnight = LocalMidnight(year, month, day);
    memoYear = year;
    memoMonth = month;
    memoDay = day;
  }
  return memoMidnight;
}

Instant PeriodFunc::operator()(Instant timestamp) const {
  if (groupBy != GroupByHour && groupBy != GroupByDay && groupBy != GroupByMonth) return timestamp;
  if (timestamp >= steadyFrom && timestamp <= steadyUntil) [[likely]] {
    const Instant wall = timestamp + steadyOffset;
    const Instant into = wall - wallPeriodStart;
    if (into >= 0 && into < wallPeriodLength) [[likely]]
      return groupBy == GroupByHour ? timestamp - into : wallPeriodKey;
    return keyOfWall(timestamp, wall);
  }
  return keyFromCalendar(timestamp);
}

Instant PeriodFunc::keyOfWall(Instant timestamp, Instant wall) const {
  if (groupBy == GroupByHour) {
    const Instant into = floorMod(wall, hourSeconds);
    wallPeriodStart = wall - into;
    wallPeriodLength = hourSeconds;
    return timestamp - into;
  }
  const Instant shift = Instant{firstHourOfDay} * hourSeconds;
  const int64_t day = floorDiv(wall - shift, daySeconds);
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day}}};
  const int y = static_cast<int>(ymd.year());
  const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  wallPeriodKey = midnight(y, m, groupBy == GroupByMonth ? 1 : d);
  wallPeriodStart = day * daySeconds + shift;
  wallPeriodLength = daySeconds;
  return wallPeriodKey;
}

Instant PeriodFunc::keyFromCalendar(Instant timestamp) const {
  const std::tm tm = localTime(timestamp);
  Instant key = 0;
  if (groupBy == GroupByHour) {
    // Counting back from the instant itself keeps a repeated local hour apart from its twin.
    key = timestamp - (tm.tm_min * 60 + tm.tm_sec);
  } else {
    Date d = dateOf(tm);
    if (tm.tm_hour < firstHourOfDay) d = dayBefore(d);
    key = midnight(d.Year, d.Month, groupBy == GroupByMonth ? 1 : d.Day);
  }

  // The stretch around timestamp where the clock keeps its offset: three days below it
  // (scans go newest first) and an hour above. A lower end that reads another offset is
  // moved up to the first second that reads this one, an upper end to timestamp; a leap
  // second ends a stretch, since its wall-clock second counts into the next minute.
  const Instant offset = offsetOf(tm, timestamp);
  if (offset == noOffset) {
    steadyFrom = 1;
    steadyUntil = 0;
    return key;
  }
  Instant from = timestamp - stretchBelow;
  if (offsetAt(from) != offset) {
    // offsetAt(x) == offset holds from the change on up to timestamp.
    Instant lo = from;  // reads another offset
    Instant hi = timestamp;
    while (hi - lo > 1) {
      const Instant mid = lo + (hi - lo) / 2;
      if (offsetAt(mid) == offset)
        hi = mid;
      else
        lo = mid;
    }
    from = hi;
  }
  Instant until = timestamp + hourSeconds;
  if (offsetAt(until) != offset) until = timestamp;
  steadyFrom = from;
  steadyUntil = until;
  steadyOffset = offset;
  return key;
}

Instant PeriodFunc::decrementPeriod(Instant key) const {
  return (*this)(key - 1);
}

TimeRange timeBoundsOfAggregation(const Date& since, const Date& until, uint8_t groupBy,
                                  int firstHourOfDay) {
  Instant s = 0;
  Instant u = 0;
  switch (groupBy) {
    case GroupByHour:
    case GroupByDay:
      s = LocalMidnight(since.Year, since.Month, since.Day);
      u = LocalMidnight(until.Year, until.Month, until.Day);
      break;
    case GroupByMonth:
      s = LocalMidnight(since.Year, since.Month, 1);
      u = LocalMidnight(until.Year, until.Month, 1);
      break;
    default:
      break;
  }
  if (firstHourOfDay <= 0) return TimeRange{s, u - 1};
  const Instant shift = Instant{firstHourOfDay} * 3600;
  return TimeRange{s + shift, u + shift - 1};
}

}  // namespace zolt::timeutil
