// The workloads against the real server: what they report must match what the server
// stores, and what the server stores must be the generated series.

#include "workloads.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.h"
#include "cluster/map.h"
#include "series.h"
#include "support/files.h"
#include "support/process.h"

namespace zolt::loadgen {
namespace {

namespace fs = std::filesystem;

// The `database` program on a fresh directory and a free port, stopped by SIGTERM.
class ServerProcess {
 public:
  // Makes up to three attempts, since another process may take the free port before the server
  // binds it. An empty address is the sign that an attempt failed. TZ is set before the first fork
  // so that the server inherits it.
  ServerProcess() {
    // Period reads compute local dates; the server and this process must agree on them.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Without the variable the program is looked up in bin under the working directory.
    const char* bin = std::getenv("MARVEK_BIN_DIR");
    const std::string program = std::string(bin ? bin : "bin") + "/database";
    for (int attempt = 0; attempt < 3 && address.empty(); ++attempt) Launch(program);
  }

  // Runs before the members are destroyed, so the server has ended by the time tmp goes.
  ~ServerProcess() { Stop(); }

  // Returns "127.0.0.1:port", or "" when the server did not start.
  const std::string& Address() const { return address; }

  // Stops the server and returns whether it stopped cleanly within five seconds.
  bool Stop() {
    // Nothing is left to stop after a failed launch or an earlier Stop, so the destructor may call
    // this again after a test did. The guard also matters for kill, where 0 means the whole
    // process group and -1, the result of a failed fork, every process it may signal.
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    int status = 0;
    // 500 polls with pauses of 10 ms make the five seconds.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // waitpid has reaped the child, and its number may now go to another process, so it must
        // not be signalled again.
        pid = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = 0;
    return false;
  }

  // The launch attempts append to one log, so after a failed start this holds the output of all of
  // them.
  std::string Log() const { return testsupport::ReadFile(dir + "/server.log"); }

 private:
  // Writes the configuration, starts the program and polls until it accepts a connection. Address
  // is set only then. If the child exits early, pid is reset here; if it runs but never answers,
  // Stop ends it. Either way the constructor can try again.
  void Launch(const std::string& program) {
    const int port = testsupport::FreePort();
    const std::string ini = dir + "/database.ini";
    fs::create_directories(dir + "/data");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(ini) << "tcpPort = " << port << "\ndir = " << dir << "/data\nredoDir = " << dir
                       << "/data\ndatabaseName = test\ntrace = off\n";
    pid = ::fork();
    if (pid == 0) {
      const std::string log = dir + "/server.log";
      std::FILE* out = std::freopen(log.c_str(), "a", stdout);
      (void)out;
      ::dup2(::fileno(stdout), 2);
      // The server's own faults belong to its tests; this one checks the load generator.
      ::setenv("TSAN_OPTIONS", "halt_on_error=0:exitcode=0:report_bugs=0", 1);
      ::execl(program.c_str(), program.c_str(), "-c", ini.c_str(), nullptr);
      // Reached only when execl fails. _Exit skips the exit handlers and stdio buffers that the
      // child copied from the test process, and the parent sees an early exit.
      std::_Exit(127);
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // About ten seconds of pauses for a slow start; an early exit of the child ends the wait at
    // once.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return;
      }
      if (client::Connect(addr)) {
        address = addr;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }

  // Has to be declared before dir, which is initialised from it.
  const testsupport::TempDir tmp{"loadgen-test"};
  const std::string dir = tmp.Path();
  pid_t pid = 0;
  std::string address;
};

// Every target made here has seed 5 and the default start and interval, so a test can rebuild the
// expected series from the target alone.
Target TargetOf(const ServerProcess& s) {
  return Target{s.Address(), 5, DefaultStart, DefaultInterval, 60};
}

// The test framework builds a new fixture for each test, so each one has an empty server of its
// own and metric IDs cannot collide between tests.
class WorkloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a missing server.
    ASSERT_FALSE(server.Address().empty()) << "the server did not start:\n" << server.Log();
  }
  ServerProcess server;
};

// 7 metrics over 3 connections with batches that do not divide the history: every measure
// arrives once, in order, with the generated value.
TEST_F(WorkloadsTest, IngestStoresExactlyTheSeries) {
  const Target t = TargetOf(server);
  // Metrics 11 to 17 with 1000 measures each, over 3 connections in batches of 384; the last
  // argument has the run create the metrics first.
  const IngestOptions o{MetricSet{11, 7, 1000}, 3, 384, true};
  auto p = RunIngest(t, o);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Name, "ingest");
  EXPECT_EQ(p->Conns, 3);
  EXPECT_EQ(p->Errors, 0) << p->FirstError;
  EXPECT_EQ(p->Items, 7000);
  EXPECT_EQ(p->Requests, 7 * 3);  // 384 + 384 + 232 per metric
  // There is one latency sample for each append; creating the metrics enters neither figure.
  EXPECT_EQ(p->Latency.Count, p->Requests);
  EXPECT_GT(p->Seconds, 0);

