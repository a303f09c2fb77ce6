// marvek against a real `database` on a loopback port and a fresh directory, both in UTC:
// each test runs a table of invocations in order and compares exit status and output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/database.h"
#include "support/files.h"
#include "support/process.h"

namespace zolt::cli {
namespace {

using testsupport::Database;
using testsupport::ProgramPath;
using testsupport::ProgramRun;
using testsupport::RunProgram;

// One run of marvek and what it must give. The args leave out the program name and the server
// address, which Marvek adds; out and err are compared whole, so an empty string means that the
// stream must stay silent.
struct Step {
  std::vector<std::string> args;
  std::string in;  // standard input
  int status;
  std::string out;
  std::string err;
};

// Gives each test its own database over its own empty directory, so tests can reuse metric IDs
// with different types: 40 is used by two of them. Within one test the state builds up from step
// to step, which makes the order of the steps part of the test.
class MarvekAgainstDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown is still called. That is why
    // server may be null there.
    if (!Database::Built()) {
      GTEST_SKIP() << "no database program built";
    }
    server = std::make_unique<Database>(
        testsupport::DatabaseConfig{.dir = dir.Path(), .databaseName = "cli"});
    // A fatal failure in SetUp also keeps the body from running, so the tests themselves can use
    // the server without checking it again.
    ASSERT_TRUE(server->Start()) << "database did not start:\n" << server->Output();
  }

  void TearDown() override {
    if (server) {
      // The exit status is part of every test that got a server: a database that crashes while
      // shutting down fails the test even when the steps before it passed.
      EXPECT_EQ(server->Stop(), 0) << server->Output();
    }
  }

  ProgramRun Marvek(std::vector<std::string> args, const std::string& in = "",
                    const std::string& tz = "UTC") {
    // The address goes in front of the given words, so it works with any command and also with
    // options that come before the command, as in "--json get 5". The leading ":" gives a port
    // without a host.
    args.insert(args.begin(), {"-a", ":" + std::to_string(server->Port())});
    return RunProgram(ProgramPath("marvek"), args, {.env = {"TZ=" + tz}, .stdinText = in});
  }

  // Runs the steps one after the other against the same server. The checks do not stop at a
  // failure, so one wrong step can make later ones fail too; the trace names the command line of
  // each, and the first one reported is the place to look.
  void Expect(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      std::string line = "marvek";
      for (const auto& a : s.args) line += " " + a;
      SCOPED_TRACE(line);
      const ProgramRun r = Marvek(s.args, s.in);
      EXPECT_EQ(r.status, s.status) << r.err;
      EXPECT_EQ(r.out, s.out);
      EXPECT_EQ(r.err, s.err);
    }
  }

  // Declared before server, so it is destroyed after it: the directory is still there while the
  // database object is being torn down.
  testsupport::TempDir dir{"marvek_cli"};
  std::unique_ptr<Database> server;
};

// The refused second add asks for another type and other digits, and the get after it shows that
// metric 5 kept instant and 1. After the delete the same ID can be added as cumulative with 2
// digits, so nothing of the old definition stays. Refusals name the reason on standard error with
// status 1 and leave standard output empty.
TEST_F(MarvekAgainstDatabase, MetricsAreAddedShownAndDeleted) {
  Expect({
      {{"add", "5", "instant", "1"}, "", 0, "metric 5 added: instant, 1 fractional digits\n", ""},
      {{"add", "5", "cumulative", "2"}, "", 1, "", "marvek: add 5: Duplicate\n"},
      {{"add", "0", "instant", "1"}, "", 1, "", "marvek: add 0: EmptyMetricID\n"},
      {{"add", "6", "instant", "8"}, "", 1, "", "marvek: add 6: WrongFracDigits\n"},
      {{"get", "5"}, "", 0, "metric  type     digits\n     5  instant       1\n", ""},
      {{"get", "5", "--csv"}, "", 0, "metric,type,digits\n5,instant,1\n", ""},
      {{"--json", "get", "5"},
       "",
       0,
       "[\n  {\"metric\": 5, \"type\": \"instant\", \"digits\": 1}\n]\n",
       ""},
      {{"get", "6"}, "", 1, "", "marvek: get 6: NoMetric\n"},
      {{"delete", "6"}, "", 1, "", "marvek: delete 6: NoMetric\n"},
      {{"delete-measures", "6"}, "", 1, "", "marvek: delete-measures 6: NoMetric\n"},
      {{"delete", "5"}, "", 0, "metric 5 deleted\n", ""},
      {{"get", "5"}, "", 1, "", "marvek: get 5: NoMetric\n"},
      {{"add", "5", "cumulative", "2"},
       "",
       0,
       "metric 5 added: cumulative, 2 fractional digits\n",
       ""},
      {{"get", "5", "--csv"}, "", 0, "metric,type,digits\n5,cumulative,2\n", ""},
  });
}

// 08:30, 10:10, 10:50 and 11:00 on 2024-03-01 UTC, given in four of the accepted forms.
const std::string kInstantCSV =
    "time,value\n"
    "# readings of one morning\n"
    "2024-03-01T08:30,4\n"
    "\n"
    "2024-03-01 10:10:00 , 3\r\n"
    "1709290200,5\n"
    "2024-03-01T12:00:00+01:00,-1.5";

