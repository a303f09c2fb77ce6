// The cluster client and marvek --etcd over a map kept in a real local etcd, with four real
// shard servers: the map as created, assigned and registered in etcd routes every request,
// and its changes in etcd (a shard whose member goes, a shard given a new address) are
// followed by a client that keeps running.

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

  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  std::vector<std::unique_ptr<Database>> servers;
  for (int i = 0; i <= kShards; ++i) {  // the last one is where shard 3 moves
    dirs.push_back(std::make_unique<testsupport::TempDir>("marvek-etcd-shard"));
    servers.push_back(
        std::make_unique<Database>(testsupport::DatabaseConfig{.dir = dirs.back()->Path()}));
    ASSERT_TRUE(servers.back()->Start()) << servers.back()->Output();
  }

  etcd::Options opts;
  opts.Endpoints = {etcd.Endpoint()};
  const etcd::Client admin(opts);
  // A serving member as a server that joins registers itself.
  auto registerMember = [&](int32_t shard, const std::string& address) {
    return admin.Put(
        cluster::MemberKey(kCluster, shard, address),
        cluster::EncodeMember({shard, address, cluster::MemberState::Serving, "1.0", 1700000000}));
  };
  ASSERT_TRUE(membership::Init(admin, kCluster, kShards));
  for (int32_t i = 0; i < kShards; ++i) {
    const std::string a = Address(*servers[static_cast<size_t>(i)]);
    ASSERT_TRUE(membership::Assign(admin, kCluster, i, a));
    ASSERT_TRUE(registerMember(i, a));
  }

  auto source = membership::OpenMapSource(etcd.Endpoint(), kCluster);
  ASSERT_TRUE(source) << source.error().Text();
  auto opened = Cluster::Open(**source, {.RedialAfter = 0ms});
  ASSERT_TRUE(opened) << opened.error().Text();
  Cluster& c = **opened;
  ASSERT_EQ(c.Shards(), kShards);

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

  // Shard 1's member goes: the shard is down, and fails without being dialled.
  ASSERT_TRUE(admin.Delete(cluster::MemberKey(kCluster, 1, Address(*servers[1]))));
  ASSERT_TRUE(Follows(
      c, [](const cluster::ShardMap& m) { return m.StateOf(1) == cluster::ShardState::Down; }));
  auto down = c.GetMetric(ids[1]);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(),
            "shard 1 (" + Address(*servers[1]) + "): down in the cluster map (no serving member)");
  EXPECT_TRUE(c.GetMetric(ids[0]));
  ASSERT_TRUE(registerMember(1, Address(*servers[1])));
  ASSERT_TRUE(Follows(
      c, [](const cluster::ShardMap& m) { return m.StateOf(1) == cluster::ShardState::Up; }));
  EXPECT_TRUE(c.GetMetric(ids[1]));

  // Shard 3 is given to the fifth server: the next request goes there.
  const std::string moved = Address(*servers[kShards]);
  ASSERT_TRUE(registerMember(3, moved));
  ASSERT_TRUE(membership::Assign(admin, kCluster, 3, moved));
  ASSERT_TRUE(Follows(c, [&](const cluster::ShardMap& m) {
    return m.AddressOf(3) == moved && m.StateOf(3) == cluster::ShardState::Up;
  }));
  auto there = c.GetMetric(ids[3]);
  ASSERT_TRUE(there) << there.error().Text();
  EXPECT_FALSE(there->has_value()) << "still asked at the old address";
}

}  // namespace
}  // namespace zolt::client
