// The cluster client and marvek --etcd over a map kept in a real local etcd, with four real
// shard servers that join it: the map in etcd routes every request, and its changes (a shard
// whose server stops and comes back, a shard given to a new server) are followed by a client
// that keeps running.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/cluster.h"
#include "cluster/map.h"
#include "etcd/etcd.h"
#include "membership/admin.h"
#include "membership/source.h"
#include "support/database.h"
#include "support/etcd.h"
#include "support/files.h"
#include "support/process.h"
#include "zolt/zolt.h"

namespace zolt::client {
namespace {

using namespace std::chrono_literals;
using testsupport::Database;

constexpr int kShards = 4;
constexpr const char* kCluster = "e2e";

std::string Address(const Database& db) {
  return "127.0.0.1:" + std::to_string(db.Port());
}

// Returns the first ID from `from` on that shard holds.
uint32_t IDOn(int32_t shard, uint32_t from = 1) {
  while (cluster::ShardOf(from, kShards) != shard) ++from;
  return from;
}

// Waits until pred(map) holds for the map the cluster routes by; false after the limit.
template <class P>
bool Follows(Cluster& c, P pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred(c.Map())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ClusterThroughEtcd, RoutesByTheMapInEtcdAndFollowsItsChanges) {
  if (!Database::Built()) GTEST_SKIP() << "the database program is not built";
  if (!testsupport::ProgramBuilt("marvek")) GTEST_SKIP() << "marvek is not built";
  testsupport::LocalEtcd etcd;
  const std::string started = etcd.Start();
  if (started.find("missing") != std::string::npos) GTEST_SKIP() << started;
  ASSERT_EQ(started, "");
  etcd::Options opts;
  opts.Endpoints = {etcd.Endpoint()};
  const etcd::Client admin(opts);
  ASSERT_TRUE(membership::Init(admin, kCluster, kShards));

  // Servers that join shard i of the cluster; the last one is where shard 3 moves.
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  std::vector<std::unique_ptr<Database>> servers;
  auto server = [&](int32_t shard) {
    dirs.push_back(std::make_unique<testsupport::TempDir>("marvek-etcd-shard"));
    servers.push_back(std::make_unique<Database>(testsupport::DatabaseConfig{
        .dir = dirs.back()->Path(),
        .extraIni = "etcd = " + etcd.Endpoint() + "\ncluster = " + kCluster +
                    "\nshard = " + std::to_string(shard) + "\n",
        .port = testsupport::FreePort()}));
    return servers.back().get();
  };
  for (int32_t i = 0; i < kShards; ++i) {
    Database* db = server(i);
    ASSERT_TRUE(db->Start()) << db->Output();
  }

  auto source = membership::OpenMapSource(etcd.Endpoint(), kCluster);
  ASSERT_TRUE(source) << source.error().Text();
  auto opened = Cluster::Open(**source, {.RedialAfter = 0ms});
  ASSERT_TRUE(opened) << opened.error().Text();
  Cluster& c = **opened;
  ASSERT_EQ(c.Shards(), kShards);
  ASSERT_TRUE(Follows(c, [&](const cluster::ShardMap& m) {
    for (int32_t i = 0; i < kShards; ++i)
      if (m.StateOf(i) != cluster::ShardState::Up ||
          m.AddressOf(i) != Address(*servers[static_cast<size_t>(i)]))
        return false;
    return true;
  })) << "the servers did not all join";

  std::vector<uint32_t> ids;
  for (int32_t i = 0; i < kShards; ++i) {
    ids.push_back(IDOn(i, 100));
    ASSERT_TRUE(c.AddMetric({ids.back(), Instant, 1}));
    auto r = c.AppendMeasures({ids.back(), {{1000, static_cast<double>(i)}}});
    ASSERT_TRUE(r && r->WrittenCount == 1);
  }
  auto current = c.ListCurrentValues(std::vector<uint32_t>{ids[3], ids[0], ids[2], ids[1]});
  ASSERT_TRUE(current) << current.error().Text();
  ASSERT_EQ(current->size(), 4u);
  EXPECT_EQ(current->at(0).MetricID, ids[3]);
  EXPECT_EQ(current->at(0).Value, 3.0);

  // marvek reads the same map from etcd.
  const auto run = testsupport::RunProgram(
      testsupport::ProgramPath("marvek"),
      {"--etcd", etcd.Endpoint(), "--cluster", kCluster, "metrics", "--csv", "--unix"},
      {.env = {"TZ=UTC"}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string want = "metric,type,digits,time,value\n";
  std::vector<uint32_t> sorted = ids;
  std::ranges::sort(sorted);
  for (uint32_t id : sorted)
    want += std::to_string(id) + ",instant,1,1000," +
            std::to_string(cluster::ShardOf(id, kShards)) + ".0\n";
  EXPECT_EQ(run.out, want);

  // Shard 1's server stops: the map shows it down, and its requests fail without a dial
  // while the others serve; back on its address, the same client routes to it again.
  Database& one = *servers[1];
  ASSERT_EQ(one.Stop(), 0) << one.Output();
  ASSERT_TRUE(Follows(
      c, [](const cluster::ShardMap& m) { return m.StateOf(1) == cluster::ShardState::Down; }));
  auto down = c.GetMetric(ids[1]);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(),
            "shard 1 (" + Address(one) + "): down in the cluster map (no serving member)");
  EXPECT_TRUE(c.GetMetric(ids[0]));
  ASSERT_TRUE(one.Start()) << one.Output();
  ASSERT_TRUE(Follows(
      c, [](const cluster::ShardMap& m) { return m.StateOf(1) == cluster::ShardState::Up; }));
  auto back = c.GetMetric(ids[1]);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->has_value());

  // Shard 3 is given to a new server, which then joins: the next request goes there.
  Database* moved = server(3);
  const std::string to = "127.0.0.1:" + std::to_string(moved->Config().port);
  ASSERT_TRUE(membership::Assign(admin, kCluster, 3, to));
  ASSERT_TRUE(moved->Start()) << moved->Output();
  ASSERT_TRUE(Follows(c, [&](const cluster::ShardMap& m) {
    return m.AddressOf(3) == to && m.StateOf(3) == cluster::ShardState::Up;
  }));
  auto there = c.GetMetric(ids[3]);
  ASSERT_TRUE(there) << there.error().Text();
  EXPECT_FALSE(there->has_value()) << "still asked at the old address";
}

}  // namespace
}  // namespace zolt::client