// The header, the comment line and the blank line are not counted as measures, so the input gives
// 4 of 4, and its last line needs no newline. The offset form 12:00+01:00 is listed as 11:00 UTC.
// In the range step --since 10:10 keeps its own measure, while --until=1709290800 is exactly 11:00
// and leaves that one out. An empty range prints the bare header, or [] in JSON, with status 0; a
// reversed range has status 1 and an impossible date status 2.
TEST_F(MarvekAgainstDatabase, InstantMeasuresAppendedAndListed) {
  Expect({
      {{"add", "10", "instant", "2"}, "", 0, "metric 10 added: instant, 2 fractional digits\n", ""},
      {{"append", "10"}, kInstantCSV, 0, "stored 4 of 4 measures\n", ""},
      {{"list", "10"},
       "",
       0,
       "time                 value\n"
       "2024-03-01 08:30:00   4.00\n"
       "2024-03-01 10:10:00   3.00\n"
       "2024-03-01 10:50:00   5.00\n"
       "2024-03-01 11:00:00  -1.50\n",
       ""},
      // --until is excluded.
      {{"list", "10", "--since", "2024-03-01T10:10", "--until=1709290800", "--unix", "--csv"},
       "",
       0,
       "time,value\n1709287800,3.00\n1709290200,5.00\n",
       ""},
      {{"list", "10", "--json", "--since", "2024-03-01T10:50"},
       "",
       0,
       "[\n  {\"time\": \"2024-03-01T10:50:00+00:00\", \"value\": 5.00},\n"
       "  {\"time\": \"2024-03-01T11:00:00+00:00\", \"value\": -1.50}\n]\n",
       ""},
      {{"list", "10", "--utc", "--csv", "--until", "2024-03-01T10:00Z"},
       "",
       0,
       "time,value\n2024-03-01T08:30:00Z,4.00\n",
       ""},
      {{"list", "10", "--since", "2024-03-02"}, "", 0, "time  value\n", ""},
      {{"list", "10", "--since", "2024-03-02", "--json"}, "", 0, "[]\n", ""},
      {{"list", "10", "--since", "2024-03-01T11:00", "--until", "2024-03-01T10:00"},
       "",
       1,
       "",
       "marvek: list 10: InvalidRange\n"},
      {{"list", "11"}, "", 1, "", "marvek: list 11: NoMetric\n"},
      {{"list", "10", "--since", "2024-02-30"},
       "",
       2,
       "",
       "marvek: list: --since: bad date \"2024-02-30\": no such day (see \"marvek list "
       "--help\")\n"},
  });
}

TEST_F(MarvekAgainstDatabase, AppendReportsRefusalsAndBadLines) {
  Expect({
      {{"add", "20", "instant", "0"}, "", 0, "metric 20 added: instant, 0 fractional digits\n", ""},
      {{"append", "20", "--unix"},
       "100,1\n200,2\n200,3\n300,4\n",
       1,
       "stored 2 of 4 measures\n",
       "marvek: append 20: line 3 (time 200) refused: ExpiredMeasure\n"},
      {{"list", "20", "--unix", "--csv"}, "", 0, "time,value\n100,1\n200,2\n", ""},
      {{"append", "20", "-"}, "250,5\n", 0, "stored 1 of 1 measures\n", ""},
      // A bad line anywhere stops the command before anything is sent.
      {{"append", "20"},
       "400,1\n500,x\n",
       1,
       "",
       "marvek: append 20: line 2: bad value \"x\": want a number\n"},
      {{"append", "20"},
       "400,1\n500\n",
       1,
       "",
       "marvek: append 20: line 2: want 2 fields (timestamp,value), got 1\n"},
      {{"current", "20", "--unix", "--csv"}, "", 0, "metric,time,value\n20,250,5\n", ""},
      {{"append", "20", "/nonexistent/in.csv"},
       "",
       1,
       "",
       "marvek: append 20: open /nonexistent/in.csv: No such file or directory\n"},
      {{"append", "20"}, "", 0, "stored 0 of 0 measures\n", ""},
      {{"append", "99"}, "1,1\n", 1, "", "marvek: append 99: NoMetric\n"},
      {{"add", "21", "cumulative", "1"},
       "",
       0,
       "metric 21 added: cumulative, 1 fractional digits\n",
       ""},
      {{"append", "21"},
       "1000,1.5\n1060,2.5\n1120,2.0\n",
       1,
       "stored 2 of 3 measures\n",
       "marvek: append 21: line 3 (time 1970-01-01 00:18:40) refused: NonMonotonicValue\n"},
      {{"list", "21", "--unix"},
       "",
       0,
       "time  value  total\n"
       "1000    1.5    0.0\n"
       "1060    2.5    1.0\n",
       ""},
  });
}