  auto c = client::Connect(t.Address);
  ASSERT_TRUE(c);
  for (uint32_t id = 11; id < 18; ++id) {
    Series want(t.Seed, id, t.Start, t.Interval);
    std::vector<proto::Measure> got;
    // The type alternates with the ID and each type has its own list call. Only timestamp and
    // value are kept, so that both fit the same comparison.
    if (MetricTypeOf(id) == Cumulative) {
      auto r = (*c)->ListAllCumulativeMeasures(id);
      ASSERT_TRUE(r) << r.error().Text();
      for (auto& m : *r) got.push_back({m.Timestamp, m.Value});
    } else {
      auto r = (*c)->ListAllInstantMeasures(id);
      ASSERT_TRUE(r) << r.error().Text();
      for (auto& m : *r) got.push_back({m.Timestamp, m.Value});
    }
    ASSERT_EQ(got.size(), 1000u) << "metric " << id;
    // The server lists newest first, while the series is generated oldest first.
    std::reverse(got.begin(), got.end());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want.Next()) << "metric " << id << " measure " << i;
  }

  // The same metrics again: the server refuses the duplicates and nothing is timed.
  auto again = RunIngest(t, o);
  // A refusal while the metrics are created fails the whole run, so there is no phase with an
  // error count to look at.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("Duplicate"), std::string::npos) << again.error().Text();
}

// Creation alone over more connections than the metrics divide into: every metric is added
// once, an ingest that creates nothing then fills them, and adding them again is refused on
// each connection's first request.
TEST_F(WorkloadsTest, CreateAddsEveryMetricOnce) {
  const Target t = TargetOf(server);
  const MetricSet set{101, 10, 50};
  auto p = RunCreate(t, set, 4);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Name, "create");
  EXPECT_EQ(p->Conns, 4);
  EXPECT_EQ(p->Errors, 0) << p->FirstError;
  EXPECT_EQ(p->Requests, 10);
  EXPECT_EQ(p->Items, 10);

  // Batches of 50 carry a metric's whole history in one request, and 10 metrics of 50 measures
  // make the 500 items.
  auto ingest = RunIngest(t, IngestOptions{set, 3, 50, false});
  ASSERT_TRUE(ingest) << ingest.error().Text();
  EXPECT_EQ(ingest->Errors, 0) << ingest->FirstError;
  EXPECT_EQ(ingest->Items, 500);

  auto again = RunCreate(t, set, 4);
  ASSERT_TRUE(again) << again.error().Text();
  // Unlike RunIngest, RunCreate still returns a phase when metrics are refused: one error for each
  // of the 4 connections, with no items.
  EXPECT_EQ(again->Errors, 4);
  EXPECT_EQ(again->Items, 0);
  EXPECT_NE(again->FirstError.find("Duplicate"), std::string::npos) << again->FirstError;
}

