/*
 * Serves the worker's inbox: each wake-up drains the queued items, dispatches them in order, then
 * flushes the storage items and answers they made. A request that finds its metric busy is parked
 * on that metric, and a commit coming back from storage takes it up again. A change therefore has
 * two halves, a start that queues a storage item and a commit handler that finishes it. Scans of
 * stored pages are numbered, so that a deletion can hold its freed pages until older scans end. A
 * commit record may also ask for a snapshot, written before the next item is served.
 */
#include "worker/worker.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "zolt/abort.h"
#include "zolt/filenames.h"

namespace zolt::worker {

namespace {

// Helper tasks beside the notifier's lead. A second sender halves the time to answer a long
// list; more of them made each wake-up dearer in step, and gained nothing.
constexpr int notifierHelpers = 1;

// The place of a metric type in Worker::idsByType.
size_t typeSlot(zolt::MetricType type) {
  // Any type other than Instant lands in slot 0, so a metric has exactly one slot.
  return type == zolt::Instant ? 1 : 0;
}

// The worker's metrics as snapshot records: every metric but those whose add waits for its
// commit, as the closed logs do not hold them.
class SnapshotSource final : public snapshot::MetricSource {
 public:
  explicit SnapshotSource(const std::unordered_map<uint32_t, Metric>& metrics)
      : metrics(metrics), it(metrics.begin()) {
    // Counted ahead of the walk with the same test that Next uses, so that Count is right before
    // the first record: of 5 metrics with 2 adds in flight, it says 3 and Next yields 3.
    for (const auto& [id, m] : metrics) count += m.AddInFlight() ? 0 : 1;
    scratch.reserve(storage::DataPagePayloadSize);
  }
  size_t Count() const override { return count; }
  bool Next(snapshot::MetricRecord& out) override {
    for (; it != metrics.end(); ++it) {
      if (it->second.AddInFlight()) continue;
      // One scratch buffer is lent to every record in turn, so a caller should be done with a
      // record before it asks for the next.
      out = it->second.SnapshotRecord(it->first, scratch);
      // Steps past the metric before returning, or the next call would yield it again.
      ++it;
      return true;
    }
    return false;
  }

