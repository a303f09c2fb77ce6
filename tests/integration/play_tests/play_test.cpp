// `play` against a real `database` on a loopback port and a fresh directory: the first run
// creates the metric, appends two months of readings and lists them; the second is refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "client/client.h"
#include "support/database.h"
#include "support/files.h"
#include "support/process.h"

namespace play::testing {
namespace {

using testsupport::Database;
using testsupport::ProgramPath;
using testsupport::ProgramRun;
using testsupport::RunProgram;
using testsupport::TempDir;

// The timestamp as "YYYY-MM-DD HH:MM:SS" in UTC, as `play` prints it under TZ=UTC.
std::string formatUTC(uint32_t ts) {
  // gmtime_r ignores TZ, so the expected text does not depend on the zone the test itself runs in.
  const std::time_t t = ts;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Each test gets a server of its own on a fresh directory, so metrics stored by one test can't
// cause a Duplicate in another.
class PlayAgainstDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown is still called.
    if (!Database::Built()) GTEST_SKIP() << "no database program built";
    server = std::make_unique<Database>(testsupport::DatabaseConfig{.dir = dir.Path()});
    ASSERT_TRUE(server->Start()) << "database did not start:\n" << server->Output();
    port = server->Port();
    // The address has no host, only ":port", the form shown in the program's own usage example.
    playIni = dir.Write("requests.ini", "databaseAddr = :" + std::to_string(port) + "\n");
  }

  void TearDown() override {
    // Null when SetUp skipped before creating the server.
    if (server) {
      EXPECT_EQ(server->Stop(), 0) << "database did not stop cleanly";
    }
  }

  // Each call is a new process with the same configuration, so whatever the second run finds was
  // kept by the database.
  ProgramRun Play() {
    return RunProgram(ProgramPath("play"), {"-c", playIni}, {.env = {"TZ=UTC"}});
  }

  // Members are destroyed in reverse order, so the server goes before the directory it works in.
  TempDir dir{"play_test"};
  int port = 0;
  std::unique_ptr<Database> server;
  std::string playIni;
};

TEST_F(PlayAgainstDatabase, FirstRunStoresAndListsSecondIsRefused) {
  ProgramRun first = Play();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string& out = first.out;
  EXPECT_NE(out.find("Connected to database\n"), std::string::npos);
  EXPECT_NE(out.find("\nCumulative metric 10001 added\n"), std::string::npos);
  EXPECT_NE(out.find("\tGetMetric:\n\t  metricID: 10001\n\t  metricType: cumulative\n\t  "
                     "fracDigits: 2\n\t"),
            std::string::npos)
      << out.substr(0, 400);
  EXPECT_NE(out.find("\nAppended 5952 measures for the metric 10001: count=5952, "
                     "errorCode=0\n"),
            std::string::npos)
      << out.substr(0, 600);

  // The list: 5952 records in the debugging line, then its last 15 as dated lines.
  const size_t head = out.find("\nListAllCumulativeMeasures (last 15 items):\n");
  ASSERT_NE(head, std::string::npos) << out.substr(0, 600);
  // The heading has 44 characters with its two newlines; the 45th is the opening bracket of the
  // list.
  std::istringstream rest(out.substr(head + 45));
  std::string debugLine;
  std::getline(rest, debugLine);
  std::vector<zolt::client::CumulativeMeasure> list;
  // Every record begins with the same marker, so the search steps from one to the next, and sscanf
  // must fill all three fields at each. Searching from at + 1 keeps it from finding the same
  // record again.
  for (size_t at = debugLine.find("{Timestamp:"); at != std::string::npos;
       at = debugLine.find("{Timestamp:", at + 1)) {
    zolt::client::CumulativeMeasure m;
    ASSERT_EQ(std::sscanf(debugLine.c_str() + at, "{Timestamp:%u Value:%lf Total:%lf}",
                          &m.Timestamp, &m.Value, &m.Total),
              3)
        << debugLine.substr(at, 80);
    list.push_back(m);
  }
  ASSERT_EQ(list.size(), 5952u);
  // Newest first, a quarter hour apart, each total the increase over the next older one,
  // the oldest reading 0 with total 0.
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    ASSERT_EQ(list[i].Timestamp - list[i + 1].Timestamp, 900u) << i;
    // Total and the difference of two values are rounded separately, so they are compared with a
    // tolerance.
    ASSERT_NEAR(list[i].Total, list[i].Value - list[i + 1].Value, 1e-9) << i;
    ASSERT_GE(list[i].Total, 0.0) << i;
  }
  EXPECT_EQ(list.back().Value, 0.0);
  EXPECT_EQ(list.back().Total, 0.0);