// Values the metric cannot hold are refused before anything is sent, naming their line;
// values with more digits than it keeps are stored rounded, as the warning says; a value
// that only the page's base rules out is refused by the server, also by its line.
TEST_F(MarvekAgainstDatabase, AppendChecksValuesAgainstTheMetricsDigits) {
  // The limits follow from the value scaled by the metric's digits. With 7 digits, 1000000000000
  // becomes 1e19, which is below 2^64 (about 1.84e19), while 2000000000000 becomes 2e19 and is
  // over it. For metric 41 both values fit a signed 64-bit number by themselves, but they lie
  // 1.8e19 apart, so the second is refused only after the first is stored. Extra digits are cut
  // toward zero, 1.237 to 1.23 and -0.4449 to -0.44, and the warnings leave the status at 0.
  Expect({
      {{"add", "40", "instant", "2"}, "", 0, "metric 40 added: instant, 2 fractional digits\n", ""},
      {{"append", "40", "--unix"},
       "100,1.5\n200,99999999999999999999\n300,2\n",
       1,
       "",
       "marvek: append 40: line 2 (time 200) refused before sending: InvalidValue: 1e+20 does "
       "not fit the metric (instant, 2 fractional digits)\n"},
      {{"list", "40", "--unix", "--csv"}, "", 0, "time,value\n", ""},
      {{"append", "40", "--unix"},
       "time,value\n100,1.5\n200,1.237\n300,-0.4449\n400,2.25\n",
       0,
       "stored 4 of 4 measures\n",
       "marvek: append 40: line 3: 1.237 has more than 2 fractional digits; 1.23 is stored\n"
       "marvek: append 40: line 4: -0.4449 has more than 2 fractional digits; -0.44 is stored\n"},
      {{"list", "40", "--unix", "--csv"},
       "",
       0,
       "time,value\n100,1.50\n200,1.23\n300,-0.44\n400,2.25\n",
       ""},
      // Past the first five, the roundings are counted.
      {{"append", "40", "--unix"},
       "501,0.001\n502,0.002\n503,0.003\n504,0.004\n505,0.005\n506,0.006\n507,0.007\n",
       0,
       "stored 7 of 7 measures\n",
       "marvek: append 40: line 1: 0.001 has more than 2 fractional digits; 0.00 is stored\n"
       "marvek: append 40: line 2: 0.002 has more than 2 fractional digits; 0.00 is stored\n"
       "marvek: append 40: line 3: 0.003 has more than 2 fractional digits; 0.00 is stored\n"
       "marvek: append 40: line 4: 0.004 has more than 2 fractional digits; 0.00 is stored\n"
       "marvek: append 40: line 5: 0.005 has more than 2 fractional digits; 0.00 is stored\n"
       "marvek: append 40: 2 more values with more than 2 fractional digits were rounded\n"},
      {{"add", "41", "instant", "0"}, "", 0, "metric 41 added: instant, 0 fractional digits\n", ""},
      {{"append", "41", "--unix"},
       "100,-9000000000000000000\n200,9000000000000000000\n",
       1,
       "stored 1 of 2 measures\n",
       "marvek: append 41: line 2 (time 200) refused: InvalidValue\n"},
      {{"add", "42", "cumulative", "7"},
       "",
       0,
       "metric 42 added: cumulative, 7 fractional digits\n",
       ""},
      {{"append", "42", "--unix"},
       "100,1000000000000\n200,2000000000000\n",
       1,
       "",
       "marvek: append 42: line 2 (time 200) refused before sending: InvalidValue: 2000000000000 "
       "does not fit the metric (cumulative, 7 fractional digits)\n"},
  });
}

// Numbered lines "timestamp,value" of a counter that grows by one every ten seconds; the
// line `repeatAt` (counted from 1) repeats the timestamp of the line before it.
std::string Counter(size_t lines, size_t repeatAt) {
  // Line i has the time 1000000 + 10 * i and the value i, so a time or a value shown later leads
  // straight back to its line. This holds for the whole text when repeatAt is 0, which matches no
  // line.
  std::string s;
  uint32_t ts = 1000000;
  for (size_t i = 1; i <= lines; ++i) {
    // The value still grows on the repeated line, so for a cumulative metric the timestamp is the
    // only ground for refusing it.
    if (i != repeatAt) ts += 10;
    s += std::to_string(ts) + "," + std::to_string(i) + "\n";
  }
  return s;
}

TEST_F(MarvekAgainstDatabase, AppendSendsLargeInputsInBoundedRequests) {
  // 65545 measures take two requests; a refusal in the second is placed by its line.
  Expect({
      {{"add", "30", "cumulative", "0"},
       "",
       0,
       "metric 30 added: cumulative, 0 fractional digits\n",
       ""},
      {{"append", "30"}, Counter(65545, 0), 0, "stored 65545 of 65545 measures\n", ""},
      {{"current", "30", "--unix", "--csv"}, "", 0, "metric,time,value\n30,1655450,65545\n", ""},
      {{"add", "31", "cumulative", "0"},
       "",
       0,
       "metric 31 added: cumulative, 0 fractional digits\n",
       ""},
      {{"append", "31", "--unix"},
       Counter(70000, 66001),
       1,
       "stored 66000 of 70000 measures\n",
       "marvek: append 31: line 66001 (time 1660000) refused: ExpiredMeasure\n"},
      {{"current", "31", "--unix", "--csv"}, "", 0, "metric,time,value\n31,1660000,66000\n", ""},
  });
}

