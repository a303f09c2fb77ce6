// Times typed on the command line and shown by it, in UTC and in a zone with summer time.

#include "cli/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zolt::cli {
namespace {

// Central European time with its summer-time rule, written out so that no zone files are
// needed: UTC+1, and UTC+2 from the last Sunday of March 02:00 to that of October 03:00.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets the process's zone for one test and puts the old one back.
class CentralEuropeanTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old = tz;
    ::setenv("TZ", kCET, 1);
    ::tzset();
  }
  void TearDown() override {
    if (old)
      ::setenv("TZ", old->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> old;
};

TEST(ParseTime, AcceptedForms) {
  const struct {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"0", 0},
      {"1709292605", 1709292605},
      {"4294967295", 4294967295u},
      {"0001709292605", 1709292605},
      {"1970-01-01", 0},
      {"2024-03-01", 1709251200},
      {"2024-02-29", 1709164800},
      {"2024-03-01T12:30", 1709296200},
      {"2024-03-01t12:30", 1709296200},
      {"2024-03-01 12:30:05", 1709296205},
      {"2024-03-01T12:30:05Z", 1709296205},
      {"2024-03-01T13:30:05+01:00", 1709296205},
      {"2024-03-01T13:30:05+0100", 1709296205},
      {"2024-03-01T13:30:05+01", 1709296205},
      {"2024-03-01T07:00:05-05:30", 1709296205},
      {"2106-02-07T06:28:15Z", 4294967295u},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text, Zone::UTC);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(ParseTime, RefusedForms) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty time"},
      {"4294967296", "time \"4294967296\" is outside 1970-01-01 to 2106-02-07 UTC"},
      {"99999999999999999999999", "is outside"},
      {"2106-02-07T06:28:16Z", "is outside"},
      {"1969-12-31T23:59:59Z", "is outside"},
      {"1970-01-01T00:30+01:00", "is outside"},
      {"-5", "bad time \"-5\": want Unix seconds or YYYY-MM-DD[THH:MM[:SS]]"},
      {"12.5", "want Unix seconds"},
      {"2024-3-01", "want Unix seconds"},
      {"2024/03/01", "want Unix seconds"},
      {"2024-02-30", "bad date \"2024-02-30\": no such day"},
      {"2023-02-29", "no such day"},
      {"2024-13-01", "no such day"},
      {"2024-00-10", "no such day"},
      {"2024-03-00", "no such day"},
      {"2024-03-01T24:00", "bad time \"2024-03-01T24:00\": no such time of day"},
      {"2024-03-01T12:60", "no such time of day"},
      {"2024-03-01T12:30:60", "no such time of day"},
      {"2024-03-01T12", "want HH:MM or HH:MM:SS after the date"},
      {"2024-03-01T1:30", "want HH:MM or HH:MM:SS"},
      {"2024-03-01X12:30", "want HH:MM or HH:MM:SS"},
      {"2024-03-01T12:30+25:00", "want an offset like +01:00"},
      {"2024-03-01T12:30+01:7", "want an offset like +01:00"},
      {"2024-03-01T12:30:05 Z", "unexpected \" Z\""},
      {"2024-03-01T12:30Zjunk", "unexpected \"junk\""},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text, Zone::UTC);
    ASSERT_FALSE(t.has_value()) << c.text << " gave " << *t;
    EXPECT_NE(t.error().Text().find(c.error), std::string::npos)
        << c.text << ": " << t.error().Text();
  }
}

TEST(ParseDate, WholeDatesOnly) {
  EXPECT_EQ(ParseDate("2024-02-29").value(), (proto::TimeBound{2024, 2, 29}));
  EXPECT_EQ(ParseDate("1999-12-31").value(), (proto::TimeBound{1999, 12, 31}));
  for (const char* bad : {"2023-02-29", "2024-03-01T00:00", "20240301", "2024-03", "", "x"}) {
    auto d = ParseDate(bad);
    EXPECT_FALSE(d.has_value()) << bad;
  }
  EXPECT_EQ(ParseDate("2024-03-01T00:00").error().Text(),
            "bad date \"2024-03-01T00:00\": want YYYY-MM-DD");
}

TEST_F(CentralEuropeanTime, TimesWithoutOffsetAreReadInTheZone) {
  const struct {
    const char* text;
    Zone zone;
    uint32_t want;
  } cases[] = {
      {"2024-01-15 12:00", Zone::Local, 1705316400},        // winter: 11:00 UTC
      {"2024-07-01T12:00", Zone::Local, 1719828000},        // summer: 10:00 UTC
      {"2024-07-01", Zone::Local, 1719784800},              // local midnight, 22:00 UTC before
      {"2024-07-01T12:00", Zone::UTC, 1719835200},          // --utc reads it in UTC
      {"2024-07-01T12:00+02:00", Zone::Local, 1719828000},  // an offset wins over the zone
      {"2024-07-01T12:00Z", Zone::Local, 1719835200},
      {"1719828000", Zone::Local, 1719828000},  // seconds have no zone
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text, c.zone);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Local midnight of the first day is before the first second in UTC.
  EXPECT_FALSE(ParseTime("1970-01-01", Zone::Local).has_value());
}