 private:
  const std::unordered_map<uint32_t, Metric>& metrics;
  std::unordered_map<uint32_t, Metric>::const_iterator it;
  size_t count = 0;
  std::vector<uint8_t> scratch;
};

}  // namespace

// Inbox, StorageInbox, ExitCh and WaitGroup are dereferenced here, so they must not be null.
// Members are initialised in the order of their declaration in the class, whatever the order of
// this list.
Worker::Worker(Options opt)
    : inbox(*opt.Inbox),
      storageInbox(*opt.StorageInbox),
      dir(std::move(opt.Dir)),
      databaseName(std::move(opt.DatabaseName)),
      snapshotNumber(opt.SnapshotNumber),
      tmp(enc::tmpTimeSize + enc::tmpValueSize),
      exitCh(*opt.ExitCh),
      waitGroup(*opt.WaitGroup),
      pages(opt.Pages),
      log(std::move(opt.Log)),
      hold(opt.Hold),
      stats(opt.Stats) {
  metrics.reserve(opt.ReplayMetrics.size());
  for (auto& [id, rm] : opt.ReplayMetrics) {
    // rm has been moved from by the next line, so the type is read from the metric just built.
    // Recovered metrics are indexed at once, as no commit will come for them.
    auto [it, _] = metrics.try_emplace(id, std::move(rm));
    indexMetric(id, it->second.Type());
  }
  if (stats) {
    stats->metrics.store(static_cast<int64_t>(metrics.size()), std::memory_order_relaxed);
    stats->snapshotNumber.store(snapshotNumber, std::memory_order_relaxed);
  }
}

void Worker::indexMetric(uint32_t id, zolt::MetricType type) {
  idsByType[typeSlot(type)].insert(id);
}

void Worker::unindexMetric(uint32_t id, zolt::MetricType type) {
  idsByType[typeSlot(type)].erase(id);
}

std::unique_ptr<Worker> New(Options opt) {
  return std::make_unique<Worker>(std::move(opt));
}

// The pointer survives the adding of other metrics, as the map never moves its elements, but dies
// when this metric's deletion commits.
const Metric* Worker::FindMetric(uint32_t id) const {
  auto it = metrics.find(id);
  return it == metrics.end() ? nullptr : &it->second;
}

void Worker::Run() {
  std::optional<Notifier> n;
  try {
    n.emplace(notifierHelpers);
    notifier = &*n;
  } catch (const std::system_error&) {
    // Without a thread to spare the worker sends its answers itself.
  }
  for (;;) {
    const inbox::Wakeup w = inbox.Wait(exitCh);
    // Exit is looked at first: when both flags are set, the items still in the inbox are not
    // served.
    if (w.exit) {
      // Cleared because n ends with this call: a later doWork must send its answers itself.
      notifier = nullptr;
      if (n) n->Stop();
      log::Line(log::Level::Info, "worker done");
      waitGroup.Done();
      return;
    }
    if (w.ready) doWork();
  }
}

void Worker::doWork() {
  inbox.DrainInto(drained);
  for (WorkerItem& item : drained) dispatch(std::move(item));
  // Clearing keeps the vector's capacity for the next wake-up.
  drained.clear();
  flush();
}

// Nothing here empties toStorage or replies, so the calls below must leave them empty. Otherwise
// the second flush of a doWork that wrote a snapshot would push the same items again.
void Worker::flush() {
  storageInbox.PushAll(toStorage);
  if (notifier) {
    // The event front's requesters are told without a wake-up of a thread of theirs.
    replies.SendWaking();
    notifier->Hand(replies);
  } else {
    replies.SendAll();
  }
}

// Takes fresh items and parked ones alike. The handlers given an rvalue may move the request into
// a metric's queue; those given a const reference answer at once and never park it.
void Worker::dispatch(WorkerItem&& item) {
  std::visit(overloaded{
                 [&](AddMetricReq& r) { AddMetric(std::move(r)); },
                 [&](GetMetricReq& r) { GetMetric(r); },
                 [&](DeleteMetricReq& r) { DeleteMetric(std::move(r)); },
                 [&](AppendMeasuresReq& r) { AppendMeasures(std::move(r)); },
                 [&](DeleteMeasuresReq& r) { DeleteMeasures(std::move(r)); },
                 [&](FullScanReq& r) { FullScan(std::move(r)); },
                 [&](RangeScanReq& r) { RangeScan(std::move(r)); },
                 [&](ListCurrentValuesReq& r) { ListCurrentValues(r); },
                 [&](storage::Changes& c) { applyCommits(std::move(c)); },
                 [&](ScanDone& d) { EndScan(d); },
                 [&](ListMetricsReq& r) { ListMetrics(r); },
                 [&](std::monostate&) {
                   Abort(UnknownWorkerQueueItemBug,
                         fmt::format("bug: unknown worker queue item type {}", ItemTypeName(item)));
                 },
             },
             item);
}

// The metric enters the map before its commit, so a second add of the same ID is a duplicate even
// while the first is in flight. The same holds for an ID whose deletion has not committed yet.
// ListMetrics does not show the new metric until onMetricAddCommited indexes it.
void Worker::AddMetric(AddMetricReq&& req) {
  if (metrics.contains(req.MetricID)) {
    log::Line(log::Level::Info, "add metric duplicate");
    reply<uint8_t>(std::move(req.ResultCh), MetricDuplicate);
    return;
  }
  auto [it, _] = metrics.try_emplace(req.MetricID, req.MetricType, req.FracDigits);
  it->second.StartAdd(std::move(req.ResultCh));
  toStorage.emplace_back(storage::MetricAdd{req.MetricID, req.MetricType, req.FracDigits});
}

void Worker::GetMetric(const GetMetricReq& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(req.ResultCh, GetMetricResult{static_cast<zolt::MetricType>(0), 0, NoMetric});
    return;
  }
  reply(req.ResultCh, GetMetricResult{it->second.Type(), it->second.FracDigits(), Succeed});
}

// Only starts the deletion: the metric stays in the map until onMetricDeleteCommited erases it.
void Worker::DeleteMetric(DeleteMetricReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), DeleteMetricResult{NoMetric, 0});
    return;
  }
  Metric& m = it->second;
  // Scans reading its stored pages do not hold it up: the pages it frees are held instead.
  if (!m.Free()) {
    m.Wait(std::move(req));
    return;
  }
  m.StartMetricDeletion(std::move(req.ResultCh));
  // Reads the index level tails after the deletion has started, so StartMetricDeletion must leave
  // them in place.
  storage::MetricPages freed = pagesToFree(req.MetricID, m, "deleteMetric");
  toStorage.emplace_back(
      storage::MetricDelete{req.MetricID, std::move(freed.IndexPages), std::move(freed.DataPages)});
}

