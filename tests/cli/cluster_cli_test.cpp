// marvek against a cluster of four real `database` shards given with --shards: each command
// reaches the shards of its metrics, the lists and current values read as from one server,
// the status shows every shard, and a stopped shard fails only the commands that need it.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cluster/map.h"
#include "support/database.h"
#include "support/files.h"
#include "support/process.h"

namespace zolt::cli {
namespace {

using testsupport::Database;
using testsupport::ProgramPath;
using testsupport::ProgramRun;
using testsupport::RunProgram;

// The joined address list in SetUp and the metric placement in the tests are written out for four
// shards, so they must change along with this number.
constexpr int kShards = 4;

// Each test gets four fresh servers with empty directories, so metrics added by one test are not
// seen by another. Tests speak to them only through the program's command line, by way of Marvek
// and Expect.
class MarvekAgainstShards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Database::Built()) GTEST_SKIP() << "no database program built";
    // Servers are added in shard order: the index here is the shard number, both in the --shards
    // list and in what the tests expect of `address` and `servers`. A failed start is fatal and
    // keeps the test body from running.
    for (int i = 0; i < kShards; ++i) {
      dirs.push_back(std::make_unique<testsupport::TempDir>("marvek_cli_shard"));
      servers.push_back(std::make_unique<Database>(
          testsupport::DatabaseConfig{.dir = dirs.back()->Path(), .databaseName = "cli"}));
      ASSERT_TRUE(servers.back()->Start()) << servers.back()->Output();
      address.push_back("127.0.0.1:" + std::to_string(servers.back()->Port()));
    }
    shards = address[0] + "," + address[1] + "," + address[2] + "," + address[3];
  }

  // Puts the shard list ahead of the command, so callers pass only the command and its arguments.
  // The fixed time zone keeps printed times the same on every machine: 160 prints as 1970-01-01
  // 00:02:40.
  ProgramRun Marvek(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), {"--shards", shards});
    return RunProgram(ProgramPath("marvek"), args, {.env = {"TZ=UTC"}, .stdinText = in});
  }

  struct Step {
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string out;
    std::string err;
  };
  // Runs the steps in order against the same servers, so a step sees what earlier ones stored.
  // Status and both output streams must match exactly; a mismatch is reported with its command
  // line and the remaining steps still run.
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

  // Declared before `servers` because members are destroyed in reverse order: each directory
  // outlives the server working in it.
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  std::vector<std::unique_ptr<Database>> servers;
  std::vector<std::string> address;
  std::string shards;
};

