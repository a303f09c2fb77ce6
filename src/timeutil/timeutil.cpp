#include "timeutil/timeutil.h"

#include <chrono>
#include <ctime>

namespace zolt::timeutil {

namespace {

std::tm localTime(Instant t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

struct Date {
  int year;
  int month;  // 1..12
  int day;
};

Date dateOf(const std::tm& tm) {
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

Date dayBefore(Date d) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{year{d.year} / month{static_cast<unsigned>(d.month)} /
                                    day{static_cast<unsigned>(d.day)}} -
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
  return LocalMidnight(d.year, d.month, d.day);
}

Instant groupByMonth(Instant timestamp) {
  const Date d = dateOf(localTime(timestamp));
  return LocalMidnight(d.year, d.month, 1);
}

Instant groupByDayUsingFHD(Instant timestamp, int firstHourOfDay) {
  const Date d = shiftedDate(timestamp, firstHourOfDay);
  return LocalMidnight(d.year, d.month, d.day);
}

Instant groupByMonthUsingFHD(Instant timestamp, int firstHourOfDay) {
  const Date d = shiftedDate(timestamp, firstHourOfDay);
  return LocalMidnight(d.year, d.month, 1);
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
  if (groupBy == GroupByHour) return groupByHour(timestamp);
  if (groupBy != GroupByDay && groupBy != GroupByMonth) return timestamp;
  const std::tm tm = localTime(timestamp);
  Date d = dateOf(tm);
  if (tm.tm_hour < firstHourOfDay) d = dayBefore(d);
  return midnight(d.year, d.month, groupBy == GroupByMonth ? 1 : d.day);
}

Instant PeriodFunc::decrementPeriod(Instant key) const {
  return (*this)(key - 1);
}

TimeRange timeBoundsOfAggregation(const proto::TimeBound& since, const proto::TimeBound& until,
                                  uint8_t groupBy, int firstHourOfDay) {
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