void Worker::DeleteMeasures(DeleteMeasuresReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), DeleteMeasuresResult{NoMetric, 0});
    return;
  }
  Metric& m = it->second;
  // Scans reading its stored pages do not hold it up: the pages it frees are held instead.
  if (!m.Free()) {
    m.Wait(std::move(req));
    return;
  }
  // Since is not used: every measure of the metric goes.
  m.StartMeasuresDeletion(std::move(req.ResultCh));
  storage::MetricPages freed = pagesToFree(req.MetricID, m, "deleteMeasures");
  toStorage.emplace_back(storage::MeasuresDelete{req.MetricID, std::move(freed.IndexPages),
                                                 std::move(freed.DataPages)});
}

// Lists the pages by walking down from the metric's index level tails. Damage makes the list
// shorter but does not stop the deletion.
storage::MetricPages Worker::pagesToFree(uint32_t metricID, const Metric& m, const char* op) {
  storage::MetricPages freed = storage::CollectMetricPages(pages, m.IndexLevelTails());
  if (freed.Damage) {
    // Pages that could not be listed stay allocated: lost space, never a page in two uses.
    const std::string line = fmt::format("{}: metric {}: {}; the pages below it stay allocated", op,
                                         metricID, freed.Damage->Text());
    if (log)
      log(line);
    else
      log::Line(log::Level::Error, line);
  }
  // Held whatever it frees: a scan may read any stored page, and the hold only delays the
  // reuse of the freed pages.
  if (!runningScans.empty()) {
    // The mark is the number the next scan will get, so later scans do not prolong the hold: with
    // scans 4 and 6 running and nextScan at 7, the mark is 7 and only those two count.
    heldDeletions.push_back(nextScan);
    if (hold) hold->Hold();
  }
  return freed;
}

// Must run after the scan was started with nextScan. A scan that does not continue leaves the
// number to the next one: at 5, it stays 5; a continuing scan is recorded as 5 and nextScan
// becomes 6.
void Worker::countScan(bool continues) {
  if (!continues) return;
  runningScans.insert(nextScan);
  ++nextScan;
}

void Worker::AppendMeasures(AppendMeasuresReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), MeasuresAppendResult{NoMetric, 0});
    return;
  }
  Metric& m = it->second;
  if (m.XLocked()) {
    m.Wait(std::move(req));
    return;
  }
  // tmp is shared by all metrics, which works because only one append is evaluated at a time.
  m.AppendMeasures(std::move(req), tmp, toStorage, replies);
}

void Worker::FullScan(FullScanReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), FullScanResult{NoMetric, 0, 0});
    return;
  }
  Metric& m = it->second;
  // Checked before the lock, so a request of the wrong type is refused at once and never waits.
  if (req.MetricType != m.Type()) {
    reply(std::move(req.ResultCh), FullScanResult{WrongMetricType, 0, 0});
    return;
  }
  // A scan that arrives behind a waiting deletion queues too, so that it does not overtake the
  // deletion.
  if (m.XLocked() || m.DeletionWaiting()) {
    m.Wait(std::move(req));
    return;
  }
  countScan(m.StartFullScan(req, nextScan, replies));
}

void Worker::RangeScan(RangeScanReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), RangeScanResult{NoMetric, 0, 0, 0, {}});
    return;
  }
  Metric& m = it->second;
  if (req.MetricType != m.Type()) {
    reply(std::move(req.ResultCh), RangeScanResult{WrongMetricType, 0, 0, 0, {}});
    return;
  }
  if (m.XLocked() || m.DeletionWaiting()) {
    m.Wait(std::move(req));
    return;
  }
  countScan(m.StartRangeScan(req, nextScan, replies));
}

// Unknown IDs are left out without an error, so the answer can be shorter than the request. Values
// are the committed ones; an append still in flight does not show.
void Worker::ListCurrentValues(const ListCurrentValuesReq& req) {
  for (uint32_t id : req.MetricIDs) {
    auto it = metrics.find(id);
    if (it == metrics.end()) continue;
    const Metric& m = it->second;
    req.ResponseWriter->BufferValue(
        atree::CurrentValue{id, m.CommitedLastTimestamp(), m.CommitedLastValue()});
  }
  // Queued after the last BufferValue, so the requester hears of the end with the whole list in
  // its writer.
  reply(req.ResultCh, ListCurrentValuesDone{});
}