// A period's start is the last measure before it, if there is one, and not the first inside it:
// the 10:00 hour starts at 08:30. For a cumulative metric this makes the increases join up without
// gaps. The days give 10 and 50, and the month gives 150 - 90 = 60. With --first-hour 7 the same
// 60 is split into 10, 40 and 10, because the reading of 140 moves to the 2nd. The period column
// still shows the plain date at 00:00.
TEST_F(MarvekAgainstDatabase, PeriodsOfInstantAndCumulativeMetrics) {
  // The columns keep a fixed order, so "--agg max,min" still prints min before max. The average
  // has three digits where the metric keeps one. A period without measures is blank in the table
  // and null in JSON. The end date is excluded, so equal --from and --to make an empty range,
  // which is an error. Using --agg on a cumulative metric counts as a usage error with status 2,
  // although the type has to be learned from the server first.
  Expect({
      {{"add", "40", "instant", "1"}, "", 0, "metric 40 added: instant, 1 fractional digits\n", ""},
      {{"append", "40"},
       "2024-03-01T08:30,4\n2024-03-01T10:10,3\n2024-03-01T10:50,5\n",
       0,
       "stored 3 of 3 measures\n",
       ""},
      // The empty 09:00 hour lies between two with measures and is shown blank.
      {{"periods", "40", "hour", "--from", "2024-03-01", "--to", "2024-03-02"},
       "",
       0,
       "period            start                end                  min  max    avg\n"
       "2024-03-01 08:00  2024-03-01 08:30:00  2024-03-01 08:30:00  4.0  4.0  4.000\n"
       "2024-03-01 09:00\n"
       "2024-03-01 10:00  2024-03-01 08:30:00  2024-03-01 10:50:00  3.0  5.0  4.000\n",
       ""},
      {{"periods", "40", "day", "--from=2024-03-01", "--to=2024-03-02", "--agg", "max,min", "--csv",
        "--unix"},
       "",
       0,
       "period,start,end,min,max\n1709251200,1709281800,1709290200,3.0,5.0\n",
       ""},
      {{"periods", "40", "hour", "--from", "2024-03-01", "--to", "2024-03-02", "--agg", "avg",
        "--json", "--utc"},
       "",
       0,
       "[\n"
       "  {\"period\": \"2024-03-01T08:00:00Z\", \"start\": \"2024-03-01T08:30:00Z\", \"end\": "
       "\"2024-03-01T08:30:00Z\", \"avg\": 4.000},\n"
       "  {\"period\": \"2024-03-01T09:00:00Z\", \"start\": null, \"end\": null, \"avg\": null},\n"
       "  {\"period\": \"2024-03-01T10:00:00Z\", \"start\": \"2024-03-01T08:30:00Z\", \"end\": "
       "\"2024-03-01T10:50:00Z\", \"avg\": 4.000}\n"
       "]\n",
       ""},
      {{"add", "41", "cumulative", "0"},
       "",
       0,
       "metric 41 added: cumulative, 0 fractional digits\n",
       ""},
      {{"append", "41"},
       "2024-03-01T08:00,90\n2024-03-01T18:00,100\n2024-03-03T06:00,140\n2024-03-03T12:00,150\n",
       0,
       "stored 4 of 4 measures\n",
       ""},
      {{"periods", "41", "day", "--from", "2024-03-01", "--to", "2024-03-04"},
       "",
       0,
       "period      start                end                  start_value  end_value  increase\n"
       "2024-03-01  2024-03-01 08:00:00  2024-03-01 18:00:00           90        100        10\n"
       "2024-03-02\n"
       "2024-03-03  2024-03-01 18:00:00  2024-03-03 12:00:00          100        150        50\n",
       ""},
      // Days that begin at 07:00 put the 06:00 reading of the 3rd into the 2nd.
      {{"periods", "41", "day", "--from", "2024-03-01", "--to", "2024-03-04", "--first-hour", "7",
        "--csv"},
       "",
       0,
       "period,start,end,start_value,end_value,increase\n"
       "2024-03-01T00:00:00+00:00,2024-03-01T08:00:00+00:00,2024-03-01T18:00:00+00:00,90,100,10\n"
       "2024-03-02T00:00:00+00:00,2024-03-01T18:00:00+00:00,2024-03-03T06:00:00+00:00,100,140,40\n"
       "2024-03-03T00:00:00+00:00,2024-03-03T06:00:00+00:00,2024-03-03T12:00:00+00:00,140,150,10\n",
       ""},
      {{"periods", "41", "month", "--from", "2024-03-01", "--to", "2024-04-01"},
       "",
       0,
       "period   start                end                  start_value  end_value  increase\n"
       "2024-03  2024-03-01 08:00:00  2024-03-03 12:00:00           90        150        60\n",
       ""},
      {{"periods", "41", "day", "--from", "2024-03-02", "--to", "2024-03-02"},
       "",
       1,
       "",
       "marvek: periods 41: InvalidRange\n"},
      {{"periods", "41", "day", "--from", "2024-03-01", "--to", "2024-03-04", "--agg", "min"},
       "",
       2,
       "",
       "marvek: periods: --agg applies to instant metrics; metric 41 is cumulative (see \"marvek "
       "periods --help\")\n"},
      {{"periods", "42", "day", "--from", "2024-03-01", "--to", "2024-03-04"},
       "",
       1,
       "",
       "marvek: periods 42: NoMetric\n"},
  });
}

