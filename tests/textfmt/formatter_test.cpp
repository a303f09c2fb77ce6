#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "textfmt/numbers.h"
#include "textfmt/times.h"

namespace zolt::textfmt {
namespace {

// Sets TZ for the test's process; the zone before comes back at the end.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved)
      ::setenv("TZ", saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved;
};

// The formatter's texts are FormatTime's, across offset changes on and off the quarter hour
// and in zones whose offsets are not whole hours.
TEST(TimeFormatter, ShowsWhatFormatTimeShows) {
  struct Case {
    const char* zone;
    uint32_t from;  // a stretch around an offset change
  };
  const Case cases[] = {
      {"Europe/Berlin", 1711846800 - 86400},        // 2024-03-31, summer time begins
      {"Europe/Berlin", 1729990800 - 86400},        // 2024-10-27, summer time ends
      {"America/St_Johns", 1699164000 - 86400},     // -03:30 / -02:30
      {"Australia/Lord_Howe", 1712415600 - 86400},  // a half-hour change
      {"Africa/Monrovia", 63593070 - 86400},        // 1972-01-07: -00:44:30 to UTC, off the quarter
      {"Asia/Kathmandu", 504901800 - 86400},        // 1986: +05:30 to +05:45
      {"UTC", 0},
  };
  for (const Case& tc : cases) {
    ZoneScope z(tc.zone);
    for (Zone zone : {Zone::Local, Zone::UTC}) {
      for (TimeStyle style : {TimeStyle::ISO, TimeStyle::Plain, TimeStyle::Unix}) {
        TimeFormatter f(zone, style);
        // Two days in steps that are not a divisor of a quarter hour, then back again.
        for (uint32_t t = tc.from; t < tc.from + 2 * 86400; t += 97) {
          std::string got;
          f.Append(got, t);
          ASSERT_EQ(got, FormatTime(t, zone, style)) << tc.zone << " at " << t;
        }
        for (uint32_t t : {tc.from + 86400, tc.from, UINT32_MAX, 0u}) {
          std::string got = "x";
          f.Append(got, t);
          ASSERT_EQ(got, "x" + FormatTime(t, zone, style)) << tc.zone << " at " << t;
        }
      }
    }
  }
}

TEST(ParseTime, DropsAFractionOfTheSecond) {
  for (const char* t : {"2024-03-01T12:30:05.250Z", "2024-03-01T12:30:05.999999999Z",
                        "2024-03-01T13:30:05.1+01:00"}) {
    auto v = ParseTime(t, Zone::Local);
    ASSERT_TRUE(v) << t << ": " << v.error().Text();
    EXPECT_EQ(*v, 1709296205u) << t;
  }
  for (const char* t :
       {"2024-03-01T12:30:05.Z", "2024-03-01T12:30:05.1234567890Z", "2024-03-01T12:30.5Z"})
    EXPECT_FALSE(ParseTime(t, Zone::Local)) << t;
}

TEST(Numbers, FixedAndFreeTextsAndNonFiniteValues) {
  struct Case {
    double v;
    int digits;
    const char* fixed;
    const char* free;
  };
  const Case cases[] = {
      {1.5, 2, "1.50", "1.5"},
      {-0.125, 1, "-0.1", "-0.125"},
      {1e20, 0, "100000000000000000000", "1e+20"},
      {2, -1, "2", "2"},
  };
  for (const Case& tc : cases) {
    std::string fixed, free;
    EXPECT_TRUE(AppendFixed(fixed, tc.v, tc.digits));
    EXPECT_TRUE(AppendFree(free, tc.v));
    EXPECT_EQ(fixed, tc.fixed);
    EXPECT_EQ(free, tc.free);
  }
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::string s = "kept";
    EXPECT_FALSE(AppendFixed(s, bad, 2));
    EXPECT_FALSE(AppendFree(s, bad));
    EXPECT_EQ(s, "kept");
  }
}

TEST(Numbers, JSONAndCSVQuoting) {
  EXPECT_EQ(JSONString("a\"b\\c\n\t\r\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\r\\u0001\x7f\"");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& tc :
       {Case{"plain", "plain"}, Case{"a,b", "\"a,b\""}, Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
        Case{"two\nlines", "\"two\nlines\""}}) {
    std::string s;
    AppendCSVField(s, tc.in);
    EXPECT_EQ(s, tc.out);
  }
}

}  // namespace
}  // namespace zolt::textfmt
