/*
 * Checks how results are written as JSON and as a table, and how memory and CPU figures are taken
 * from /proc text. The report tests fill Report and Phase by hand and compare the output, so no
 * server or clock is involved. The parsers get fixed status and stat texts, CPUBetween gets two
 * hand-made samples, and the last test reads the test process itself.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/output.h"
#include "proc.h"

namespace zolt::loadgen {
namespace {

using cli::JSONString;

TEST(ReportTest, JSONStringEscapes) {
  EXPECT_EQ(JSONString("plain"), R"("plain")");
  EXPECT_EQ(JSONString("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u0001")");
}

// bench/run reads these keys; renaming one breaks its summary.
TEST(ReportTest, JSONLayout) {
  Report r;
  r.Workload = "reads";
  r.Label = "r1";
  // The type of a parameter's value decides its form in the JSON: the string is quoted, the
  // integer is not.
  r.Params = {{"addr", std::string("127.0.0.1:1")}, {"metrics", int64_t{3}}};
  Phase p;
  p.Name = "read-full";
  p.Conns = 2;
  p.Requests = 4;
  p.Items = 10;
  p.ItemUnit = "records";
  p.Seconds = 0.5;
  p.Latency = LatencySummary{4, 1.25, 1, 2, 3.5, 4};
  r.Phases.push_back(p);
  r.Memory = ServerMemory{42, 1024, 2048};
  // The rates are derived from the phase: 10 items / 0.5 s = 20, 4 requests / 0.5 s = 8, and 10
  // items / 4 requests = 2.5 records per request.
  EXPECT_EQ(ToJSON(r),
            R"({"workload":"reads","label":"r1","params":{"addr":"127.0.0.1:1","metrics":3},)"
            R"("phases":[{"name":"read-full","conns":2,"requests":4,"items":10,)"
            R"("item_unit":"records","errors":0,"seconds":0.5,"items_per_s":20,)"
            R"("requests_per_s":8,"timed_out":false,"latency_us":{"count":4,"mean":1.25,)"
            R"("p50":1,"p99":2,"p999":3.5,"max":4},"records_per_request":2.5}],)"
            R"("server_memory":{"pid":42,"rss_kib":1024,"hwm_kib":2048}})");
}

TEST(ReportTest, NothingTimedGivesZeroRatesNotInfinity) {
  Report r;
  r.Workload = "ingest";
  // Seconds is left unset while Items is 5, so a plain division would give infinity, for which
  // JSON has no number.
  Phase p;
  p.Name = "ingest";
  p.Items = 5;
  p.FirstError = "append to 1: EOF";
  p.Errors = 1;
  r.Phases.push_back(p);
  r.MemoryError = "cannot read /proc/1/status";
  const std::string js = ToJSON(r);
  EXPECT_NE(js.find(R"("items_per_s":0,)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("first_error":"append to 1: EOF")"), std::string::npos) << js;
  // Without a memory sample the key stays, as null, and the reason follows under a key of its own.
  EXPECT_NE(js.find(R"("server_memory":null,"server_memory_error":)"), std::string::npos) << js;
  const std::string table = ToTable(r);
  EXPECT_NE(table.find("first error: append to 1: EOF"), std::string::npos) << table;
}

TEST(ProcTest, ParseStatus) {
  const std::string status =
      "Name:\tdatabase\nVmPeak:\t  999 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1536 kB\n";
  auto m = ParseStatus(status);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->RssKiB, 1536);
  EXPECT_EQ(m->HwmKiB, 2048);

  // VmHWM is valid in each of these texts, so the VmRSS part alone causes the refusal.
  EXPECT_FALSE(ParseStatus("Name:\tx\nVmHWM:\t 1 kB\n"));         // no VmRSS
  EXPECT_FALSE(ParseStatus("VmRSS:\t 12 MB\nVmHWM:\t 1 kB\n"));   // another unit
  EXPECT_FALSE(ParseStatus("VmRSS:\t 12x kB\nVmHWM:\t 1 kB\n"));  // not a number
  EXPECT_FALSE(ParseStatus("XVmRSS:\t 12 kB\nVmHWM:\t 1 kB\n"));  // not at a line start
}

TEST(ProcTest, ParseStatTicks) {
  // A command name may hold blanks and parentheses; utime and stime are fields 14 and 15.
  const std::string stat =
      "4242 (data (base) x) S 1 4242 4242 0 -1 4194560 158 0 0 0 37 5 0 0 20 0 3 0 900 1 2";
  auto t = ParseStatTicks(stat);
  ASSERT_TRUE(t) << t.error().Text();
  // utime 37 plus stime 5, counted from the last closing parenthesis, after which the state S is
  // field 3.
  EXPECT_EQ(*t, 42);
  // Refused in turn: too few fields, a name without parentheses, and a utime that is not a number.
  EXPECT_FALSE(ParseStatTicks("4242 (x) S 1 2 3"));
  EXPECT_FALSE(ParseStatTicks("4242 x S 1 2 3 4 5 6 7 8 9 10 11 12 13"));
  EXPECT_FALSE(ParseStatTicks("4242 (x) S 1 4242 4242 0 -1 4194560 158 0 0 0 3x 5 0"));
}

TEST(ProcTest, CPUBetweenCountsNewThreadsFromZero) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  CPUSample before{100, {{1, 10}, {2, 50}}};
  // Thread 1 gained 60 ticks and thread 2 gained 5; thread 3 is new and counts its full 20. These
  // add up to 85, while the process total grew by 90.
  CPUSample after{190, {{1, 70}, {2, 55}, {3, 20}}};
  const ServerCPU c = CPUBetween(before, after);
  EXPECT_DOUBLE_EQ(c.Seconds, 90 * tick);  // the process total, ended threads included
  EXPECT_EQ(c.BusiestTid, 1);
  EXPECT_DOUBLE_EQ(c.BusiestSeconds, 60 * tick);
}

TEST(ProcTest, ReadsALiveProcess) {
  auto m = ReadServerMemory(static_cast<int>(::getpid()));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_GT(m->RssKiB, 0);
  // The high-water mark is the peak of the resident size, so it cannot lie below it.
  EXPECT_GE(m->HwmKiB, m->RssKiB);
  EXPECT_FALSE(ReadServerMemory(0));

  auto cpu = ReadCPU(static_cast<int>(::getpid()));
  ASSERT_TRUE(cpu) << cpu.error().Text();
  // On Linux the main thread's ID equals the process ID.
  EXPECT_TRUE(cpu->Threads.contains(static_cast<int>(::getpid())));
  EXPECT_FALSE(ReadCPU(0));
}

}  // namespace
}  // namespace zolt::loadgen
