#pragma once
// The worker is the single task that owns the in-memory state of every metric. Connection
// tasks push request records into its inbox and wait on the record's result queue; the
// storage writer pushes a Changes record after each batch. The worker serves the items in
// push order, hands every change to storage and answers a change only when its commit comes
// back. Only the worker task touches Worker and Metric state, so none of it is locked.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inbox/inbox.h"
#include "stats/stats.h"
#include "storage/free_hold.h"
#include "storage/items.h"
#include "storage/page_reader.h"
#include "storage/replay_metric.h"
#include "worker/messages.h"
#include "worker/metric.h"
#include "worker/notifier.h"

namespace zolt::worker {

struct Options {
  WorkerInbox* Inbox = nullptr;
  storage::StorageInbox* StorageInbox = nullptr;
  std::string Dir;
  std::string DatabaseName;
  inbox::ExitSignal* ExitCh = nullptr;
  inbox::WaitGroup* WaitGroup = nullptr;
  int64_t SnapshotNumber = 0;  // the newest snapshot found at start-up; 0 for none
  // Reads the sealed index pages that a deletion lists; it must outlive the worker. Without
  // one a deletion lists only the pages its tails name.
  const storage::PageReader* Pages = nullptr;
  // The server log, for damage met while listing a deletion's pages; standard output if unset.
  std::function<void(std::string_view)> Log = nullptr;
  // The metrics as recovery rebuilt them; their page buffers become the metrics' own.
  storage::ReplayMetrics ReplayMetrics = {};
  // Held for each deletion whose freed pages older scans still read, so that the storage
  // writer keeps them out of the free lists; must outlive the worker. May be unset.
  storage::FreeHold* Hold = nullptr;
  // The server's figures the worker keeps up to date (metrics held, snapshots); must outlive
  // the worker. May be unset.
  stats::Stats* Stats = nullptr;
};

class Worker {
 public:
  // Checks nothing; the inboxes, exit signal and wait group must outlive the worker.
  explicit Worker(Options opt);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The body of the worker task: serves the inbox until the exit signal fires, then prints
  // "worker done" and marks the wait group. Answers are sent by a notifier task that Run
  // starts, and stops once it has sent every answer, before printing.
  void Run();

  // Serves every item pushed since the previous call, in push order, then pushes the storage
  // items they made in one go and hands their answers to the notifier (outside Run, sends
  // them itself before returning).
  void doWork();

  // The metric with this ID, or nullptr; for inspection on the worker task (and in tests).
  const Metric* FindMetric(uint32_t id) const;
  int64_t SnapshotNumber() const { return snapshotNumber; }

 private:
  void dispatch(WorkerItem&& item);
  // Pushes the storage items made so far and passes on the answers decided so far.
  void flush();
  template <class T>
  void reply(inbox::ResultCh<T> ch, T value) {
    replies.Add(std::move(ch), std::move(value));
  }

  void AddMetric(AddMetricReq&& req);
  void GetMetric(const GetMetricReq& req);
  void DeleteMetric(DeleteMetricReq&& req);
  void DeleteMeasures(DeleteMeasuresReq&& req);
  void AppendMeasures(AppendMeasuresReq&& req);
  void FullScan(FullScanReq&& req);
  void RangeScan(RangeScanReq&& req);
  void ListCurrentValues(const ListCurrentValuesReq& req);
  void ListMetrics(const ListMetricsReq& req);
  // Keeps the ordered IDs of the committed metrics in step with a committed add or deletion.
  void indexMetric(uint32_t id, zolt::MetricType type);
  void unindexMetric(uint32_t id, zolt::MetricType type);
  // Ends a scan of stored pages and lets go of the holds of the deletions that no running
  // scan is older than.
  void EndScan(const ScanDone& done);
  // The page lists of a deletion that begins now (the metric is free); holds them from reuse
  // while scans that started before it run.
  storage::MetricPages pagesToFree(uint32_t metricID, const Metric& m, const char* op);
  // Names the next scan of stored pages when `continues`.
  void countScan(bool continues);

  void applyCommits(storage::Changes&& changes);
  void onMetricAddCommited(const storage::MetricAddCommited& commit);
  void onMetricDeleteCommited(const storage::MetricDeleteCommited& commit);
  void onMeasuresDeleteCommited(const storage::MeasuresDeleteCommited& commit);
  void onMeasuresAppendCommited(const storage::MeasuresAppendCommited& commit);
  void onMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit);
  // Serves again, oldest first, the requests that waited for a metric that a commit freed;
  // those that meet a busy metric again go back to its queue in the same order.
  void takeUpWaiting(uint32_t metricID);

  WorkerInbox& inbox;
  storage::StorageInbox& storageInbox;
  const std::string dir;
  const std::string databaseName;
  int64_t snapshotNumber;
  std::vector<uint8_t> tmp;
  std::unordered_map<uint32_t, Metric> metrics;
  // The IDs of the committed metrics in order, one set per metric type (cumulative, instant),
  // so that a metric list finds its first metric and each next one without a sort or a scan
  // of the metrics it skips. Changed by adds and deletions only, never by appends.
  std::array<std::set<uint32_t>, 2> idsByType;
  // Scans of stored pages: each takes the next number, and a deletion made while some run
  // holds its freed pages until every scan numbered below its mark has ended. The marks grow
  // with time, so the oldest held deletion is let go first.
  uint64_t nextScan = 1;
  std::set<uint64_t> runningScans;
  std::deque<uint64_t> heldDeletions;  // each the first scan number after the deletion
  inbox::ExitSignal& exitCh;
  inbox::WaitGroup& waitGroup;
  const storage::PageReader* const pages;
  const std::function<void(std::string_view)> log;
  storage::FreeHold* const hold;
  stats::Stats* const stats;
  std::vector<WorkerItem> drained;
  std::vector<storage::StorageItem> toStorage;
  Replies replies;
  Notifier* notifier = nullptr;  // set while Run runs
};

// Builds the worker; cannot fail.
std::unique_ptr<Worker> New(Options opt);

}  // namespace zolt::worker
