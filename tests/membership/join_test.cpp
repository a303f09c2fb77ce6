// Real `database` servers joining a cluster kept in a real local etcd, and `marvek cluster`
// managing and showing its map.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/client.h"
#include "cluster/map.h"
#include "etcd/etcd.h"
#include "support/database.h"
#include "support/etcd.h"
#include "support/process.h"

namespace zolt::membership {
namespace {

using namespace std::chrono_literals;
using testsupport::Database;
using testsupport::ProgramRun;

// Waits, checking now and then, until pred holds; false when limit passed first.
template <class P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps the limit right even when the system time is set during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // Looked at only after pred has failed, so pred is tried at least once even with a limit of
    // zero. A slow pred can overrun the limit, as it is not interrupted.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives each test its own etcd, so no map carries over between tests. The servers are locals of
// the test bodies and are destroyed before the fixture's directories and etcd, which they use.
class ClusterJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the built programs the test counts as skipped, not failed, and its body does not
    // run.
    if (!Database::Built() || !testsupport::ProgramBuilt("marvek"))
      GTEST_SKIP() << "database or marvek not built";
    ASSERT_EQ(etcd.Start(), "") << "the local etcd did not start";
  }

  // Appends the endpoint and the cluster name to each command, so callers pass just the command
  // itself. The cluster is always "prod", the one Server joins.
  ProgramRun Marvek(std::vector<std::string> args) {
    args.insert(args.end(), {"--etcd", etcd.Endpoint(), "--cluster", "prod"});
    return testsupport::RunProgram(testsupport::ProgramPath("marvek"), args);
  }
  void Init(int shards) {
    auto r = Marvek({"cluster", "init", "--shards", std::to_string(shards)});
    // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The status table as JSON rows, by shard.
  std::vector<nlohmann::json> Status() {
    auto r = Marvek({"cluster", "status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The false turns off exceptions: bad JSON gives a discarded value, which is not an array, so
    // the caller gets an empty list and a recorded failure.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << r.out;
    return j.is_array() ? j.get<std::vector<nlohmann::json>>() : std::vector<nlohmann::json>{};
  }
  std::string StateOf(int shard) {
    auto rows = Status();
    // A missing row or state gives "?", which equals no real state, so the caller's comparison
    // fails instead of indexing past the end.
    return size_t(shard) < rows.size() ? rows[size_t(shard)].value("state", "?") : "?";
  }
  // Makes a server configured for "prod" but does not start it: the caller picks Start, or Spawn
  // where the server may refuse. The directory goes into dirs, so it outlives the server. Text in
  // more is appended as further ini lines and needs its own line end.
  std::unique_ptr<Database> Server(int shard, std::string more = "") {
    auto d = std::make_unique<Database>(testsupport::DatabaseConfig{
        .dir = dirs.emplace_back(std::make_unique<testsupport::TempDir>())->Path(),
        .extraIni = "etcd = " + etcd.Endpoint() +
                    "\ncluster = prod\nshard = " + std::to_string(shard) + "\n" + more});
    return d;
  }
  // The form in which a server registers itself, so it can be compared with the map and used to
  // build a member key.
  static std::string Address(const Database& d) { return "127.0.0.1:" + std::to_string(d.Port()); }

  testsupport::LocalEtcd etcd;
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
};

TEST_F(ClusterJoin, ServerRegistersAndLeavesGoneAtACleanStop) {
  Init(2);
  auto db = Server(1);
  ASSERT_TRUE(db->Start()) << db->Output();
  EXPECT_NE(db->Output().find("joined cluster prod as shard 1 at " + Address(*db)),
            std::string::npos)
      << db->Output();
  auto rows = Status();
  ASSERT_EQ(rows.size(), 2u);
  // Compares the whole row, so an unassigned shard must show null for address and version, not
  // empty strings, and have no further fields.
  EXPECT_EQ(rows[0], nlohmann::json::parse(
                         R"({"shard":0,"address":null,"state":"unassigned","version":null})"));
  EXPECT_EQ(rows[1].value("address", ""), Address(*db));  // claimed by the server itself
  EXPECT_EQ(rows[1].value("state", ""), "up");
  EXPECT_FALSE(rows[1].value("version", "").empty());

  // A clean stop leaves a record and the state "gone"; a killed server ends as "down" instead, as
  // a later test shows.
  EXPECT_EQ(db->Stop(), 0) << db->Output();
  EXPECT_EQ(StateOf(1), "gone");
  // The gone member's key outlives its lease.
  etcd::Client c({.Endpoints = {etcd.Endpoint()}});
  // The address is part of the key, so this finds the record of this very server.
  auto kv = c.Get(cluster::MemberKey("prod", 1, Address(*db)));
  ASSERT_TRUE(kv && kv->Kvs.size() == 1);
  // In etcd a lease of 0 means that the key hangs on no lease and so does not expire.
  EXPECT_EQ(kv->Kvs[0].Lease, 0);

  // The table form has the four columns, the unassigned shard's cells blank.
  auto table = Marvek({"cluster", "status"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "shard  address          state       version")
      << table.out;
}

TEST_F(ClusterJoin, ServerRefusesWhatTheMapDoesNotGiveIt) {
  Init(4);
  // Nothing registers at this address, which is why the shard reads "down" at the end of the test.
  ASSERT_EQ(Marvek({"cluster", "assign", "3", "10.0.0.7:7000"}).status, 0);
  struct Case {
    const char* name;
    std::string ini;   // the cluster's keys
    std::string want;  // in the one error line
  };
  const std::string at = "etcd = " + etcd.Endpoint() + "\n";
  // A port that was just found free, so a connection to it is expected to be refused.
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // Each case breaks one condition for joining. Shard 4 is the first number past the end of a map
  // of four, whose shards run from 0 to 3.
  Case cases[] = {
      {"assigned elsewhere", at + "cluster = prod\nshard = 3\n",
       "shard 3 of cluster prod is assigned to 10.0.0.7:7000, not to 127.0.0.1:"},
      {"out of range", at + "cluster = prod\nshard = 4\n",
       "shard 4 is out of range: cluster prod has shards 0 to 3"},
      {"not initialised", at + "cluster = other\nshard = 0\n", "cluster other is not initialised"},
      {"etcd unreachable", "etcd = " + dead + "\ncluster = prod\nshard = 0\n",
       dead + ": cannot connect"},
      {"shard missing", at + "cluster = prod\n", "'shard' option is required with 'etcd'"},
  };
  for (const Case& tc : cases) {
    // Built by hand because Server always writes a full set of cluster keys, and these cases need
    // wrong or missing ones.
    auto d = std::make_unique<Database>(testsupport::DatabaseConfig{
        .dir = dirs.emplace_back(std::make_unique<testsupport::TempDir>())->Path(),
        .extraIni = tc.ini});
    d->Spawn();
    auto status = d->WaitExit(60s);
    // Stops the test when the server is still running, since there is no status to read then.
    ASSERT_TRUE(status) << tc.name << ": still running\n" << d->Output();
    EXPECT_EQ(*status, 1) << tc.name;
    EXPECT_NE(d->Errors().find(tc.want), std::string::npos) << tc.name << ":\n" << d->Errors();
    // The refusal has to come before the server announces that it has started.
    EXPECT_EQ(d->Output().find("database started"), std::string::npos) << tc.name;
  }
  // A refused server changed nothing in the map.
  auto rows = Status();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].value("address", ""), "10.0.0.7:7000");
  EXPECT_EQ(rows[3].value("state", ""), "down");
}

TEST_F(ClusterJoin, TwoServersRacingForOneShardOnlyOneServes) {
  Init(1);
  auto a = Server(0), b = Server(0);
  // Both are spawned without waiting for either, so that their claims can overlap.
  a->Spawn();
  b->Spawn();
  // Each either starts or exits refused; exactly one starts.
  auto settled = [](Database& d) {
    // An exited server counts as settled whatever it printed, so a refusal ends the wait as well
    // as a start does.
    return d.Output().find("database started") != std::string::npos || !d.Running();
  };
  ASSERT_TRUE(WaitUntil([&] { return settled(*a) && settled(*b); }, 60s));
  // Has to be fatal: with both or neither running, the choice of loser and winner below would mean
  // nothing.
  ASSERT_TRUE(a->Running() != b->Running()) << a->Output() << b->Output();
  Database& loser = a->Running() ? *b : *a;
  Database& winner = a->Running() ? *a : *b;
  // The loser's message names the winner's address, so it lost to the claim in the map and did not
  // fail for another reason.
  EXPECT_NE(loser.Errors().find("is assigned to " + Address(winner) + ", not to " + Address(loser)),
            std::string::npos)
      << loser.Errors();
  EXPECT_EQ(StateOf(0), "up");
}

TEST_F(ClusterJoin, KilledServerLapsesToDown) {
  Init(1);
  // A short lease keeps the wait for the lapse short.
  auto db = Server(0, "etcdLease = 2\n");
  ASSERT_TRUE(db->Start()) << db->Output();
  ASSERT_EQ(StateOf(0), "up");
  const std::string key = cluster::MemberKey("prod", 0, Address(*db));
  etcd::Options o{.Endpoints = {etcd.Endpoint()}};
  etcd::Client c(o);
  auto from = c.Get(key);
  ASSERT_TRUE(from);
  std::mutex mu;
  std::condition_variable cv;
  bool deleted = false;
  // Watches from the revision after the read, so a deletion cannot slip in between the two unseen.
  // The watcher is declared after the mutex, the condition and the flag its callback uses, and so
  // is destroyed before them.
  etcd::Watcher w(
      o, key, from->Revision + 1,
      [&](std::span<const etcd::Event> ev, int64_t) {
        std::lock_guard lk(mu);
        // A batch can hold several events; the flag is only ever set, so a later event does not
        // hide the deletion.
        for (auto& e : ev) deleted |= e.What == etcd::Event::Kind::Delete;
        cv.notify_all();
      },
      [](const bin::Error&) {});
  // The server is killed only once the watch is known to stand.
  ASSERT_TRUE(w.WaitCreated(30s));
  db->Kill();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return deleted; })) << "the member did not lapse";
  // Lets a callback that waits for the mutex go on while the status command runs.
  lk.unlock();
  EXPECT_EQ(StateOf(0), "down");
}