TEST_F(MarvekAgainstShards, CommandsReadAsFromOneServer) {
  // Metric 1 is on shard 0, 4 on shard 1, 6 on shard 2 and 2 on shard 3.
  for (auto [id, shard] : {std::pair{1u, 0}, {4u, 1}, {6u, 2}, {2u, 3}})
    ASSERT_EQ(cluster::ShardOf(id, kShards), shard) << id;
  // The metrics are added out of order and live on different shards, yet `metrics` must list them
  // as 1, 2, 4, 6. `current` keeps the order asked for, repeats 6, and still prints the rest when
  // 99 is missing, though with status 1. For cumulative metric 4 the values 5 and 9 give a total
  // of 4; the second lies at 3700, in the hour starting at 3600, so that period carries the whole
  // increase.
  Expect({
      {{"add", "1", "instant", "1"}, "", 0, "metric 1 added: instant, 1 fractional digits\n", ""},
      {{"add", "4", "cumulative", "0"},
       "",
       0,
       "metric 4 added: cumulative, 0 fractional digits\n",
       ""},
      {{"add", "6", "instant", "2"}, "", 0, "metric 6 added: instant, 2 fractional digits\n", ""},
      {{"add", "2", "instant", "0"}, "", 0, "metric 2 added: instant, 0 fractional digits\n", ""},
      {{"add", "6", "instant", "2"}, "", 1, "", "marvek: add 6: Duplicate\n"},
      {{"append", "6"}, "100,2.5\n160,3\n", 0, "stored 2 of 2 measures\n", ""},
      {{"append", "6", "--resume"},
       "100,2.5\n160,3\n200,4\n",
       0,
       "skipped 2 measures at or before 1970-01-01 00:02:40, the metric's newest\n"
       "stored 1 of 1 measures\n",
       ""},
      {{"append", "2"}, "100,7\n", 0, "stored 1 of 1 measures\n", ""},
      {{"append", "4"}, "100,5\n3700,9\n", 0, "stored 2 of 2 measures\n", ""},
      {{"list", "6", "--csv", "--unix"}, "", 0, "time,value\n100,2.50\n160,3.00\n200,4.00\n", ""},
      {{"list", "4", "--csv", "--unix"}, "", 0, "time,value,total\n100,5,0\n3700,9,4\n", ""},
      {{"periods", "4", "hour", "--from", "1970-01-01", "--to", "1970-01-02", "--csv", "--unix"},
       "",
       0,
       "period,start,end,start_value,end_value,increase\n"
       "0,100,100,5,5,0\n"
       "3600,100,3700,5,9,4\n",
       ""},
      {{"get", "2", "--csv"}, "", 0, "metric,type,digits\n2,instant,0\n", ""},
      {{"current", "6", "1", "99", "2", "4", "6", "--csv", "--unix"},
       "",
       1,
       "metric,time,value\n6,200,4.00\n1,,\n2,100,7\n4,3700,9\n6,200,4.00\n",
       "marvek: current: NoMetric: 99\n"},
      {{"metrics", "--csv", "--unix"},
       "",
       0,
       "metric,type,digits,time,value\n1,instant,1,,\n2,instant,0,100,7\n4,cumulative,0,3700,"
       "9\n6,instant,2,200,4.00\n",
       ""},
      {{"metrics", "--csv", "--unix", "--type", "instant", "--from", "2"},
       "",
       0,
       "metric,type,digits,time,value\n2,instant,0,100,7\n6,instant,2,200,4.00\n",
       ""},
      {{"delete", "6"}, "", 0, "metric 6 deleted\n", ""},
      {{"get", "6"}, "", 1, "", "marvek: get 6: NoMetric\n"},
  });

  const ProgramRun status = Marvek({"status", "--csv"});
  ASSERT_EQ(status.status, 0) << status.err;
  std::string want = "shard,address,version,uptime,metrics,log,log_bytes,snapshot,connections\n";
  // Each row is a pattern, since uptime, log size and connections vary from run to run. Shard 2
  // shows 0 metrics because its only one, metric 6, was deleted above; the others hold one each.
  // The snapshot column is empty.
  for (int i = 0; i < kShards; ++i)
    want += std::to_string(i) + "," + address[static_cast<size_t>(i)] +
            ",1\\.0 \\(revision [^)]+\\),[0-9]+," + (i == 2 ? "0" : "1") +
            ",0,[1-9][0-9]*,,[1-9][0-9]*\n";
  // The match covers the whole output, so a missing, extra or misplaced row fails it.
  EXPECT_TRUE(std::regex_match(status.out, std::regex(want))) << status.out;
}

TEST_F(MarvekAgainstShards, AStoppedShardFailsOnlyWhatNeedsIt) {
  Expect({
      {{"add", "1", "instant", "1"}, "", 0, "metric 1 added: instant, 1 fractional digits\n", ""},
      {{"add", "6", "instant", "1"}, "", 0, "metric 6 added: instant, 1 fractional digits\n", ""},
  });
  // Stopped after the adds, so metric 6 exists but its shard refuses connections; metric 1 on
  // shard 0 stays reachable.
  ASSERT_EQ(servers[2]->Stop(), 0);
  const std::string shard2 = "shard 2 \\(" + address[2] + "\\): [^\n]*refused\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a regular expression
    std::string err;  // a regular expression
  };
  // `get 1` needs shard 0 alone and succeeds. `current` and `metrics` need shard 2 as well and
  // print nothing at all, not even what the other shards could answer. `status` is the exception:
  // it keeps the row of the stopped shard, with its address and seven empty cells, and still exits
  // 1.
  const Case cases[] = {
      {{"get", "1", "--csv"}, 0, "metric,type,digits\n1,instant,1\n", ""},
      {{"get", "6"}, 1, "", "marvek: get 6: " + shard2},
      {{"current", "1", "6"}, 1, "", "marvek: current: " + shard2},
      {{"metrics"}, 1, "", "marvek: metrics: " + shard2},
      {{"status", "--csv"},
       1,
       "shard,address,[^\n]*\n0,[^\n]+\n1,[^\n]+\n2," + address[2] + ",,,,,,,\n3,[^\n]+\n",
       "marvek: status: " + shard2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramRun r = Marvek(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

TEST_F(MarvekAgainstShards, ClusterOptionsAreChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Marvek already passes --shards, so a further -a or --etcd is enough to make a conflict. In the
  // third case --shards is given twice, and the second value, which has no port, is the one
  // complained about.
  const Case cases[] = {
      {{"-a", ":1", "status"}, "marvek: status: -a, --shards and --etcd exclude each other"},
      {{"--etcd", "127.0.0.1:1", "status"},
       "marvek: status: -a, --shards and --etcd exclude each other"},
      {{"--shards", "127.0.0.1", "status"}, "marvek: --shards: address 127.0.0.1: missing port"},
      {{"--cluster", "a/b", "status"}, "marvek: --cluster needs a cluster name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramRun r = Marvek(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // more text may follow the message.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace zolt::cli