// Each read kind over a known history returns the records that history implies.
TEST_F(WorkloadsTest, ReadsCountTheRecordsOfEachKind) {
  const Target t = TargetOf(server);
  const MetricSet set{1, 4, 960};  // 10 days of 96 measures
  ASSERT_TRUE(RunIngest(t, IngestOptions{set, 2, 500, true}));
  struct Case {
    ReadKind kind;
    double recordsPerRequest;
  };
  // Full returns a metric's 960 measures, Range the 96 of one day, Periods one record for each of
  // the 10 days, and Current one value for each of the 4 metrics.
  const Case cases[] = {
      {ReadKind::Full, 960},
      {ReadKind::Range, 96},
      {ReadKind::Periods, 10},
      {ReadKind::Current, 4},
  };
  for (const Case& c : cases) {
    // 9 is the total over both connections, not a count for each, and it does not divide evenly
    // between them.
    auto p = RunReads(t, ReadOptions{set, c.kind, 2, 9, 1000});
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Name, ReadPhaseName(c.kind));
    EXPECT_EQ(p->Errors, 0) << p->Name << ": " << p->FirstError;
    EXPECT_EQ(p->Requests, 9) << p->Name;
    EXPECT_EQ(p->Conns, 2) << p->Name;
    EXPECT_DOUBLE_EQ(static_cast<double>(p->Items) / p->Requests, c.recordsPerRequest) << p->Name;
  }
}

TEST_F(WorkloadsTest, SmallAppendsAndMixed) {
  const Target t = TargetOf(server);
  auto small = RunSmallAppends(t, SmallAppendOptions{500, 5, 40, true});
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Errors, 0) << small->FirstError;
  // 5 metrics with 40 appends each, one measure per append, so requests and items are equal.
  EXPECT_EQ(small->Requests, 200);
  EXPECT_EQ(small->Items, 200);
  EXPECT_EQ(small->Latency.Count, 200);

  auto mixed = RunMixed(t, IngestOptions{MetricSet{1000, 6, 2000}, 2, 250, true},
                        {ReadKind::Range, ReadKind::Current}, 2);
  ASSERT_TRUE(mixed) << mixed.error().Text();
  // The ingest phase comes first, followed by one phase for each read kind in the order given.
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_EQ((*mixed)[0].Name, "ingest");
  EXPECT_EQ((*mixed)[0].Items, 12000);
  EXPECT_EQ((*mixed)[1].Name, "read-range");
  EXPECT_EQ((*mixed)[1].Conns, 2);
  EXPECT_EQ((*mixed)[2].Name, "read-current");
  for (const Phase& p : *mixed) {
    EXPECT_EQ(p.Errors, 0) << p.Name << ": " << p.FirstError;
    // RunMixed is given no number of reads, so all that can be required is that each phase made
    // some.
    EXPECT_GT(p.Requests, 0) << p.Name;
  }
  // Stopping here instead of leaving it to the destructor turns an unclean exit into a test
  // failure that shows the log.
  EXPECT_TRUE(server.Stop()) << server.Log();
}

// Over a cluster of two shards every task routes by ID: each shard holds exactly its own
// metrics with their whole series, and current-value reads span both shards.
TEST(WorkloadsClusterTest, EveryTaskRoutesByMetricID) {
  ServerProcess shards[2];
  std::vector<std::string> addresses;
  for (const ServerProcess& s : shards) {
    ASSERT_FALSE(s.Address().empty()) << "a shard did not start:\n" << s.Log();
    addresses.push_back(s.Address());
  }
  cluster::StaticMapSource source(cluster::StaticMapSource::FromAddresses(addresses));
  Target t = TargetOf(shards[0]);
  // With the address emptied, a task that ignored the cluster could not quietly write everything
  // to the first shard. The target holds only a pointer to source, which must outlive the runs.
  t.Address = "";
  t.Cluster = &source;
  const MetricSet set{21, 9, 300};
  auto ingest = RunIngest(t, IngestOptions{set, 3, 128, true});
  ASSERT_TRUE(ingest) << ingest.error().Text();
  EXPECT_EQ(ingest->Errors, 0) << ingest->FirstError;
  EXPECT_EQ(ingest->Items, 9 * 300);
  auto small = RunSmallAppends(t, SmallAppendOptions{500, 4, 10, true});
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Errors, 0) << small->FirstError;
  EXPECT_EQ(small->Items, 40);

  // The expected IDs come from the routing function itself. They are added in rising order, and
  // the comparison below depends on the server listing them in that order.
  std::vector<uint32_t> want[2];
  for (uint32_t id = 21; id < 30; ++id) want[cluster::ShardOf(id, 2)].push_back(id);
  for (uint32_t id = 500; id < 504; ++id) want[cluster::ShardOf(id, 2)].push_back(id);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "shard " << i);
    ASSERT_FALSE(want[i].empty()) << "the IDs all fall on one shard";
    auto c = client::Connect(addresses[static_cast<size_t>(i)]);
    ASSERT_TRUE(c);
    auto list = (*c)->ListMetrics(0, 0, 0);
    ASSERT_TRUE(list) << list.error().Text();
    std::vector<uint32_t> got;
    for (const client::MetricInfo& m : *list) got.push_back(m.MetricID);
    EXPECT_EQ(got, want[i]);
    for (uint32_t id : want[i]) {
      // The small-append metrics hold 10 measures instead of 300, so the timestamp expected below
      // does not apply to them.
      if (id >= 500) continue;
      auto current = (*c)->ListCurrentValues(std::vector<uint32_t>{id});
      ASSERT_TRUE(current && current->size() == 1);
      // Measure k lies at Start + k * Interval, so the last of 300 has k = 299; finding it as the
      // current value shows that the series reached its end on this shard.
      EXPECT_EQ(current->front().Timestamp, t.Start + 299 * t.Interval) << id;
    }
  }
  auto reads = RunReads(t, ReadOptions{set, ReadKind::Current, 2, 6, 1000});
  ASSERT_TRUE(reads) << reads.error().Text();
  EXPECT_EQ(reads->Errors, 0) << reads->FirstError;
  // Each of the 6 requests returns one value for all 9 metrics, so the answers of both shards have
  // to be joined.
  EXPECT_EQ(reads->Items, 6 * 9);
}

