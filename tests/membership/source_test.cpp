/*
 * Tests the map source against a real local etcd: opening it, loading a map and following changes.
 * The keys are written with a separate etcd client, so the source sees them as another process's
 * changes. Maps collects what the watch delivers and lets the test wait for a map with a given
 * property, as the number and timing of deliveries are not fixed.
 */
#include "membership/source.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/etcd.h"

namespace zolt::membership {
namespace {

using namespace std::chrono_literals;

// The maps a watch delivered, for the test thread to wait on.
struct Maps {
  // Guards seen, which the watch's callback fills while the test reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<cluster::ShardMap> seen;

  std::function<void(const cluster::ShardMap&)> Fn() {
    return [this](const cluster::ShardMap& m) {
      std::lock_guard lk(mu);
      seen.push_back(m);
      cv.notify_all();
    };
  }
  // Waits for a map that satisfies pred; returns it.
  template <class P>
  std::optional<cluster::ShardMap> WaitFor(P pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu);
    std::optional<cluster::ShardMap> found;
    // Searches all maps from the first one at each wake, so a map that came before the wait began
    // counts too. On a timeout the result stays empty.
    cv.wait_for(lk, limit, [&] {
      for (auto& m : seen)
        if (pred(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
};

TEST(MapSource, FailsWhenEtcdDoesNotAnswer) {
  auto s = OpenMapSource("127.0.0.1:" + std::to_string(testsupport::FreePort()), "c");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("cannot connect"), std::string::npos) << s.error().Text();
  EXPECT_FALSE(OpenMapSource("nothost", "c"));
  EXPECT_FALSE(OpenMapSource("127.0.0.1:1", "bad/name"));
}

TEST(MapSource, LoadsWatchesAndComesBackAfterEtcdReturns) {
  testsupport::LocalEtcd etcd;
  ASSERT_EQ(etcd.Start(), "");
  etcd::Options opts;
  opts.Endpoints = {etcd.Endpoint()};
  etcd::Client c(opts);
  ASSERT_TRUE(c.Put(cluster::ConfigKey("prod"), cluster::EncodeConfig(2)));
  ASSERT_TRUE(c.Put(cluster::ShardKey("prod", 0), cluster::EncodeShard({"10.0.0.1:7000"})));
  // A neighbour's key for shard 1: that "prod" still shows its own shard 1 as unassigned proves
  // the clusters are kept apart.
  ASSERT_TRUE(c.Put(cluster::ShardKey("other", 1), cluster::EncodeShard({"x:1"})));

  auto src = OpenMapSource(etcd.Endpoint(), "prod");
  ASSERT_TRUE(src) << src.error().Text();
  auto m = (*src)->Load();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Shards, 2);
  EXPECT_EQ(m->AddressOf(0), "10.0.0.1:7000");
  EXPECT_EQ(m->StateOf(1), cluster::ShardState::Unassigned);

  Maps maps;
  (*src)->Watch(maps.Fn());
  ASSERT_TRUE(c.Put(cluster::ShardKey("prod", 1), cluster::EncodeShard({"10.0.0.2:7000"})));
  auto assigned = maps.WaitFor([](auto& x) { return x.AddressOf(1) == "10.0.0.2:7000"; });
  ASSERT_TRUE(assigned) << "the watch missed the assignment";
  // The delivered map is the whole one, with the untouched shard, and not just the change.
  EXPECT_EQ(assigned->AddressOf(0), "10.0.0.1:7000");

  // etcd goes and comes back on the same data: the watch follows the next change.
  etcd.Stop();
  ASSERT_EQ(etcd.Start(), "");
  // Written right after the restart, perhaps before the watch is back, so the watch must also
  // catch up on what it missed.
  ASSERT_TRUE(c.Put(cluster::ShardKey("prod", 0), cluster::EncodeShard({"10.0.0.3:7000"})));
  auto moved = maps.WaitFor([](auto& x) { return x.AddressOf(0) == "10.0.0.3:7000"; });
  ASSERT_TRUE(moved) << "the watch did not come back with etcd";
  // Each map is newer than the one before it.
  std::lock_guard lk(maps.mu);
  // Strictly newer, so one revision must not be delivered twice, not even across the restart.
  for (size_t i = 1; i < maps.seen.size(); ++i)
    EXPECT_GT(maps.seen[i].Revision, maps.seen[i - 1].Revision);
}

}  // namespace
}  // namespace zolt::membership
