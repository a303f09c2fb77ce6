// The sample data and the printing helpers of `play`, in chosen time zones.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "play/requests.h"

namespace play {
namespace {

// TZ belongs to the whole process, so the fixture restores it after each test and later tests see
// the zone the program was started with.
class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied, since the pointer from getenv may not survive the setenv calls of the
    // test. An empty optional records that TZ was not set, which differs from an empty value.
    saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved)
      ::setenv("TZ", saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // tzset makes the C library take over the new TZ; localtime_r, for one, need not look at it by
  // itself.
  static void Use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved;
};

// Central European time as a rule, so that the test needs no zone database.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(InZone, QuarterHourlyReadingsOfAGrowingCounter) {
  Use("UTC");
  std::mt19937_64 rng(5);
  const std::time_t now = 1718454321;  // 2024-06-15 12:25:21 UTC
  const auto ms = GenerateCumulativeMeasures(62, now, rng);
  ASSERT_EQ(ms.size(), 5952u);
  // 62 calendar days back, the same clock hour, minute 14 first.
  EXPECT_EQ(formatTime(ms.front().Timestamp), "2024-04-14 12:14:00");
  // 5952 readings span 5951 steps of 15 minutes, which is 62 days less a quarter hour, so the last
  // one lies before the current clock hour.
  EXPECT_EQ(formatTime(ms.back().Timestamp), "2024-06-15 11:59:00");
  EXPECT_EQ(ms.front().Value, 0.0);
  for (size_t i = 1; i < ms.size(); ++i) {
    ASSERT_EQ(ms[i].Timestamp - ms[i - 1].Timestamp, 900u) << i;
    ASSERT_GE(ms[i].Value - ms[i - 1].Value, 0.0) << i;
    ASSERT_LT(ms[i].Value - ms[i - 1].Value, 1.0) << i;
  }
  // Increments averaging 0.5 would add up to about 2975, so 1000 leaves a wide margin.
  EXPECT_GT(ms.back().Value, 1000.0) << "the increments are not all zero";
}

TEST_F(InZone, FallBackRepeatsAnHourOfTimestamps) {
  Use(kCET);
  std::mt19937_64 rng(1);
  const std::time_t now = 1731240000;  // 2024-11-10 12:00 UTC; the clock fell back on 27 Oct
  const auto ms = GenerateCumulativeMeasures(62, now, rng);
  ASSERT_EQ(ms.size(), 5952u);
  std::set<uint32_t> distinct;
  size_t notIncreasing = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    distinct.insert(ms[i].Timestamp);
    if (i > 0 && ms[i].Timestamp <= ms[i - 1].Timestamp) ++notIncreasing;
  }
  // Under this rule the clock goes from 03:00 back to 02:00. Local times 02:14, 02:29, 02:44 and
  // 02:59 come up twice and give the same timestamps both times.
  EXPECT_EQ(distinct.size(), ms.size() - 4) << "eight readings of the repeated hour, four times";
  // Only the step from 02:59 to the second 02:14 fails to increase; the readings after it rise
  // again.
  EXPECT_EQ(notIncreasing, 1u) << "one step back in time, where a server stops the append";
}

TEST_F(InZone, SpringForwardSkipsNoReading) {
  Use(kCET);
  std::mt19937_64 rng(1);
  const std::time_t now = 1713182400;  // 2024-04-15 12:00 UTC; the clock jumped on 31 Mar
  const auto ms = GenerateCumulativeMeasures(62, now, rng);
  ASSERT_EQ(ms.size(), 5952u);
  // Only the order is checked here, not a distance of 900 seconds, because local times between
  // 02:00 and 03:00 do not exist on the day of the jump.
  for (size_t i = 1; i < ms.size(); ++i) ASSERT_GT(ms[i].Timestamp, ms[i - 1].Timestamp) << i;
}

TEST_F(InZone, FormatTimeIsLocal) {
  Use("UTC");
  EXPECT_EQ(formatTime(0), "1970-01-01 00:00:00");
  EXPECT_EQ(formatTime(1704067199), "2023-12-31 23:59:59");
  // The largest 32-bit timestamp must not turn negative on its way to a time_t.
  EXPECT_EQ(formatTime(4294967295u), "2106-02-07 06:28:15");
  Use(kCET);
  EXPECT_EQ(formatTime(1704067200), "2024-01-01 01:00:00");
  // Summer time adds two hours to 12:25:21 UTC, while the January time above gets one.
  EXPECT_EQ(formatTime(1718454321), "2024-06-15 14:25:21");
}

TEST(MetricTypeToName, KnownAndOtherTypes) {
  // Type 0 gives an empty name, not "unknown(0)".
  EXPECT_EQ(metricTypeToName(0), "");
  EXPECT_EQ(metricTypeToName(1), "cumulative");
  EXPECT_EQ(metricTypeToName(2), "instant");
  EXPECT_EQ(metricTypeToName(3), "unknown(3)");
  EXPECT_EQ(metricTypeToName(255), "unknown(255)");
}

TEST(ParseFlags, ConfigPathForms) {
  struct Case {
    std::vector<const char*> argv;
    std::string path;
  };
  // A repeated flag takes its last value, and "--" ends the flags just as a plain argument does,
  // which leaves the default path in place.
  const std::vector<Case> cases = {
      {{"play"}, "requests.ini"},
      {{"play", "-c", "a.ini"}, "a.ini"},
      {{"play", "--c", "b.ini"}, "b.ini"},
      {{"play", "-c=c.ini"}, "c.ini"},
      {{"play", "-c", "x.ini", "-c", "y.ini"}, "y.ini"},
      {{"play", "rest", "-c", "z.ini"}, "requests.ini"},  // flags end at the first argument
      {{"play", "--", "-c", "z.ini"}, "requests.ini"},
  };
  for (const auto& c : cases) {
    // Takes whatever the parser prints; a tmpfile is removed when it is closed.
    std::FILE* sink = std::tmpfile();
    Flags f = parseFlags(static_cast<int>(c.argv.size()), c.argv.data(), sink);
    std::fclose(sink);
    EXPECT_FALSE(f.exit) << c.path;
    EXPECT_EQ(f.configPath, c.path);
  }
}

}  // namespace
}  // namespace play