void Worker::ListMetrics(const ListMetricsReq& req) {
  // Both types' IDs merged in order, or one type's alone.
  using It = std::set<uint32_t>::const_iterator;
  std::array<It, 2> at, end;
  for (size_t t = 0; t < idsByType.size(); ++t) {
    const bool wanted =
        req.MetricType == 0 || typeSlot(static_cast<zolt::MetricType>(req.MetricType)) == t;
    end[t] = idsByType[t].end();
    // StartID itself is included. The slot that is not wanted starts at its end, so the merge
    // below treats it as used up.
    at[t] = wanted ? idsByType[t].lower_bound(req.StartID) : end[t];
  }
  for (uint32_t left = req.Limit; left > 0; --left) {
    const bool more0 = at[0] != end[0];
    const bool more1 = at[1] != end[1];
    if (!more0 && !more1) break;
    // Takes the smaller head, testing for the end before reading either. With {2, 5} and {3},
    // StartID 3 and Limit 2, the heads are 5 and 3, so the list is 3, then 5.
    const size_t t = !more1 || (more0 && *at[0] < *at[1]) ? 0 : 1;
    const uint32_t id = *at[t]++;
    auto it = metrics.find(id);
    // An indexed ID is always in the map, since a deletion unindexes before it erases; a miss
    // means the two have come apart.
    if (it == metrics.end())
      Abort(NoMetricBug, fmt::format("listMetrics: metric {} not found", id));
    const Metric& m = it->second;
    const uint32_t ts = m.CommitedLastTimestamp();
    // No measure is stored at time 0: a newest timestamp of 0 means none.
    req.ResponseWriter->BufferMetric(atree::MetricInfo{id, m.Type(), m.FracDigits(), ts != 0, ts,
                                                       ts != 0 ? m.CommitedLastValue() : 0});
  }
  reply(req.ResultCh, ListMetricsDone{});
}

void Worker::EndScan(const ScanDone& done) {
  // Each counted scan must end exactly once; a number not in the set was never counted or has
  // already ended.
  if (runningScans.erase(done.Scan) == 0)
    Abort(NoRLockBug, fmt::format("endScan: no read lock on the metric {}", done.MetricID));
  // The set's first number is the oldest running scan. With scans 4 and 6 running and marks 5 and
  // 7, the end of 4 releases mark 5, as 6 >= 5, and the end of 6 releases mark 7.
  while (!heldDeletions.empty() &&
         (runningScans.empty() || *runningScans.begin() >= heldDeletions.front())) {
    heldDeletions.pop_front();
    if (hold) hold->Release();
  }
}

// ---- commits ------------------------------------------------------------------------------

