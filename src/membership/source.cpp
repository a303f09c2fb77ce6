/*
 * Loads a cluster's map from etcd and passes newer maps to registered watchers. The source's
 * thread loads and delivers a map, then opens an etcd watch from the following revision. The
 * watch's callbacks just set flags and wake the thread, which reloads the whole map instead of
 * applying events. A failed load or a broken watch leads back to the start after a growing pause.
 * mu_ guards the stop flag, the delivered revision and the watcher list, and is not held during
 * loads or watcher calls.
 */
#include "membership/source.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "membership/admin.h"

namespace zolt::membership {

namespace {

// The map source over etcd. Load may be called from any task; Watch starts the source's own
// task on the first call, which ends when the source goes.
class EtcdMapSource final : public cluster::MapSource {
 public:
  EtcdMapSource(etcd::Options opts, std::string cluster)
      : opts_(std::move(opts)), client_(opts_), cluster_(std::move(cluster)) {}

  // The thread uses the other members, so it is joined before they go. The source must not be
  // destroyed from within an onChange call, which runs on the very thread joined here.
  ~EtcdMapSource() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (task_.joinable()) task_.join();
  }

  bin::Result<cluster::ShardMap> Load() override { return LoadMap(client_, cluster_); }

  // A watcher added after a map was delivered is first called for the next newer one, so it needs
  // Load to learn the current map.
  void Watch(std::function<void(const cluster::ShardMap&)> onChange) override {
    std::lock_guard lk(mu_);
    watchers_.push_back(std::move(onChange));
    if (!task_.joinable()) task_ = std::thread([this] { Run(); });
  }

 private:
  // Gives the map to every watcher when it is newer than the last one given.
  void Deliver(const cluster::ShardMap& m) {
    std::vector<std::function<void(const cluster::ShardMap&)>> watchers;
    {
      std::lock_guard lk(mu_);
      // A reload after a reconnect may find nothing new: with delivered_ at 12, a map of revision
      // 12 is dropped and one of 13 goes out.
      if (m.Revision <= delivered_) return;
      delivered_ = m.Revision;
      // Copied so that the calls below run without the mutex; a watcher may then call Watch itself
      // without deadlock.
      watchers = watchers_;
    }
    for (auto& w : watchers) w(m);
  }

  // Waits up to d unless the source is going; returns false when it is.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return stop_; });
  }

  void Run() {
    constexpr std::chrono::milliseconds kFirstBackoff{100}, kMaxBackoff{2000};
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      auto m = Load();
      if (!m) {
        if (!Pause(backoff)) return;
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      Deliver(*m);
      bool changed = false, broken = false;
      // Starting just past the loaded revision leaves no gap between load and watch: after a map
      // of revision 12 the watch begins at 13, so a change made in between is still reported.
      auto watcher = std::make_unique<etcd::Watcher>(
          opts_, cluster::Prefix(cluster_), m->Revision + 1,
          [&](std::span<const etcd::Event>, int64_t) {
            std::lock_guard lk(mu_);
            changed = true;
            cv_.notify_all();
          },
          [&](const bin::Error&) {
            std::lock_guard lk(mu_);
            broken = true;
            cv_.notify_all();
          });
      std::unique_lock lk(mu_);
      while (!stop_ && !broken) {
        cv_.wait(lk, [&] { return stop_ || broken || changed; });
        if (stop_ || broken) break;
        // Cleared before the reload, so that an event arriving during Load sets it again and
        // causes another pass. Events that pile up before a wake-up share one reload.
        changed = false;
        lk.unlock();
        auto next = Load();
        if (next) {
          // Reset only after a reload prompted by the watch. If loads succeed but the watch keeps
          // breaking, the pauses still grow: 100, 200, 400, 800, 1600, then 2000 ms.
          backoff = kFirstBackoff;
          Deliver(*next);
        }
        lk.lock();
        if (!next) broken = true;
      }
      bool going = stop_;
      lk.unlock();
      // Dropped with mu_ released, as the callbacks lock it, and before changed and broken, which
      // they refer to, go out of scope.
      watcher.reset();
      if (going || !Pause(backoff)) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  }

  // Must stay declared before client_, which is constructed from it.
  etcd::Options opts_;
  etcd::Client client_;
  std::string cluster_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int64_t delivered_ = 0;  // the revision of the last map given to the watchers
  std::vector<std::function<void(const cluster::ShardMap&)>> watchers_;
  std::thread task_;
};

}  // namespace

bin::Result<cluster::ShardMap> LoadMap(const etcd::Client& client, std::string_view cluster) {
  auto r = client.GetPrefix(cluster::Prefix(cluster));
  if (!r) return std::unexpected(r.error());
  std::vector<cluster::KeyValue> keys;
  keys.reserve(r->Kvs.size());
  for (auto& kv : r->Kvs) keys.push_back({std::move(kv.Key), std::move(kv.Value)});
  return cluster::MapFromKeys(cluster, keys, r->Revision);
}

// The trial load brings an etcd or map error to the caller at opening; its map is discarded, and
// no thread runs until Watch.
bin::Result<std::unique_ptr<cluster::MapSource>> OpenMapSource(etcd::Options opts,
                                                               std::string_view cluster) {
  if (auto ok = CheckClusterName(cluster); !ok) return std::unexpected(ok.error());
  auto src = std::make_unique<EtcdMapSource>(std::move(opts), std::string(cluster));
  if (auto m = src->Load(); !m) return std::unexpected(m.error());
  return std::unique_ptr<cluster::MapSource>(std::move(src));
}

bin::Result<std::unique_ptr<cluster::MapSource>> OpenMapSource(std::string_view endpoints,
                                                               std::string_view cluster) {
  auto eps = etcd::ParseEndpoints(endpoints);
  if (!eps) return std::unexpected(eps.error());
  etcd::Options opts;
  opts.Endpoints = std::move(*eps);
  return OpenMapSource(std::move(opts), cluster);
}

}  // namespace zolt::membership
