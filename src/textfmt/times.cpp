/*
 * Converts between typed times and 32-bit Unix seconds. Parsing eats one view from the front, each
 * helper dropping what it matched, so anything left at the end is an error. Times in UTC or with
 * an offset are computed by day arithmetic and local ones by mktime, and both end in the same
 * range check. For output, FormatTime lets the C library break a time down, while TimeFormatter
 * does its own arithmetic and asks the library only for zone offsets, which it keeps between
 * calls; the two must produce the same texts.
 */
#include "textfmt/times.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <optional>

namespace zolt::textfmt {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day comes last and month lengths follow one formula;
  // January and February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which lies in era -1 as
  // year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count at 1970-01-01: that date gives 4
  // * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads exactly n digits at the front of s and drops them; none when they are not there.
std::optional<int> Digits(std::string_view& s, size_t n) {
  // On failure s stays as it was, since digits are dropped only once all n are read. Signs and
  // spaces are refused.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// Drops c only when it is there, so callers can try several characters in turn or ignore the
// result for an optional one.
bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads "YYYY-MM-DD" from the front of s.
bin::Result<Fields> DateFields(std::string_view& s, std::string_view whole) {
  Fields f;
  auto y = Digits(s, 4);
  // Each step runs only if the one before it matched, so a value in d means that y and m hold one
  // too.
  bool ok = y.has_value() && Take(s, '-');
  auto m = ok ? Digits(s, 2) : std::nullopt;
  ok = m.has_value() && Take(s, '-');
  auto d = ok ? Digits(s, 2) : std::nullopt;
  if (!d)
    return bin::Fail(
        fmt::format("bad time \"{}\": want Unix seconds or YYYY-MM-DD[THH:MM[:SS]]", whole));
  f.year = *y;
  f.month = *m;
  f.day = *d;
  // The month is checked first because DaysInMonth indexes its table with it.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.month))
    return bin::Fail(fmt::format("bad date \"{}\": no such day", whole));
  return f;
}

bin::Result<uint32_t> InRange(int64_t seconds, std::string_view whole) {
  if (seconds < 0 || seconds > int64_t{UINT32_MAX})
    return bin::Fail(fmt::format("time \"{}\" is outside 1970-01-01 to 2106-02-07 UTC", whole));
  return static_cast<uint32_t>(seconds);
}

}  // namespace

bin::Result<uint32_t> ParseTime(std::string_view text, Zone zone) {
  if (text.empty()) return bin::Fail("empty time");
  // Digits alone are always seconds, so "20240301" is not read as a date.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t v = 0;
    for (char c : text) {
      v = v * 10 + (c - '0');
      // Stopping at the first value past the limit keeps v from overflowing however long the text
      // is; InRange then refuses it.
      if (v > int64_t{UINT32_MAX}) break;
    }
    return InRange(v, text);
  }

  std::string_view s = text;
  auto date = DateFields(s, text);
  if (!date) return std::unexpected(date.error());
  Fields f = *date;
  const auto badTime = [&] {
    return bin::Fail(fmt::format("bad time \"{}\": want HH:MM or HH:MM:SS after the date", text));
  };
  // Unset means that the text names no offset and zone decides; 0 means an explicit UTC.
  std::optional<int> offsetSeconds;
  if (!s.empty()) {
    if (!Take(s, 'T') && !Take(s, 't') && !Take(s, ' ')) return badTime();
    auto h = Digits(s, 2);
    auto mi = h && Take(s, ':') ? Digits(s, 2) : std::nullopt;
    if (!mi) return badTime();
    f.hour = *h;
    f.minute = *mi;
    if (Take(s, ':')) {
      auto sec = Digits(s, 2);
      if (!sec) return badTime();
      f.second = *sec;
      // A fraction of the second (as browsers write times) is dropped.
      if (Take(s, '.')) {
        size_t digits = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
        if (digits == 0 || digits > 9) return badTime();
        s.remove_prefix(digits);
      }
    }
    if (f.hour > 23 || f.minute > 59 || f.second > 59)
      return bin::Fail(fmt::format("bad time \"{}\": no such time of day", text));
    if (Take(s, 'Z') || Take(s, 'z')) {
      offsetSeconds = 0;
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      const int sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
      auto oh = Digits(s, 2);
      // Minutes may be missing, and the colon before them too: "+01" and "+01:00" give 3600,
      // "-0530" gives -19800.
      std::optional<int> om = 0;
      if (oh && !s.empty()) {
        Take(s, ':');
        om = Digits(s, 2);
      }
      if (!oh || !om || *oh > 23 || *om > 59)
        return bin::Fail(fmt::format("bad time \"{}\": want an offset like +01:00", text));
      offsetSeconds = sign * (*oh * 3600 + *om * 60);
    }
  }
  if (!s.empty()) return bin::Fail(fmt::format("bad time \"{}\": unexpected \"{}\"", text, s));

  // An explicit offset overrides zone. It is subtracted before the range check:
  // "2024-03-01T12:30:05+01:00" is 19783 * 86400 + 45005 - 3600 = 1709292605.
  if (offsetSeconds || zone == Zone::UTC) {
    const int64_t seconds = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                            f.minute * 60 + f.second - offsetSeconds.value_or(0);
    return InRange(seconds, text);
  }
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // Negative lets mktime find out whether summer time applies; the 0 from the initializer would
  // claim standard time all year.
  tm.tm_isdst = -1;
  // mktime's -1 for a failure lies outside the range as well.
  return InRange(std::mktime(&tm), text);
}

