/*
 * Routes metric requests to the shards of a cluster and merges the answers of requests that span
 * them. A single-metric call goes through route, which takes a waiting map with follow, and then
 * onShard, which gets a connection from conn and passes errors through failed. Spanning calls run
 * follow once on the caller's task, before fanOut starts tasks that use onShard directly. Those
 * tasks take no lock: each works on a different entry of shard_ and writes a different result
 * slot. The one lock guards pending, which the map source's callback fills.
 */
#include "client/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <queue>
#include <system_error>
#include <thread>

namespace zolt::client {

namespace {

// Lets one return statement serve functions of different Result types, since an unexpected value
// converts to each of them. A bin::Error passed in becomes a CallError on the way.
std::unexpected<CallError> Failed(CallError e) {
  return std::unexpected<CallError>(std::move(e));
}

}  // namespace

bin::Result<std::unique_ptr<Cluster>> Cluster::Open(cluster::MapSource& source, Options options) {
  auto m = source.Load();
  if (!m) return bin::Fail(m.error().Wrap("load the cluster map"));
  // Checked before construction, because the constructor casts the count to size_t to size shard_:
  // a count of -1 would ask for an enormous vector.
  if (m->Shards <= 0 || m->Shards > cluster::kMaxShards)
    return bin::Fail(
        fmt::format("cluster \"{}\" has no shards: it was not initialised", m->Cluster));
  std::unique_ptr<Cluster> c(new Cluster(std::move(*m), options));
  // The callback holds a weak reference to pending and no pointer to the Cluster, so a change
  // reported after the Cluster is gone finds nothing to lock and does nothing.
  source.Watch([pending = std::weak_ptr<Pending>(c->pending)](const cluster::ShardMap& next) {
    if (auto p = pending.lock()) {
      std::lock_guard lock(p->mu);
      // Overwrites a map that no call has taken yet: after two changes between requests only the
      // later one is applied.
      p->map = next;
    }
  });
  return c;
}

Cluster::Cluster(cluster::ShardMap m, Options options)
    : options(options), shards(m.Shards), shard_(static_cast<size_t>(m.Shards)) {
  // fanOut takes a list of shard numbers; this ready-made one makes its k equal to the shard
  // number i.
  for (int32_t i = 0; i < shards; ++i) everyShard.push_back(i);
  apply(m);
}

Cluster::~Cluster() = default;

// Must run on the caller's task before any fan-out, because apply may destroy connections and
// rewrite the entries that the tasks use.
void Cluster::follow() {
  std::optional<cluster::ShardMap> next;
  {
    std::lock_guard lock(pending->mu);
    // The swap empties pending, so a map is applied once. Applying it after the lock is released
    // keeps the callback from waiting while connections are closed.
    next.swap(pending->map);
  }
  if (next) apply(*next);
}

// Compares shard by shard, so a map that changes only shard 2 leaves the other connections open.
// On construction the entries are still empty and unassigned, and the same loop fills them in.
void Cluster::apply(const cluster::ShardMap& m) {
  for (int32_t i = 0; i < shards; ++i) {
    Shard& s = shard_[static_cast<size_t>(i)];
    const std::string& address = m.AddressOf(i);
    const cluster::ShardState state = m.StateOf(i);
    if (address != s.address || state != s.state) {
      // A new address, or a shard that came up or went down: what was known of the old
      // connection counts no more.
      s.conn.reset();
      // Forgetting the failure also ends the redial wait: a shard that moves 100 ms after a failed
      // dial is dialled by the next request.
      s.dialError.reset();
      s.address = address;
      s.state = state;
    }
  }
  map_ = m;
}

cluster::ShardMap Cluster::Map() {
  follow();
  return map_;
}

std::string Cluster::name(int32_t i) const {
  const std::string& address = shard_[static_cast<size_t>(i)].address;
  if (address.empty()) return fmt::format("shard {}", i);
  return fmt::format("shard {} ({})", i, address);
}

// The order matters: the map's state comes first, then an open connection, then a remembered dial
// failure, and only then a new dial. The caller must have run follow and pass i from 0 to
// shards-1. The returned pointer stays owned by the shard's entry.
Result<Connection*> Cluster::conn(int32_t i) {
  Shard& s = shard_[static_cast<size_t>(i)];
  switch (s.state) {
    case cluster::ShardState::Unassigned:
      return Failed(bin::Error(fmt::format("{}: no address in the cluster map", name(i))));
    case cluster::ShardState::Down:
      return Failed(
          bin::Error(fmt::format("{}: down in the cluster map (no serving member)", name(i))));
    case cluster::ShardState::Up:
      break;
  }
  if (s.conn) return s.conn.get();
  const auto now = std::chrono::steady_clock::now();
  // The steady clock keeps the wait independent of changes to the system time.
  if (s.dialError && now < s.retryAt) return Failed(*s.dialError);
  auto c = Connect(s.address, options.Timeouts);
  if (!c) {
    // Stored with the shard's name already in front, so requests refused during the wait report
    // the same text as the one that dialled.
    s.dialError = CallError(c.error().Wrap(name(i)));
    s.retryAt = now + options.RedialAfter;
    return Failed(*s.dialError);
  }
  s.dialError.reset();
  s.conn = std::move(*c);
  return s.conn.get();
}

// A server error arrives as a complete reply, so the connection can carry the next request. After
// a local error the position in the reply stream is unknown, and a later request could read
// leftovers of this one, so the connection goes.
CallError Cluster::failed(int32_t i, const CallError& e) {
  if (e.ServerError()) return e;
  shard_[static_cast<size_t>(i)].conn.reset();
  return CallError(e.AsError().Wrap(name(i)));
}

Result<Connection*> Cluster::ConnectionFor(uint32_t metricID) {
  follow();
  return conn(cluster::ShardOf(metricID, shards));
}

// Pointers obtained earlier for this shard dangle after the reset. Since conn does the dialling, a
// remembered failure whose retryAt still lies ahead is returned without a new attempt.
Result<Connection*> Cluster::RedialFor(uint32_t metricID) {
  follow();
  const int32_t i = cluster::ShardOf(metricID, shards);
  shard_[static_cast<size_t>(i)].conn.reset();
  return conn(i);
}

template <class F>
auto Cluster::route(uint32_t metricID, F call) -> decltype(call(std::declval<Connection&>())) {
  // Done here and not in onShard, which also runs inside fan-out tasks, where replacing the map
  // would race with the other tasks.
  follow();
  return onShard(cluster::ShardOf(metricID, shards), call);
}

// Touches only the entry of shard i, which is what lets tasks run it side by side; two tasks must
// not be given the same shard.
template <class F>
auto Cluster::onShard(int32_t i, F call) -> decltype(call(std::declval<Connection&>())) {
  auto c = conn(i);
  if (!c) return Failed(c.error());
  auto r = call(**c);
  if (!r) return Failed(failed(i, r.error()));
  // Only walks yield a WalkEnd, and the comparison would not compile for other results. A walk
  // that reached its end keeps its connection.
  if constexpr (std::is_same_v<decltype(r), Result<WalkEnd>>) {
    // A stopped walk left the rest of its answer unread and closed the connection.
    if (*r == WalkEnd::Stopped) shard_[static_cast<size_t>(i)].conn.reset();
  }
  return r;
}

// Returns only when each call has finished, since the jthreads join as tasks is destroyed. That
// makes it sound for call to be shared by reference and for callers to read their result slots
// right afterwards.
template <class F>
void Cluster::fanOut(std::span<const int32_t> involved, F call) {
  std::vector<std::jthread> tasks;
  tasks.reserve(involved.size());
  // Starts at 1 because the caller's task takes entry 0: four shards need three extra tasks, and a
  // single shard needs none.
  for (size_t k = 1; k < involved.size(); ++k) {
    try {
      tasks.emplace_back([&call, k, i = involved[k]] { call(k, i); });
    } catch (const std::system_error&) {
      // No task to be had: this shard is asked in its turn.
      call(k, involved[k]);
    }
  }
  // Comes after the loop so that the other shards are already working while this task waits for
  // its own.
  if (!involved.empty()) call(0, involved[0]);
}

// ---- requests on one metric ----------------------------------------------------------------

Result<void> Cluster::AddMetric(const proto::AddMetricReq& req) {
  // Capturing by reference is enough here and in the requests below, as route runs the lambda
  // before it returns.
  return route(req.MetricID, [&](Connection& c) { return c.AddMetric(req); });
}

Result<std::optional<proto::Metric>> Cluster::GetMetric(uint32_t metricID) {
  return route(metricID, [&](Connection& c) { return c.GetMetric(metricID); });
}

Result<AppendMeasuresResult> Cluster::AppendMeasures(const proto::AppendMeasuresReq& req) {
  return route(req.MetricID, [&](Connection& c) { return c.AppendMeasures(req); });
}

Result<void> Cluster::DeleteMetric(uint32_t metricID) {
  return route(metricID, [&](Connection& c) { return c.DeleteMetric(metricID); });
}

Result<void> Cluster::DeleteMeasures(uint32_t metricID, uint32_t since) {
  return route(metricID, [&](Connection& c) { return c.DeleteMeasures(metricID, since); });
}

Result<std::vector<InstantMeasure>> Cluster::ListAllInstantMeasures(uint32_t metricID) {
  return route(metricID, [&](Connection& c) { return c.ListAllInstantMeasures(metricID); });
}

Result<std::vector<InstantMeasure>> Cluster::ListInstantMeasures(
    const proto::ListInstantMeasuresReq& req) {
  return route(req.MetricID, [&](Connection& c) { return c.ListInstantMeasures(req); });
}

Result<std::vector<CumulativeMeasure>> Cluster::ListAllCumulativeMeasures(uint32_t metricID) {
  return route(metricID, [&](Connection& c) { return c.ListAllCumulativeMeasures(metricID); });
}

Result<std::vector<CumulativeMeasure>> Cluster::ListCumulativeMeasures(
    const proto::ListCumulativeMeasuresReq& req) {
  return route(req.MetricID, [&](Connection& c) { return c.ListCumulativeMeasures(req); });
}

Result<std::vector<InstantPeriod>> Cluster::ListInstantPeriods(
    const proto::ListInstantPeriodsReq& req) {
  return route(req.MetricID, [&](Connection& c) { return c.ListInstantPeriods(req); });
}

Result<std::vector<CumulativePeriod>> Cluster::ListCumulativePeriods(
    const proto::ListCumulativePeriodsReq& req) {
  return route(req.MetricID, [&](Connection& c) { return c.ListCumulativePeriods(req); });
}

Result<WalkEnd> Cluster::WalkAllInstantMeasures(uint32_t metricID,
                                                const RecordSink<InstantMeasure>& sink) {
  // The sink runs while the connection is in the middle of an answer. It must not call this
  // Cluster, whose follow could drop that very connection.
  return route(metricID, [&](Connection& c) { return c.WalkAllInstantMeasures(metricID, sink); });
}

Result<WalkEnd> Cluster::WalkInstantMeasures(const proto::ListInstantMeasuresReq& req,
                                             const RecordSink<InstantMeasure>& sink) {
  return route(req.MetricID, [&](Connection& c) { return c.WalkInstantMeasures(req, sink); });
}

Result<WalkEnd> Cluster::WalkAllCumulativeMeasures(uint32_t metricID,
                                                   const RecordSink<CumulativeMeasure>& sink) {
  return route(metricID,
               [&](Connection& c) { return c.WalkAllCumulativeMeasures(metricID, sink); });
}

Result<WalkEnd> Cluster::WalkCumulativeMeasures(const proto::ListCumulativeMeasuresReq& req,
                                                const RecordSink<CumulativeMeasure>& sink) {
  return route(req.MetricID, [&](Connection& c) { return c.WalkCumulativeMeasures(req, sink); });
}

Result<WalkEnd> Cluster::WalkInstantPeriods(const proto::ListInstantPeriodsReq& req,
                                            const RecordSink<InstantPeriod>& sink) {
  return route(req.MetricID, [&](Connection& c) { return c.WalkInstantPeriods(req, sink); });
}

Result<WalkEnd> Cluster::WalkCumulativePeriods(const proto::ListCumulativePeriodsReq& req,
                                               const RecordSink<CumulativePeriod>& sink) {
  return route(req.MetricID, [&](Connection& c) { return c.WalkCumulativePeriods(req, sink); });
}

// ---- requests that span the shards ---------------------------------------------------------

Result<std::vector<CurrentValue>> Cluster::ListCurrentValues(std::span<const uint32_t> metricIDs) {
  // The limit holds for the whole request, before it is split by shard. An empty request passes,
  // involves no shard and gives an empty list.
  if (metricIDs.size() > MaxRequestItems)
    return Failed(bin::Error(fmt::format("wrong metric IDs qty: {}", metricIDs.size())));
  follow();
  // Each shard is asked for its IDs in the request's order; its answer keeps that order and
  // leaves out the metrics it does not hold, so one pass over the request puts the answers
  // back together.
  std::vector<int32_t> shardOf(metricIDs.size());
  // Maps a shard to its position in involved and asked, -1 while it has none. IDs falling on
  // shards 2, 0, 2 give involved {2, 0}, slot[2] = 0 and slot[0] = 1, with the first and third ID
  // in asked[0].
  std::vector<int32_t> slot(static_cast<size_t>(shards), -1);
  std::vector<int32_t> involved;
  std::vector<std::vector<uint32_t>> asked;
  for (size_t n = 0; n < metricIDs.size(); ++n) {
    const int32_t i = cluster::ShardOf(metricIDs[n], shards);
    shardOf[n] = i;
    int32_t& k = slot[static_cast<size_t>(i)];
    if (k < 0) {
      k = static_cast<int32_t>(involved.size());
      involved.push_back(i);
      asked.emplace_back();
    }
    asked[static_cast<size_t>(k)].push_back(metricIDs[n]);
  }
  // Sized before the fan-out, so tasks assign to existing elements and the vector never moves
  // under them.
  std::vector<Result<std::vector<CurrentValue>>> answers(involved.size());
  fanOut(involved, [&](size_t k, int32_t i) {
    answers[k] = onShard(i, [&](Connection& c) { return c.ListCurrentValues(asked[k]); });
  });
  // Errors are looked for before the merge, which dereferences each answer. With several failures
  // the shard met first in the request wins.
  for (const auto& a : answers)
    if (!a) return Failed(a.error());
  std::vector<CurrentValue> out;
  out.reserve(metricIDs.size());
  std::vector<size_t> next(involved.size(), 0);
  for (size_t n = 0; n < metricIDs.size(); ++n) {
    const size_t k = static_cast<size_t>(slot[static_cast<size_t>(shardOf[n])]);
    const std::vector<CurrentValue>& a = *answers[k];
    // An ID that is not at the head of its shard's answer is taken as not held. Asked for 10, 20,
    // 30 and answered {10, 30}, the pass takes 10, skips 20 while 30 waits, then takes 30.
    if (next[k] < a.size() && a[next[k]].MetricID == metricIDs[n]) out.push_back(a[next[k]++]);
  }
  // Leftovers show that an answer did not follow the request: {30, 10} for 10, 20, 30 leaves 10
  // untaken. It is treated as a local failure, so that shard's connection is dropped.
  for (size_t k = 0; k < involved.size(); ++k)
    if (next[k] != answers[k]->size())
      return Failed(
          failed(involved[k], bin::Error("current values: an answer out of the request's order")));
  return out;
}

Result<std::vector<MetricInfo>> Cluster::ListMetrics(uint32_t startID, uint16_t limit,
                                                     uint8_t type) {
  follow();
  // Used only to cut the merged list; the shards receive limit as given, zero included.
  const size_t most = limit == 0 ? proto::MaxListMetrics : limit;
  std::vector<Result<std::vector<MetricInfo>>> lists(everyShard.size());
  // The first `most` metrics of the cluster are among the first `most` of each shard.
  fanOut(everyShard, [&](size_t k, int32_t i) {
    lists[k] = onShard(i, [&](Connection& c) { return c.ListMetrics(startID, limit, type); });
  });
  std::vector<MetricInfo> out;
  for (auto& l : lists) {
    if (!l) return Failed(l.error());
    // Marks where the sorted part ends and the new shard's list begins. inplace_merge needs both
    // halves in ID order: {1, 4} and {2, 3} become {1, 2, 3, 4}.
    const size_t mid = out.size();
    out.insert(out.end(), l->begin(), l->end());
    std::inplace_merge(
        out.begin(), out.begin() + static_cast<ptrdiff_t>(mid), out.end(),
        [](const MetricInfo& a, const MetricInfo& b) { return a.MetricID < b.MetricID; });
  }
  // Three shards with a limit of 100 can bring 300 metrics together.
  if (out.size() > most) out.resize(most);
  return out;
}

// Merges the shards' pages through a heap holding at most one head per shard, so memory stays near
// one page per shard. The callback runs on the caller's task. When a later page fails, the error
// is returned although earlier metrics were already handed over.
Result<uint64_t> Cluster::ForEachMetric(uint32_t startID, uint8_t type, uint16_t pageSize,
                                        const std::function<bool(const MetricInfo&)>& each) {
  follow();
  const size_t page = pageSize == 0 ? proto::MaxListMetrics : pageSize;
  // One page of each shard at a time; a shard's next page is asked for when its last one is
  // used up, before its next metric is compared with the other shards' heads.
  struct Cursor {
    std::vector<MetricInfo> page;
    size_t pos = 0;
    // True when the shard has no page after this one.
    bool ended = false;
  };
  std::vector<Cursor> cursors(static_cast<size_t>(shards));
  std::vector<std::optional<CallError>> errors(cursors.size());
  // Writes only shard i's cursor, so the first pages can be fetched side by side; later ones are
  // fetched one at a time by the merge loop.
  auto fetch = [&](int32_t i, uint32_t from) -> std::optional<CallError> {
    Cursor& cur = cursors[static_cast<size_t>(i)];
    auto l = onShard(
        i, [&](Connection& c) { return c.ListMetrics(from, static_cast<uint16_t>(page), type); });
    if (!l) return l.error();
    cur.page = std::move(*l);
    cur.pos = 0;
    // A short page is the last one. The size test comes first and also covers an empty page, for
    // which back() would be invalid. After the greatest ID, adding 1 would wrap to 0 and start the
    // list over.
    cur.ended = cur.page.size() < page || cur.page.back().MetricID == UINT32_MAX;
    return std::nullopt;
  };
  fanOut(everyShard, [&](size_t k, int32_t i) { errors[k] = fetch(i, startID); });
  for (const auto& e : errors)
    if (e) return Failed(*e);

  using Head = std::pair<uint32_t, int32_t>;  // a shard's next metric ID, and the shard
  // std::greater puts the smallest ID on top, where the default order would give the largest.
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  for (int32_t i = 0; i < shards; ++i)
    if (!cursors[static_cast<size_t>(i)].page.empty())
      heads.emplace(cursors[static_cast<size_t>(i)].page.front().MetricID, i);
  uint64_t count = 0;
  while (!heads.empty()) {
    const int32_t i = heads.top().second;
    heads.pop();
    Cursor& cur = cursors[static_cast<size_t>(i)];
    // Counted before the callback, so the metric at which it stops is included.
    ++count;
    if (!each(cur.page[cur.pos])) return count;
    if (++cur.pos == cur.page.size()) {
      if (cur.ended) continue;
      // The start ID is computed before fetch replaces the page it is read from.
      if (auto e = fetch(i, cur.page.back().MetricID + 1)) return Failed(*e);
      // Happens when a shard's metrics fill their pages exactly: 200 metrics in pages of 100 give
      // two full pages and then an empty one. Not pushing a head takes the shard out of the merge.
      if (cur.page.empty()) continue;
    }
    heads.emplace(cur.page[cur.pos].MetricID, i);
  }
  return count;
}

std::vector<Cluster::ShardStatus> Cluster::ShardStatuses() {
  follow();
  std::vector<ShardStatus> out(static_cast<size_t>(shards));
  // Filled in before anything is asked, so a shard that fails still shows its address and state
  // next to the error.
  for (int32_t i = 0; i < shards; ++i) {
    out[static_cast<size_t>(i)].Shard = i;
    out[static_cast<size_t>(i)].Address = shard_[static_cast<size_t>(i)].address;
    out[static_cast<size_t>(i)].State = shard_[static_cast<size_t>(i)].state;
  }
  fanOut(everyShard, [&](size_t k, int32_t i) {
    out[k].Status = onShard(i, [](Connection& c) { return c.GetStatus(); });
  });
  return out;
}

Result<ServerStatus> Cluster::GetStatus() {
  ServerStatus sum;
  bool first = true;
  for (ShardStatus& s : ShardStatuses()) {
    if (!s.Status) return Failed(s.Status.error());
    const ServerStatus& st = *s.Status;
    // The first shard seeds the uptime, because a minimum needs a real starting value. Uptimes of
    // 50, 20 and 90 seconds then give 20.
    if (first) {
      sum.Version = st.Version;
      sum.UptimeSeconds = st.UptimeSeconds;
      first = false;
    }
    sum.UptimeSeconds = std::min(sum.UptimeSeconds, st.UptimeSeconds);
    sum.Metrics += st.Metrics;
    sum.LogNumber = std::max(sum.LogNumber, st.LogNumber);
    sum.LogBytes += st.LogBytes;
    sum.SnapshotNumber = std::max(sum.SnapshotNumber, st.SnapshotNumber);
    sum.Connections += st.Connections;
  }
  return sum;
}

}  // namespace zolt::client