// Metric 50 is asked for twice and gets two rows, while the missing 52, also asked for twice, is
// named once. Missing metrics make the status 1, but the rows of the others are still printed.
// Deleting the measures keeps the metric with its type and digits. It also forgets the newest
// time: 50 is accepted afterwards although 100 had been stored.
TEST_F(MarvekAgainstDatabase, CurrentValuesAndDeletedMeasures) {
  Expect({
      {{"add", "50", "instant", "2"}, "", 0, "metric 50 added: instant, 2 fractional digits\n", ""},
      {{"add", "51", "cumulative", "0"},
       "",
       0,
       "metric 51 added: cumulative, 0 fractional digits\n",
       ""},
      {{"append", "50"}, "100,2.5\n", 0, "stored 1 of 1 measures\n", ""},
      // Answers keep the order asked for; a metric without measures has no time and value,
      // and missing metrics are named after the others.
      {{"current", "50", "51", "52", "50", "53", "52"},
       "",
       1,
       "metric  time                 value\n"
       "    50  1970-01-01 00:01:40   2.50\n"
       "    51\n"
       "    50  1970-01-01 00:01:40   2.50\n",
       "marvek: current: NoMetric: 52 53\n"},
      {{"current", "50", "--json", "--unix"},
       "",
       0,
       "[\n  {\"metric\": 50, \"time\": 100, \"value\": 2.50}\n]\n",
       ""},
      {{"delete-measures", "50"}, "", 0, "measures of metric 50 deleted\n", ""},
      {{"list", "50", "--csv"}, "", 0, "time,value\n", ""},
      {{"current", "50", "--csv"}, "", 0, "metric,time,value\n50,,\n", ""},
      // The metric starts over: an older time than the deleted ones is taken.
      {{"append", "50"}, "50,1\n", 0, "stored 1 of 1 measures\n", ""},
      {{"get", "50", "--csv"}, "", 0, "metric,type,digits\n50,instant,2\n", ""},
  });
}

// A list exported as CSV in a zone with summer time is appended to another metric as it
// is; the times survive the repeated hour of the autumn change because the export carries
// its offsets.
TEST_F(MarvekAgainstDatabase, ExportedListsAppendAsTheyAre) {
  // A POSIX rule, which needs no time zone database: one hour ahead of UTC in winter (the sign is
  // reversed in this notation), two in summer, from the last Sunday of March to the last Sunday of
  // October at 03:00 local time.
  const std::string zone = "CET-1CEST,M3.5.0,M10.5.0/3";
  ASSERT_EQ(Marvek({"add", "60", "cumulative", "2"}).status, 0);
  ASSERT_EQ(Marvek({"add", "61", "cumulative", "2"}).status, 0);
  // Every quarter hour from 23:00 to 03:00 UTC over the night of 2024-10-27, when local
  // clocks go from 03:00 back to 02:00 at 01:00 UTC.
  std::string in;
  // 17 measures 900 seconds apart cover four hours, so the repeated local hour lies inside with
  // readings on both sides. The steps of 0.25 are exact in two digits and keep growing, as a
  // cumulative metric needs.
  for (int i = 0; i <= 16; ++i)
    in += std::to_string(1729983600 + 900 * i) + "," + std::to_string(10 + i * 0.25) + "\n";
  ASSERT_EQ(Marvek({"append", "60"}, in).out, "stored 17 of 17 measures\n");

  const ProgramRun exported = Marvek({"list", "60", "--csv"}, "", zone);
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The same wall time must appear twice: 02:15 at +02:00 is 00:15 UTC, and 02:15 at +01:00 is
  // 01:15 UTC. Without the offsets the two rows would read alike and could not be told apart on
  // import.
  EXPECT_NE(exported.out.find("2024-10-27T02:15:00+02:00,"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("2024-10-27T02:15:00+01:00,"), std::string::npos) << exported.out;
  // The text goes back exactly as printed, header and total column included.
  const ProgramRun imported = Marvek({"append", "61"}, exported.out, zone);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "stored 17 of 17 measures\n");

  // Unix times do not depend on a zone, so equal output here means that the instants themselves
  // survived, and not merely their local spelling.
  const ProgramRun a = Marvek({"list", "60", "--csv", "--unix"});
  const ProgramRun b = Marvek({"list", "61", "--csv", "--unix"});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out.rfind("time,value,total\n1729983600,10.00,0.00\n1729984500,10.25,0.25\n", 0), 0)
      << a.out;
}