bin::Result<proto::TimeBound> ParseDate(std::string_view text) {
  std::string_view s = text;
  auto f = DateFields(s, text);
  // Unlike ParseTime it takes nothing after the date and sets no 32-bit limit, so any existing day
  // of years 0000 to 9999 passes.
  if (!f || !s.empty()) return bin::Fail(fmt::format("bad date \"{}\": want YYYY-MM-DD", text));
  return proto::TimeBound{f->year, f->month, f->day};
}

namespace {

std::tm Broken(uint32_t timestamp, Zone zone) {
  const std::time_t t = timestamp;
  std::tm tm{};
  if (zone == Zone::UTC)
    ::gmtime_r(&t, &tm);
  else
    ::localtime_r(&t, &tm);
  return tm;
}

std::string Strftime(const char* format, const std::tm& tm) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatTime(uint32_t timestamp, Zone zone, TimeStyle style) {
  if (style == TimeStyle::Unix) return fmt::format("{}", timestamp);
  const std::tm tm = Broken(timestamp, zone);
  if (style == TimeStyle::Plain) return Strftime("%Y-%m-%d %H:%M:%S", tm);
  std::string s = Strftime("%Y-%m-%dT%H:%M:%S", tm);
  if (zone == Zone::UTC) return s + "Z";
  const long off = tm.tm_gmtoff;
  // The sign is written separately, as division would leave it on both parts: -19800 gives
  // "-05:30".
  const long a = off < 0 ? -off : off;
  return s + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

namespace {

// The civil date of a day count from 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to March 1 of year 0, matching DaysFromCivil. Day 19783 becomes 739251: era 5, day
  // 8766 of the era, year 24 of it, day 0 of that year, so 2024-03-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so that a leap day stays the last day of its
  // March-based year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

long TimeFormatter::offsetAt(uint32_t timestamp) const {
  return zone == Zone::UTC ? 0 : Broken(timestamp, zone).tm_gmtoff;
}

namespace {

// Writes v as exactly n digits at p and returns the end.
char* Digits(char* p, int64_t v, int n) {
  // Fills from the right with leading zeros; v must not be negative, and digits beyond n are lost.
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + n;
}

}  // namespace

void TimeFormatter::Append(std::string& out, uint32_t timestamp) {
  if (style == TimeStyle::Unix) {
    const fmt::format_int text(timestamp);
    out.append(text.data(), text.size());
    return;
  }
  const int64_t b = timestamp / 900;
  // block starts at -1, which no timestamp gives, so the first call always looks the offset up.
  if (b != block) {
    block = b;
    const uint32_t first = static_cast<uint32_t>(b * 900);
    offset = offsetAt(first);
    // Compares the quarter's first and last second; if they differ, each time in it gets its own
    // lookup. The minimum keeps the last quarter from wrapping: it starts at 4294966500 and has
    // only 795 seconds after that.
    uniform = offsetAt(first + std::min<uint32_t>(899, UINT32_MAX - first)) == offset;
  }
  const long off = uniform ? offset : offsetAt(timestamp);
  const int64_t local = int64_t{timestamp} + off;
  // Rounds down, as a zone west of UTC puts early times before 1970: timestamp 0 at -18000 gives
  // day -1 and second 68400, which is 1969-12-31 19:00.
  const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const int64_t secs = local - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // "YYYY-MM-DDTHH:MM:SS+HH:MM": years of 32-bit times have four digits.
  char text[32];
  // The longest text, ISO with an offset, takes 25 of the 32 bytes.
  char* p = Digits(text, y, 4);
  *p++ = '-';
  p = Digits(p, m, 2);
  *p++ = '-';
  p = Digits(p, d, 2);
  *p++ = style == TimeStyle::Plain ? ' ' : 'T';
  p = Digits(p, secs / 3600, 2);
  *p++ = ':';
  p = Digits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = Digits(p, secs % 60, 2);
  if (style == TimeStyle::ISO && zone == Zone::UTC) {
    *p++ = 'Z';
  } else if (style == TimeStyle::ISO) {
    const long a = off < 0 ? -off : off;
    *p++ = off < 0 ? '-' : '+';
    p = Digits(p, a / 3600, 2);
    *p++ = ':';
    p = Digits(p, a / 60 % 60, 2);
  }
  out.append(text, static_cast<size_t>(p - text));
}

std::string FormatPeriod(uint32_t key, GroupBy groupBy, Zone zone, TimeStyle style) {
  if (style != TimeStyle::Plain) return FormatTime(key, zone, style);
  const std::tm tm = Broken(key, zone);
  // Tested in the zone shown: a day cut at UTC midnight starts at 01:00 in a zone one hour east,
  // so it is no day start there and keeps its full time.
  const bool hourStart = tm.tm_min == 0 && tm.tm_sec == 0;
  const bool dayStart = hourStart && tm.tm_hour == 0;
  switch (groupBy) {
    case GroupByMonth:
      if (dayStart && tm.tm_mday == 1) return Strftime("%Y-%m", tm);
      break;
    case GroupByDay:
      if (dayStart) return Strftime("%Y-%m-%d", tm);
      break;
    case GroupByHour:
      if (hourStart) return Strftime("%Y-%m-%d %H:%M", tm);
      break;
  }
  return Strftime("%Y-%m-%d %H:%M:%S", tm);
}

}  // namespace zolt::textfmt
