#pragma once
// A client of a sharded cluster: the requests of Client, each routed by its metric ID to the
// shard cluster::ShardOf names, over one Connection per shard. Current values and the metric
// list span the shards: current values ask every shard involved at once (one task per shard
// beyond the caller's) and answer in the request's order; the metric list merges the shards'
// lists in ID order, paging each. Status sums the shards' (ShardStatuses gives each one).
//
// The map comes from a cluster::MapSource: loaded when the Cluster opens, then followed
// through the source's Watch. A change counts from the next request: a shard given another
// address drops its connection and dials the new one. Failures stay with their shard:
//   - a shard the map shows down (no serving member) or without an address fails at once,
//     without dialling ("shard 3 (127.0.0.1:7003): down in the cluster map");
//   - a dial that fails fails the request with the dial's error after the shard and its
//     address ("shard 3 (127.0.0.1:7003): dial tcp ...: Connection refused"), and for
//     Options::RedialAfter later requests fail the same way without dialling; the first
//     request after that dials again, so routing comes back when the shard does;
//   - a connection that fails during a request (or a walk its sink stopped) is dropped, and
//     the next request dials again at once;
//   - a refusal of the server comes back as the server's Error, the connection kept.
// The other shards serve on throughout.
//
// A Cluster belongs to one task at a time, like a Connection: its calls must not overlap.
// The source's watch callback may run on any task; it only leaves the new map for the next
// call to take, under a lock of its own. The Cluster may be destroyed before the source; the
// source must live while the Cluster opens.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "cluster/map.h"

namespace zolt::client {

class Cluster final : public Client {
 public:
  struct Options {
    client::Timeouts Timeouts{};  // of each shard's connection
    // After a failed dial, requests to the shard fail without dialling for this long.
    std::chrono::milliseconds RedialAfter{500};
  };

  // Loads the map from source and follows its changes; fails when the map cannot be loaded
  // or has no shards.
  static bin::Result<std::unique_ptr<Cluster>> Open(cluster::MapSource& source, Options options);
  static bin::Result<std::unique_ptr<Cluster>> Open(cluster::MapSource& source) {
    return Open(source, Options{});
  }
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  Result<void> AddMetric(const proto::AddMetricReq& req) override;
  Result<std::optional<proto::Metric>> GetMetric(uint32_t metricID) override;
  Result<AppendMeasuresResult> AppendMeasures(const proto::AppendMeasuresReq& req) override;
  Result<void> DeleteMetric(uint32_t metricID) override;
  Result<void> DeleteMeasures(uint32_t metricID, uint32_t since) override;

  Result<std::vector<InstantMeasure>> ListAllInstantMeasures(uint32_t metricID) override;
  Result<std::vector<InstantMeasure>> ListInstantMeasures(
      const proto::ListInstantMeasuresReq& req) override;
  Result<std::vector<CumulativeMeasure>> ListAllCumulativeMeasures(uint32_t metricID) override;
  Result<std::vector<CumulativeMeasure>> ListCumulativeMeasures(
      const proto::ListCumulativeMeasuresReq& req) override;
  Result<std::vector<InstantPeriod>> ListInstantPeriods(
      const proto::ListInstantPeriodsReq& req) override;
  Result<std::vector<CumulativePeriod>> ListCumulativePeriods(
      const proto::ListCumulativePeriodsReq& req) override;
  // Fails as a whole when a shard involved fails, with that shard's error.
  Result<std::vector<CurrentValue>> ListCurrentValues(std::span<const uint32_t> metricIDs) override;

  Result<WalkEnd> WalkAllInstantMeasures(uint32_t metricID,
                                         const RecordSink<InstantMeasure>& sink) override;
  Result<WalkEnd> WalkInstantMeasures(const proto::ListInstantMeasuresReq& req,
                                      const RecordSink<InstantMeasure>& sink) override;
  Result<WalkEnd> WalkAllCumulativeMeasures(uint32_t metricID,
                                            const RecordSink<CumulativeMeasure>& sink) override;
  Result<WalkEnd> WalkCumulativeMeasures(const proto::ListCumulativeMeasuresReq& req,
                                         const RecordSink<CumulativeMeasure>& sink) override;
  Result<WalkEnd> WalkInstantPeriods(const proto::ListInstantPeriodsReq& req,
                                     const RecordSink<InstantPeriod>& sink) override;
  Result<WalkEnd> WalkCumulativePeriods(const proto::ListCumulativePeriodsReq& req,
                                        const RecordSink<CumulativePeriod>& sink) override;

  // Every shard is asked; a shard that fails fails the list with its error.
  Result<std::vector<MetricInfo>> ListMetrics(uint32_t startID, uint16_t limit,
                                              uint8_t type) override;
  Result<uint64_t> ForEachMetric(uint32_t startID, uint8_t type, uint16_t pageSize,
                                 const std::function<bool(const MetricInfo&)>& each) override;
  // Sums the shards' metrics, log bytes and connections; the uptime is the least, the log
  // and snapshot numbers the greatest, the version the first shard's. Fails with the first
  // shard that fails.
  Result<ServerStatus> GetStatus() override;

  // One shard's status, or why it could not be had.
  struct ShardStatus {
    int32_t Shard = 0;
    std::string Address;                                          // "" when unassigned
    cluster::ShardState State = cluster::ShardState::Unassigned;  // in the map
    Result<ServerStatus> Status;
  };
  // Returns the status of every shard in shard order, asked of all at once.
  std::vector<ShardStatus> ShardStatuses();

  // Returns the connection of the shard that holds metricID, dialled when it has none (the
  // failures are those of a routed request); it stays owned by the Cluster, valid until the
  // next call on the Cluster. For calls that read one metric over the connection itself.
  Result<Connection*> ConnectionFor(uint32_t metricID);
  // Drops the connection of metricID's shard and dials it again.
  Result<Connection*> RedialFor(uint32_t metricID);

  // Returns the number of shards, fixed for the cluster's life.
  int32_t Shards() const { return shards; }
  // Returns the map the next request routes by.
  cluster::ShardMap Map();

 private:
  // What the watch callback leaves for the next call.
  struct Pending {
    std::mutex mu;
    std::optional<cluster::ShardMap> map;
  };
  struct Shard {
    std::string address;
    cluster::ShardState state = cluster::ShardState::Unassigned;
    std::unique_ptr<Connection> conn;
    std::optional<CallError> dialError;  // the last failed dial, until retryAt
    std::chrono::steady_clock::time_point retryAt{};
  };

  Cluster(cluster::ShardMap m, Options options);
  // Takes the map the watch left, if any.
  void follow();
  void apply(const cluster::ShardMap& m);
  // Returns the connection of shard i, or why the shard cannot be asked.
  Result<Connection*> conn(int32_t i);
  // Returns e with the shard and its address before its text, a server's error unchanged;
  // a local error drops the shard's connection.
  CallError failed(int32_t i, const CallError& e);
  std::string name(int32_t i) const;
  // Routes a call on one metric's connection.
  template <class F>
  auto route(uint32_t metricID, F call) -> decltype(call(std::declval<Connection&>()));
  // Runs call on shard i's connection; fails as a routed request fails.
  template <class F>
  auto onShard(int32_t i, F call) -> decltype(call(std::declval<Connection&>()));
  // Runs call(k, involved[k]) for every k at once, the first on this task.
  template <class F>
  void fanOut(std::span<const int32_t> involved, F call);

  const Options options;
  const int32_t shards;
  cluster::ShardMap map_;
  std::vector<Shard> shard_;
  std::vector<int32_t> everyShard;  // 0 to shards-1
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
};

}  // namespace zolt::client