TEST(WorkloadsNoServerTest, ConnectFailureIsASetupError) {
  // Nothing is expected to listen on a port just found free, so the connection is refused.
  const Target t{"127.0.0.1:" + std::to_string(testsupport::FreePort()), 1, DefaultStart,
                 DefaultInterval, 5};
  auto p = RunIngest(t, IngestOptions{MetricSet{1, 4, 10}, 2, 10, true});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("dial tcp"), std::string::npos) << p.error().Text();
  EXPECT_FALSE(RunIngest(t, IngestOptions{MetricSet{1, 4, 10}, 2, 70000, true}));
  // A set of two metrics that starts at UINT32_MAX has no valid second ID, since adding 1 wraps to
  // 0.
  EXPECT_FALSE(RunReads(t, ReadOptions{MetricSet{UINT32_MAX, 2, 10}, ReadKind::Full, 1, 1, 1}));
}

TEST(WorkloadsNoServerTest, CSVHoldsTheSeries) {
  const testsupport::TempDir dir("loadgen-csv");
  // No address is needed, because the rows follow from the seed, start and interval alone.
  const Target t{"", 9, DefaultStart, DefaultInterval, 1};
  ASSERT_TRUE(WriteCSV(t, MetricSet{3, 2, 3}, dir.Path(), "run"));
  EXPECT_EQ(testsupport::ReadFile(dir.File("run.metrics.csv")),
            "metric_id,type,frac_digits\n3,cumulative,2\n4,instant,2\n");
  Series s3(9, 3, DefaultStart, DefaultInterval);
  Series s4(9, 4, DefaultStart, DefaultInterval);
  std::string want = "metric_id,timestamp,value\n";
  // The file holds all rows of one metric before those of the next, in ID order.
  for (Series* s : {&s3, &s4}) {
    for (int i = 0; i < 3; ++i) {
      const proto::Measure m = s->Next();
      char line[64];
      // Two decimals lose nothing, because the generated values are 2-digit decimals.
      std::snprintf(line, sizeof line, "%u,%u,%.2f\n", s->MetricID(), m.Timestamp, m.Value);
      want += line;
    }
  }
  EXPECT_EQ(testsupport::ReadFile(dir.File("run.measures.csv")), want);
  // The expected text above comes from Series too and would follow a change in it. These fixed
  // rows tie the file to known numbers: both metrics begin at 1672531200, the counter at 0.00 and
  // the gauge at 20.00.
  EXPECT_TRUE(want.starts_with("metric_id,timestamp,value\n3,1672531200,0.00\n")) << want;
  EXPECT_NE(want.find("\n4,1672531200,20.00\n"), std::string::npos) << want;
}

}  // namespace
}  // namespace zolt::loadgen