// What a list prints as JSON, with text or Unix times, appends back into a new metric of
// the same kind as the same list; and JSON is taken from standard input as from a file.
TEST_F(MarvekAgainstDatabase, JsonListsAppendBack) {
  const struct {
    std::string type;
    std::string digits;
  } kinds[] = {{"instant", "2"}, {"cumulative", "1"}};
  // Each kind takes three IDs, one source and one target for each time form: 90 to 92 for instant
  // and 93 to 95 for cumulative. Metric 99, used below, stays clear of them.
  uint32_t id = 90;
  for (const auto& k : kinds) {
    const std::string from = std::to_string(id++);
    ASSERT_EQ(Marvek({"add", from, k.type, k.digits}).status, 0);
    std::string in;
    // Multiples of 1.5 fit one digit as well as two, and they never fall, so the same input suits
    // both kinds without being rounded or refused.
    for (int i = 0; i < 300; ++i)
      in += std::to_string(1709251200 + 600 * i) + "," + std::to_string(i * 1.5) + "\n";
    ASSERT_EQ(Marvek({"append", from}, in).out, "stored 300 of 300 measures\n");
    // The reference is taken once from the source metric, as CSV with Unix times, so both JSON
    // forms are measured against the same text.
    const ProgramRun want = Marvek({"list", from, "--csv", "--unix"});
    for (const std::vector<std::string>& times :
         {std::vector<std::string>{}, std::vector<std::string>{"--unix"}}) {
      SCOPED_TRACE(k.type + (times.empty() ? " with text times" : " with Unix times"));
      const std::string to = std::to_string(id++);
      ASSERT_EQ(Marvek({"add", to, k.type, k.digits}).status, 0);
      // The option changes only how the export spells its times. The append below gets no --unix
      // and no --format in either case, so it has to recognise JSON and both time forms from the
      // content.
      std::vector<std::string> list = {"list", from, "--json"};
      list.insert(list.end(), times.begin(), times.end());
      const ProgramRun exported = Marvek(list);
      ASSERT_EQ(exported.status, 0) << exported.err;
      ASSERT_EQ(exported.out.rfind("[\n  {\"time\": ", 0), 0u) << exported.out;
      const std::string file = dir.Path() + "/export" + to + ".json";
      testsupport::WriteFile(file, exported.out);
      const ProgramRun imported = Marvek({"append", to, file});
      EXPECT_EQ(imported.status, 0) << imported.err;
      EXPECT_EQ(imported.out, "stored 300 of 300 measures\n");
      // Silence here means that no value was rounded on the way in: the list prints just the
      // digits the metric keeps.
      EXPECT_EQ(imported.err, "");
      EXPECT_EQ(Marvek({"list", to, "--csv", "--unix"}).out, want.out);
    }
  }
  // Objects one per line, from standard input; --format says what a first character
  // would not.
  Expect({
      {{"add", "99", "instant", "0"}, "", 0, "metric 99 added: instant, 0 fractional digits\n", ""},
      {{"append", "99"},
       "{\"time\": 100, \"value\": 1}\n{\"time\": \"1970-01-01T00:03:20Z\", \"value\": 2}\n",
       0,
       "stored 2 of 2 measures\n",
       ""},
      {{"append", "99", "--format", "csv"},
       "[{\"time\": 300, \"value\": 3}]\n",
       1,
       "",
       "marvek: append 99: line 1: bad time \"[{\"time\": 300\": want Unix seconds or "
       "YYYY-MM-DD[THH:MM[:SS]]\n"},
      {{"append", "99", "--format=json"},
       "\n300,3\n",
       1,
       "",
       "marvek: append 99: line 2: want an object for each measure, got a number\n"},
      {{"append", "99", "--format", "xml"},
       "",
       2,
       "",
       "marvek: append: --format: bad format \"xml\": want csv or json (see \"marvek append "
       "--help\")\n"},
      {{"list", "99", "--unix", "--csv"}, "", 0, "time,value\n100,1\n200,2\n", ""},
  });
}