TEST_F(CentralEuropeanTime, FormsOfOneTime) {
  const uint32_t summer = 1719828000;  // 2024-07-01 10:00:00 UTC
  const uint32_t winter = 1705316405;  // 2024-01-15 11:00:05 UTC
  EXPECT_EQ(FormatTime(summer, Zone::Local, TimeStyle::Plain), "2024-07-01 12:00:00");
  EXPECT_EQ(FormatTime(summer, Zone::Local, TimeStyle::ISO), "2024-07-01T12:00:00+02:00");
  EXPECT_EQ(FormatTime(winter, Zone::Local, TimeStyle::ISO), "2024-01-15T12:00:05+01:00");
  EXPECT_EQ(FormatTime(summer, Zone::UTC, TimeStyle::Plain), "2024-07-01 10:00:00");
  EXPECT_EQ(FormatTime(summer, Zone::UTC, TimeStyle::ISO), "2024-07-01T10:00:00Z");
  EXPECT_EQ(FormatTime(summer, Zone::Local, TimeStyle::Unix), "1719828000");
  EXPECT_EQ(FormatTime(0, Zone::UTC, TimeStyle::ISO), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(4294967295u, Zone::UTC, TimeStyle::Plain), "2106-02-07 06:28:15");
}

// What is shown can be read back as the same second, in either zone; in the local zone the
// ISO form keeps the two 02:15 of the autumn change apart where the plain form cannot.
TEST_F(CentralEuropeanTime, ShownTimesReadBackAsTheSameSecond) {
  const uint32_t autumnChange = 1729990800;  // 2024-10-27 01:00 UTC, 03:00 CEST -> 02:00 CET
  for (int64_t d = -7200; d <= 7200; d += 450) {
    const uint32_t ts = static_cast<uint32_t>(autumnChange + d);
    for (Zone z : {Zone::Local, Zone::UTC}) {
      auto iso = ParseTime(FormatTime(ts, z, TimeStyle::ISO), z);
      ASSERT_TRUE(iso.has_value()) << ts;
      EXPECT_EQ(*iso, ts) << FormatTime(ts, z, TimeStyle::ISO);
      EXPECT_EQ(ParseTime(FormatTime(ts, z, TimeStyle::Unix), z).value(), ts);
    }
    EXPECT_EQ(ParseTime(FormatTime(ts, Zone::UTC, TimeStyle::Plain), Zone::UTC).value(), ts);
  }
  EXPECT_EQ(FormatTime(autumnChange - 2700, Zone::Local, TimeStyle::ISO),
            "2024-10-27T02:15:00+02:00");
  EXPECT_EQ(FormatTime(autumnChange + 900, Zone::Local, TimeStyle::ISO),
            "2024-10-27T02:15:00+01:00");
}

TEST_F(CentralEuropeanTime, PeriodKeysAreShortenedOnlyOnTheirBoundary) {
  const uint32_t march = 1709247600;  // 2024-03-01 00:00 local (23:00 UTC the day before)
  const struct {
    uint32_t key;
    GroupBy groupBy;
    Zone zone;
    TimeStyle style;
    const char* want;
  } cases[] = {
      {march, GroupByMonth, Zone::Local, TimeStyle::Plain, "2024-03"},
      {march, GroupByDay, Zone::Local, TimeStyle::Plain, "2024-03-01"},
      {march, GroupByHour, Zone::Local, TimeStyle::Plain, "2024-03-01 00:00"},
      {march + 86400, GroupByMonth, Zone::Local, TimeStyle::Plain, "2024-03-02 00:00:00"},
      {march + 3600, GroupByDay, Zone::Local, TimeStyle::Plain, "2024-03-01 01:00:00"},
      {march + 3630, GroupByHour, Zone::Local, TimeStyle::Plain, "2024-03-01 01:00:30"},
      // Keys cut in the local zone, shown in UTC, are not on a UTC boundary.
      {march, GroupByDay, Zone::UTC, TimeStyle::Plain, "2024-02-29 23:00:00"},
      {march, GroupByDay, Zone::UTC, TimeStyle::ISO, "2024-02-29T23:00:00Z"},
      {march, GroupByMonth, Zone::Local, TimeStyle::ISO, "2024-03-01T00:00:00+01:00"},
      {march, GroupByMonth, Zone::Local, TimeStyle::Unix, "1709247600"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatPeriod(c.key, c.groupBy, c.zone, c.style), c.want) << c.key;
}

}  // namespace
}  // namespace zolt::cli