  std::vector<std::string> lines;
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 15u) << out.substr(head);
  for (size_t i = 0; i < 15; ++i) {
    int y, mo, d, h, mi, sec;
    char printed[32];
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "  %4d-%2d-%2d %2d:%2d:%2d => %31s", &y, &mo, &d, &h,
                          &mi, &sec, printed),
              7)
        << lines[i];
    EXPECT_EQ(mi % 15, 14) << lines[i];
    EXPECT_EQ(sec, 0) << lines[i];
    // The list is newest first, so its last 15 entries, indexes 5937 to 5951, are the oldest
    // readings.
    const auto& rec = list[list.size() - 15 + i];
    char value[32];
    // The value read from the debugging line is formatted again with two digits and compared as
    // text, so the two printouts must agree.
    std::snprintf(value, sizeof value, "%.2f", rec.Value);
    EXPECT_STREQ(printed, value) << lines[i];
    // Skips the indent of two spaces and takes the 19 characters of date and time.
    EXPECT_EQ(lines[i].substr(2, 19), formatUTC(rec.Timestamp)) << lines[i];
  }
  // The last line is the oldest reading, where the counter starts at 0.
  EXPECT_EQ(lines.back().substr(lines.back().size() - 8), " => 0.00");

  // The metric from the first run still exists, so AddMetric is refused and the program ends
  // before it appends anything.
  ProgramRun second = Play();
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("conn.AddMetric: 2: Duplicate\n"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("Cumulative metric 10001 added"), std::string::npos);
}

TEST_F(PlayAgainstDatabase, LibraryCallsAgainstTheServer) {
  auto conn = zolt::client::Connect(":" + std::to_string(port));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto& c = **conn;
  // The outer value says that the call worked, the inner optional whether the metric exists. An
  // append to the same missing metric is an error instead.
  EXPECT_FALSE(c.GetMetric(5).value().has_value()) << "a missing metric is no error";
  auto app = c.AppendMeasures({5, {{100, 1}}});
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Text(), "1: NoMetric");
  // The connection is still in step after the refusals.
  ASSERT_TRUE(c.AddMetric({5, zolt::Instant, 1}).has_value());
  // Each of these four breaks one rule: an ID already in use, ID 0, a type other than 1 or 2, and
  // 8 fractional digits. None of them may disturb the calls that follow.
  EXPECT_EQ(c.AddMetric({5, zolt::Instant, 1}).error().Text(), "2: Duplicate");
  EXPECT_EQ(c.AddMetric({0, zolt::Instant, 1}).error().Text(), "7: EmptyMetricID");
  EXPECT_EQ(c.AddMetric({6, 3, 1}).error().Text(), "3: WrongMetricType");
  EXPECT_EQ(c.AddMetric({6, zolt::Instant, 8}).error().Text(), "4: WrongFracDigits");

  // The second measure at 200 is not later than the one before it, so the append stops there: 2
  // stored, error 5. The measure at 300 is dropped too, although its own time would be valid.
  auto r = c.AppendMeasures({5, {{100, 1.25}, {200, -3.5}, {200, 4}, {300, 5}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (zolt::client::AppendMeasuresResult{2, 5}));
  auto all = c.ListAllInstantMeasures(5);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // Newest first. Metric 5 was added with one fractional digit, so 1.25 comes back as 1.2.
  EXPECT_EQ(*all, (std::vector<zolt::client::InstantMeasure>{{200, -3.5}, {100, 1.2}}))
      << "values come back at the metric's precision";
  auto range = c.ListInstantMeasures({5, 100, 200});
  ASSERT_TRUE(range.has_value()) << range.error().Text();
  // The end of the range is exclusive: 100 to 200 returns the measure at 100 but not the one at
  // 200.
  EXPECT_EQ(*range, (std::vector<zolt::client::InstantMeasure>{{100, 1.2}}));
  // An end before the start is refused, not answered with an empty list.
  EXPECT_EQ(c.ListInstantMeasures({5, 200, 199}).error().Text(), "8: InvalidRange");
  EXPECT_EQ(c.ListAllCumulativeMeasures(5).error().Text(), "3: WrongMetricType");

  // Metric 7 does not exist; it is left out of the answer without an error, and metric 5 comes
  // with its newest measure.
  const uint32_t ids[] = {7, 5};
  auto cur = c.ListCurrentValues(ids);
  ASSERT_TRUE(cur.has_value()) << cur.error().Text();
  EXPECT_EQ(*cur, (std::vector<zolt::client::CurrentValue>{{5, 200, -3.5}}));
}

}  // namespace
}  // namespace play::testing