// Malformed JSON is refused by its line before anything is sent, from a file as from
// standard input.
TEST_F(MarvekAgainstDatabase, MalformedJsonIsRefusedWithItsLine) {
  ASSERT_EQ(Marvek({"add", "95", "instant", "1"}).status, 0);
  // The first object is well formed on purpose: only the third line is broken, so the last check
  // can show that the good measure was held back too.
  const std::string bad =
      "[\n  {\"time\": 100, \"value\": 1},\n  {\"time\": 200, \"value\": x}\n]\n";
  const std::string file = dir.Path() + "/bad.json";
  testsupport::WriteFile(file, bad);
  // With a file argument the message puts the file's name before the line; with standard input it
  // gives the line alone. The third case is valid JSON whose second object lacks a member, so it
  // is refused by the check of the measure and not by the parser.
  const struct {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  } cases[] = {
      {{"append", "95"}, bad, "marvek: append 95: line 3: syntax error while parsing value"},
      {{"append", "95", file}, "", "marvek: append 95: " + file + ": line 3: syntax error"},
      {{"append", "95"},
       "[{\"time\": 100, \"value\": 1}, {\"time\": 200}]",
       "marvek: append 95: line 1: the object has no \"value\"\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = Marvek(c.args, c.in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared, which leaves the rest of the parser's wording open.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  EXPECT_EQ(Marvek({"list", "95", "--csv"}).out, "time,value\n");
}

// --resume passes over what the metric holds already, so the same input can be run again;
// on a metric without measures it appends everything.
TEST_F(MarvekAgainstDatabase, ResumePassesOverWhatIsStored) {
  // Counter gives the same lines for the same numbers, so half is exactly the first 500 lines of
  // all. That stands for an import that stopped in the middle and is then run again with its full
  // input.
  const std::string all = Counter(1000, 0);
  const std::string half = Counter(500, 0);
  // Measures are passed over by time: those at or before the newest stored one, 1005000 after 500
  // lines and 1010000 after 1000. The skipped ones are left out of both numbers in "stored 500 of
  // 500", so a run with nothing left to do reports 0 of 0 and still succeeds.
  Expect({
      {{"add", "70", "instant", "0"}, "", 0, "metric 70 added: instant, 0 fractional digits\n", ""},
      {{"append", "70", "--resume"},
       half,
       0,
       "skipped no measures: the metric had none\nstored 500 of 500 measures\n",
       ""},
      // Run again without --resume, the first line is refused, and the message says how to
      // go on.
      {{"append", "70", "--unix"},
       all,
       1,
       "stored 0 of 1000 measures\n",
       "marvek: append 70: line 1 (time 1000010) refused: ExpiredMeasure; the metric holds "
       "measures as new or newer, which --resume passes over\n"},
      {{"append", "70", "--resume", "--unix"},
       all,
       0,
       "skipped 500 measures at or before 1005000, the metric's newest\nstored 500 of 500 "
       "measures\n",
       ""},
      {{"append", "70", "--resume", "--unix"},
       all,
       0,
       "skipped 1000 measures at or before 1010000, the metric's newest\nstored 0 of 0 measures\n",
       ""},
  });
  // The list equals the input text because the metric is instant with 0 digits; a cumulative one
  // would print a total column as well.
  EXPECT_EQ(Marvek({"list", "70", "--csv", "--unix"}).out, "time,value\n" + all);
}

// Writes text to the pipe fd (opened non-blocking) while the process reads it; returns false
// when the process ended before taking all of it.
bool FeedPipe(int fd, std::string_view text, testsupport::Process& reader) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      // A pipe may take only part of the text, so what was written is dropped from the front and
      // the rest is tried again.
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // EAGAIN only means that the pipe is full at the moment; other errors end the feeding.
    if (n < 0 && errno != EAGAIN) return false;
    // The caller's descriptor is open for reading too, so a write does not fail when the reader is
    // gone. Asking the process is the way to notice its end, and without it a full pipe would keep
    // this loop going forever.
    if (!reader.Running()) return false;
    // The wait for room is limited to 100 ms, so that the check above is made again even if the
    // pipe never empties.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// The server stops in the middle of an import: the message names the measures the server
// acknowledged, which it holds after a restart, and the command that goes on; run so, the
// import ends with every measure stored once.
TEST_F(MarvekAgainstDatabase, AnImportCutByAServerStopGoesOnWithResume) {
  ASSERT_EQ(Marvek({"add", "80", "instant", "0"}).status, 0);
  // Two full requests and 100 measures more. Whichever of the first two requests loses its answer,
  // it holds 65535 measures, and the message expected below relies on that number.
  const size_t total = 2 * 65535 + 100;
  const std::string all = Counter(total, 0);
  // The first request's measures and a few more, then the rest once the server is gone.
  const size_t cut = all.find('\n', all.find("," + std::to_string(65535 + 50) + "\n")) + 1;

  // A named pipe lets the test hold the input back, so marvek is still in the middle of its append
  // when the server stops.
  const std::string fifo = dir.Path() + "/in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading too, so neither side waits for the other to open it.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string port = ":" + std::to_string(server->Port());
  testsupport::Process marvek(ProgramPath("marvek"), {"-a", port, "append", "80", "--unix"},
                              {.env = {"TZ=UTC"},
                               .in = fifo,
                               .out = dir.Path() + "/append.out",
                               .err = dir.Path() + "/append.err"});
  // The pipe stays open after this, so marvek has read a full request and 50 lines more and then
  // waits for input that comes only after the stop.
  ASSERT_TRUE(FeedPipe(fd, std::string_view(all).substr(0, cut), marvek));

  // The first request is stored once the metric's newest measure is its last.
  const std::string firstDone = "metric,time,value\n80,1655350,65535\n";
  // Another marvek asks the server, up to 3000 times with 10 ms between. The check after the loop
  // fails the test if the measure did not turn up.
  for (int i = 0; i < 3000 && Marvek({"current", "80", "--unix", "--csv"}).out != firstDone; ++i)
    ::poll(nullptr, 0, 10);
  ASSERT_EQ(Marvek({"current", "80", "--unix", "--csv"}).out, firstDone);
  ASSERT_EQ(server->Stop(), 0) << server->Output();

  // The result is not checked, since marvek may give up before it has taken all. Closing the pipe
  // afterwards gives it the end of its input if it is still reading.
  FeedPipe(fd, std::string_view(all).substr(cut), marvek);
  ::close(fd);
  ASSERT_EQ(marvek.WaitExit(std::chrono::seconds(60)), 1);
  const std::string err = testsupport::ReadFile(dir.Path() + "/append.err");
  // The network error is left open as ".*". The command to run must repeat the words marvek was
  // started with, address included, and add --resume.
  const std::regex lost(
      "marvek: append 80: .*: the connection was lost with ([0-9]+) measures acknowledged "
      "\\(stored "
      "for sure\\); the 65535 sent last got no answer and may be stored or not\\. To go on from "
      "the metric's newest measure, run: marvek -a " +
      port + " append 80 --unix --resume \\(with the same input\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, lost)) << err;
  const size_t acknowledged = std::stoul(m[1]);
  // Both are correct. The first request is known to be stored, but whether marvek had taken in its
  // answer when the connection broke depends on timing.
  EXPECT_TRUE(acknowledged == 0 || acknowledged == 65535) << acknowledged;
  const std::string out = testsupport::ReadFile(dir.Path() + "/append.out");
  EXPECT_EQ(out, acknowledged == 0 ? ""
                                   : "stored 65535 measures, each acknowledged by the server, "
                                     "before the stop\n");

  ASSERT_TRUE(server->Start()) << server->Output();
  const ProgramRun held = Marvek({"current", "80", "--unix", "--csv"});
  // The value of the newest measure equals its line number, so the number after the last comma is
  // also the count of measures held.
  const size_t stored = std::stoul(held.out.substr(held.out.rfind(',') + 1));
  // The server may hold more than was acknowledged, but never less: an acknowledged measure has to
  // survive the restart.
  EXPECT_LE(acknowledged, stored);

  // The whole input is given again. With 65535 stored, for example, it skips up to 1655350 and
  // appends the other 65635.
  const ProgramRun resumed = Marvek({"append", "80", "--unix", "--resume"}, all);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "skipped " + std::to_string(stored) + " measures at or before " +
                             std::to_string(1000000 + 10 * stored) +
                             ", the metric's newest\nstored " + std::to_string(total - stored) +
                             " of " + std::to_string(total - stored) + " measures\n");
  // Comparing the full text shows at once that nothing is missing, doubled or out of order.
  EXPECT_EQ(Marvek({"list", "80", "--csv", "--unix"}).out, "time,value\n" + all);
}

// The metrics in ID order in every format, filtered by type and by a starting ID; the
// status with its figures.
TEST_F(MarvekAgainstDatabase, MetricsAndStatus) {
  // The metrics are added as 70, 8 and 4294967295 but listed by number, and the last is the
  // highest ID there is. A metric without measures has a blank time and value. "--from 9" starts
  // at the first ID not below 9, so 8 drops out, and with "--type cumulative" nothing is left but
  // the header, still with status 0. Wrong filter values and a stray argument are usage errors
  // with status 2.
  Expect({
      {{"metrics"}, "", 0, "metric  type  digits  time  value\n", ""},
      {{"metrics", "--json"}, "", 0, "[]\n", ""},
      {{"metrics", "--csv"}, "", 0, "metric,type,digits,time,value\n", ""},
      {{"add", "70", "instant", "2"}, "", 0, "metric 70 added: instant, 2 fractional digits\n", ""},
      {{"add", "8", "cumulative", "0"},
       "",
       0,
       "metric 8 added: cumulative, 0 fractional digits\n",
       ""},
      {{"add", "4294967295", "instant", "7"},
       "",
       0,
       "metric 4294967295 added: instant, 7 fractional digits\n",
       ""},
      {{"append", "70"}, "100,2.5\n160,-1.25\n", 0, "stored 2 of 2 measures\n", ""},
      {{"append", "4294967295"}, "200,0.1234567\n", 0, "stored 1 of 1 measures\n", ""},
      {{"metrics"},
       "",
       0,
       "    metric  type        digits  time                     value\n"
       "         8  cumulative       0\n"
       "        70  instant          2  1970-01-01 00:02:40      -1.25\n"
       "4294967295  instant          7  1970-01-01 00:03:20  0.1234567\n",
       ""},
      {{"metrics", "--csv", "--type", "instant"},
       "",
       0,
       "metric,type,digits,time,value\n"
       "70,instant,2,1970-01-01T00:02:40+00:00,-1.25\n"
       "4294967295,instant,7,1970-01-01T00:03:20+00:00,0.1234567\n",
       ""},
      {{"metrics", "--json", "--unix", "--from", "9"},
       "",
       0,
       "[\n"
       "  {\"metric\": 70, \"type\": \"instant\", \"digits\": 2, \"time\": 160, \"value\": "
       "-1.25},\n"
       "  {\"metric\": 4294967295, \"type\": \"instant\", \"digits\": 7, \"time\": 200, "
       "\"value\": 0.1234567}\n"
       "]\n",
       ""},
      {{"metrics", "--type", "cumulative", "--from", "9"},
       "",
       0,
       "metric  type  digits  time  value\n",
       ""},
      {{"metrics", "--type", "gauge"},
       "",
       2,
       "",
       "marvek: metrics: --type: bad metric type \"gauge\": want cumulative or instant (see "
       "\"marvek metrics --help\")\n"},
      {{"metrics", "--from", "-1"},
       "",
       2,
       "",
       "marvek: metrics: bad metric ID \"-1\": want a number from 0 to 4294967295 (see "
       "\"marvek metrics --help\")\n"},
      {{"metrics", "5"},
       "",
       2,
       "",
       "marvek: metrics: too many arguments; want metrics [--type cumulative|instant] [--from "
       "ID] (see \"marvek metrics --help\")\n"},
  });

  // The status's figures change with the server's life; its columns and some figures do not.
  // Connections of the commands before may still be open in the server for a moment.
  const ProgramRun table = Marvek({"status"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The pattern must match the whole output. Fixed are the three metrics and log 0; uptime may be
  // any number, while log_bytes and connections must be above zero. The snapshot is blank, so in
  // the table the connections follow log_bytes directly.
  EXPECT_TRUE(std::regex_match(
      table.out,
      std::regex("version +uptime +metrics +log +log_bytes +snapshot +connections\n"
                 "1\\.0 \\(revision [^)]+\\) +[0-9]+ +3 +0 +[1-9][0-9]* +[1-9][0-9]*\n")))
      << table.out;
  const ProgramRun csv = Marvek({"status", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // The missing snapshot shows here as two commas in a row, and in the JSON below as null.
  EXPECT_TRUE(std::regex_match(
      csv.out, std::regex("version,uptime,metrics,log,log_bytes,snapshot,connections\n"
                          "1\\.0 \\(revision [^)]+\\),[0-9]+,3,0,[1-9][0-9]*,,[1-9][0-9]*\n")))
      << csv.out;
  const ProgramRun json = Marvek({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(std::regex_match(
      json.out,
      std::regex("\\[\n  \\{\"version\": \"1\\.0 \\(revision [^)]+\\)\", \"uptime\": [0-9]+, "
                 "\"metrics\": 3, \"log\": 0, \"log_bytes\": [1-9][0-9]*, \"snapshot\": null, "
                 "\"connections\": [1-9][0-9]*\\}\n\\]\n")))
      << json.out;
}

TEST_F(MarvekAgainstDatabase, UsageAndHelp) {
  // Started without the Marvek helper, so there is not even an address option on the command line.
  // A missing command is an error with status 2 on standard error, while help that was asked for
  // goes to standard output with status 0.
  const ProgramRun none = RunProgram(ProgramPath("marvek"), {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "marvek: no command given (see \"marvek --help\")\n");
  const ProgramRun help = RunProgram(ProgramPath("marvek"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\n  delete-measures  delete all measures of a metric\n"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace zolt::cli