TEST_F(ClusterJoin, ServerKeepsServingWithoutEtcdAndRegistersAgain) {
  Init(1);
  auto db = Server(0, "etcdLease = 2\n");
  ASSERT_TRUE(db->Start()) << db->Output();
  etcd.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    return db->Output().find("WARN etcd is not answering") != std::string::npos;
  })) << db->Output();
  // Requests are answered all the while.
  auto conn = client::Connect(":" + std::to_string(db->Port()));
  // Opened while etcd is down, so it also shows that new clients are accepted then.
  ASSERT_TRUE(conn) << conn.error().Text();
  auto st = (*conn)->GetStatus();
  ASSERT_TRUE(st) << st.error().Text();

  // There is no second Init: the map has to come back from the data etcd kept, and the server has
  // to register in it by itself.
  ASSERT_EQ(etcd.Start(), "");
  ASSERT_TRUE(WaitUntil([&] {
    return db->Output().find("etcd answers again") != std::string::npos;
  })) << db->Output();
  EXPECT_EQ(StateOf(0), "up");
  // One line for the loss and one for the return, however long etcd was away.
  auto count = [&](std::string_view what) {
    size_t n = 0;
    // Each match moves at to its position, and ++at steps past it. With matches at 40 and 90 the
    // searches start at 0, 41 and 91, and n ends at 2.
    for (size_t at = 0; (at = db->Output().find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("etcd is not answering"), 1u);
  EXPECT_EQ(count("etcd answers again"), 1u);
  // The connection made during the outage still works after it.
  EXPECT_TRUE((*conn)->GetStatus());
  EXPECT_EQ(db->Stop(), 0);
  EXPECT_EQ(StateOf(0), "gone");
}

// The cluster and shard keys alone do not make a server join; without etcd it starts alone and
// must not even mention the cluster.
TEST_F(ClusterJoin, ServerWithoutEtcdPrintsNothingOfIt) {
  Database db(testsupport::DatabaseConfig{
      .dir = dirs.emplace_back(std::make_unique<testsupport::TempDir>())->Path(),
      .extraIni = "cluster = prod\nshard = 2\n"});
  ASSERT_TRUE(db.Start()) << db.Output();
  EXPECT_EQ(db.Output().find("cluster"), std::string::npos) << db.Output();
  EXPECT_EQ(db.Stop(), 0);
}

TEST_F(ClusterJoin, ClusterCommands) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // all of it, or in the error line when status is not 0
  };
  // The steps run in order on one etcd, and each relies on what the earlier ones left: the first
  // two need a map not yet initialised, the csv step needs the assignment before it. Status 2
  // stands for bad arguments, 1 for a request the map does not allow. 0 and 4097 lie just outside
  // the accepted range.
  Step steps[] = {
      {{"cluster", "status"}, 1, "cluster prod is not initialised (marvek cluster init --shards S"},
      {{"cluster", "assign", "0", "h:1"}, 1, "cluster prod is not initialised"},
      {{"cluster", "init", "--shards", "0"}, 2, "--shards 0: want a number from 1 to 4096"},
      {{"cluster", "init", "--shards", "4097"}, 2, "want a number from 1 to 4096"},
      {{"cluster", "init"}, 2, "cluster init needs --shards S"},
      {{"cluster", "init", "--shards", "3"}, 0, "cluster prod initialised with 3 shards\n"},
      {{"cluster", "init", "--shards", "8"},
       1,
       "cluster prod is already initialised with 3 shards"},
      {{"cluster", "assign", "3", "h:1"},
       1,
       "shard 3 is out of range: cluster prod has shards 0 to 2"},
      {{"cluster", "assign", "1", "nohost"}, 2, "address \"nohost\": want host:port"},
      {{"cluster", "assign", "1", "h:7000"}, 0, "shard 1 of cluster prod assigned to h:7000\n"},
      {{"cluster", "status", "--csv"},
       0,
       "shard,address,state,version\n0,,unassigned,\n1,h:7000,down,\n2,,unassigned,\n"},
      {{"cluster", "rebalance"}, 2, "unknown cluster command \"rebalance\""},
  };
  for (const Step& s : steps) {
    auto r = Marvek(s.args);
    std::string what = fmt::format("{}", fmt::join(s.args, " "));
    EXPECT_EQ(r.status, s.status) << what << "\n" << r.out << r.err;
    // A success must print exactly this text; for a failure it is enough that standard error
    // contains it.
    if (s.status == 0)
      EXPECT_EQ(r.out, s.out) << what;
    else
      EXPECT_NE(r.err.find(s.out), std::string::npos) << what << "\n" << r.err;
  }
  // etcd away: a clear failure naming it, soon.
  etcd.Stop();
  // The endpoint stays known after the stop, so the message can be checked for the address that
  // did not answer.
  auto r = Marvek({"cluster", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(etcd.Endpoint() + ": cannot connect"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zolt::membership