void Worker::applyCommits(storage::Changes&& changes) {
  for (storage::Commit& c : changes.Commits) {
    std::visit(overloaded{
                   [&](storage::MetricAddCommited& x) { onMetricAddCommited(x); },
                   [&](storage::MetricDeleteCommited& x) { onMetricDeleteCommited(x); },
                   [&](storage::MeasuresDeleteCommited& x) { onMeasuresDeleteCommited(x); },
                   [&](storage::MeasuresAppendCommited& x) { onMeasuresAppendCommited(x); },
                   [&](storage::MeasuresAppendWithGrowCommited& x) {
                     onMeasuresAppendWithGrowCommited(std::move(x));
                   },
                   [](std::monostate&) {},
               },
               c);
  }
  // Adds still in flight are counted too, but the figure moves only when a commit record arrives.
  if (stats) stats->metrics.store(static_cast<int64_t>(metrics.size()), std::memory_order_relaxed);
  if (changes.SnapshotNumberCh) {
    // The requesters of the commits above need not wait while the snapshot is written.
    flush();
    const auto began = std::chrono::steady_clock::now();
    // Raised first, as the file takes the new number: after snapshot 7 this one is written and
    // reported as 8.
    ++snapshotNumber;
    // The source walks the live map, so no item may be dispatched until the snapshot is written.
    SnapshotSource source(metrics);
    const snapshot::WriteSnapshotIn in{snapshotNumber,
                                       snapshot::snapshotWriteBufferSize,
                                       &source,
                                       changes.FrozenIndexPagesCount,
                                       changes.IndexPageNumbers,
                                       changes.FrozenDataPagesCount,
                                       changes.DataPageNumbers};
    if (auto r =
            snapshot::writeSnapshot(GetSnapshotFilePath(dir, databaseName, snapshotNumber), in);
        !r)
      Abort(WriteSnapshotFailed, r.error());
    const auto took = std::chrono::steady_clock::now() - began;
    if (stats) {
      stats->snapshots.fetch_add(1, std::memory_order_relaxed);
      stats->snapshotNumber.store(snapshotNumber, std::memory_order_relaxed);
      stats->snapshotSeconds.Observe(std::chrono::duration<double>(took).count());
    }
    log::Line(
        log::Level::Info,
        fmt::format("snapshot {} written: {} metrics in {} ms", snapshotNumber, source.Count(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Sent last, since the storage writer waits for this number and must not go on before the file
    // is written.
    changes.SnapshotNumberCh->Send(snapshotNumber);
  }
}

void Worker::onMetricAddCommited(const storage::MetricAddCommited& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(MetricAddedBug, fmt::format("metric {} not found after commit", commit.MetricID));
  it->second.OnAddCommited(replies);
  // Indexed only now that the add is committed, and before the waiting requests are served.
  indexMetric(commit.MetricID, it->second.Type());
  takeUpWaiting(commit.MetricID);
}

void Worker::onMetricDeleteCommited(const storage::MetricDeleteCommited& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("deleteMetric: metric {} not found", commit.MetricID));
  Metric& m = it->second;
  if (!m.XLocked())
    Abort(NoXLockBug,
          fmt::format("deleteMetric: xlock not set for the metric {}", commit.MetricID));
  // The parked requests are answered here and not dispatched again, because their metric is about
  // to go.
  for (WorkerItem& w : m.TakeWaiting()) {
    std::visit(
        overloaded{
            [&](AppendMeasuresReq& r) {
              reply(std::move(r.ResultCh), MeasuresAppendResult{NoMetric, 0});
            },
            [&](FullScanReq& r) {
              reply(std::move(r.ResultCh), FullScanResult{NoMetric, 0, 0});
            },
            [&](RangeScanReq& r) {
              reply(std::move(r.ResultCh), RangeScanResult{NoMetric, 0, 0, 0, {}});
            },
            [&](GetMetricReq& r) {
              reply(std::move(r.ResultCh),
                    GetMetricResult{static_cast<zolt::MetricType>(0), 0, NoMetric});
            },
            [&](DeleteMetricReq& r) {
              reply(std::move(r.ResultCh), DeleteMetricResult{NoMetric, 0});
            },
            [&](DeleteMeasuresReq& r) {
              reply(std::move(r.ResultCh), DeleteMeasuresResult{NoMetric, 0});
            },
            [&](auto&) {
              Abort(UnknownMetricWaitQueueItemBug,
                    fmt::format("bug: unknown metric wait queue item type {}", ItemTypeName(w)));
            },
        },
        w);
  }
  m.OnMetricDeleteCommited(replies);
  // Must come before the erase, which ends the life of m and of the type read from it.
  unindexMetric(commit.MetricID, m.Type());
  metrics.erase(it);
}

void Worker::onMeasuresDeleteCommited(const storage::MeasuresDeleteCommited& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("deleteMeasures: metric {} not found", commit.MetricID));
  Metric& m = it->second;
  if (!m.XLocked())
    Abort(NoXLockBug,
          fmt::format("deleteMeasures: xlock not set for the metric {}", commit.MetricID));
  m.OnMeasuresDeleteCommited(replies);
  // The metric itself stays, so parked requests are served again and meet it without its measures.
  takeUpWaiting(commit.MetricID);
}

void Worker::onMeasuresAppendCommited(const storage::MeasuresAppendCommited& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug,
          fmt::format("onMeasuresAppendCommited: metric {} not found", commit.MetricID));
  const uint32_t id = commit.MetricID;
  // Comes before the parked requests are taken up, so that they meet the metric in its committed
  // state.
  it->second.OnMeasuresAppendCommited(replies);
  takeUpWaiting(id);
}

void Worker::onMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("finAppendMeasures: metric {} not found", commit.MetricID));
  // Copied out because the commit is moved from on the next line.
  const uint32_t id = commit.MetricID;
  it->second.OnMeasuresAppendWithGrowCommited(std::move(commit), replies);
  takeUpWaiting(id);
}

// TakeWaiting hands over the whole queue first, so a request parked again is not met twice in this
// loop. With a measures deletion and a scan waiting, the deletion starts and locks the metric, and
// the scan goes back to wait for its commit.
void Worker::takeUpWaiting(uint32_t metricID) {
  auto it = metrics.find(metricID);
  if (it == metrics.end()) return;
  for (WorkerItem& item : it->second.TakeWaiting()) dispatch(std::move(item));
}

}  // namespace zolt::worker
