#pragma once
// The in-memory state of one metric (see Metric).

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "atree/atree.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "inbox/inbox.h"
#include "snapshot/snapshot.h"
#include "storage/items.h"
#include "storage/replay_metric.h"
#include "worker/messages.h"
#include "zolt/zolt.h"

namespace zolt::worker {

// The committed newest timestamp and value, kept while an append is in flight.
struct CapturedState {
  uint32_t LastTimestamp = 0;
  double LastValue = 0;
};

// The in-memory state of one metric: its head data page with the two stream compressors
// over it, its place in the stored page chain and index, and its lock state: an exclusive
// lock while an add or a deletion waits for its commit, and the captured committed state
// while an append waits for its commit. Scans that read its stored pages lock nothing here:
// the worker keeps the pages a deletion frees from reuse until they have ended.
// Requests that meet a busy metric wait in its queue. The answer to the change in flight
// (at most one at a time) is decided when the change is made and kept on the metric until
// the commit, when it goes out; storage carries no requester. Belongs to the worker task.
class Metric {
 public:
  // A new metric with an empty head page.
  Metric(zolt::MetricType metricType, uint8_t fracDigits);
  // The metric as recovery rebuilt it; its head page buffer becomes the metric's own.
  // Unreadable streams end the process.
  explicit Metric(storage::ReplayMetric&& rm);
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  zolt::MetricType Type() const { return metricType; }
  uint8_t FracDigits() const { return fracDigits; }
  // The newest sealed data page; 0 if none.
  uint32_t LastPageNo() const { return lastPageNo; }
  // The index level tails, level 0 first; good until the next commit of a grow append.
  const std::vector<storage::IndexLevelTail>& IndexLevelTails() const { return indexLevelTails; }
  // The committed newest timestamp and value.
  uint32_t CommitedLastTimestamp() const;
  double CommitedLastValue() const;

  // Exclusively locked: an add or a deletion waits for its commit.
  bool XLocked() const { return xLock; }
  // Free: neither exclusively locked nor with an append in flight.
  bool Free() const { return !xLock && !capturedState; }
  // True while a deletion waits in the queue: scans then queue behind it, so that a stream of
  // scans cannot keep it waiting for ever.
  bool DeletionWaiting() const;
  // From its add until the add's commit: the metric is not in a snapshot written meanwhile,
  // as its add record goes into the next log.
  bool AddInFlight() const { return addInFlight; }

  // Queues a request until the metric is free for it.
  void Wait(WorkerItem&& item) { waitQueue.push_back(std::move(item)); }
  // Takes every queued request out, oldest first.
  std::vector<WorkerItem> TakeWaiting();

  // Locks a new metric until its add commits, keeping the requester's answer until then.
  void StartAdd(inbox::ResultCh<uint8_t> requester);
  // Unlocks the metric and adds the kept answer to `replies`.
  void OnAddCommited(Replies& replies);

  // Locks the free metric for a deletion of it or of its measures until the commit,
  // keeping the requester's answer until then.
  void StartMetricDeletion(inbox::ResultCh<DeleteMetricResult> requester);
  void StartMeasuresDeletion(inbox::ResultCh<DeleteMeasuresResult> requester);
  // Adds the kept answer to the committed deletion of the metric to `replies`.
  void OnMetricDeleteCommited(Replies& replies);
  // Leaves the metric as the committed deletion of its measures does: unlocked, a fresh
  // empty head page, no sealed pages, no index; adds the kept answer to `replies`.
  void OnMeasuresDeleteCommited(Replies& replies);

  // Appends the request's measures to the head page and adds one item to `toStorage`, or
  // queues the request while another append is in flight; a request refused on its first
  // measure is answered into `replies`. `tmp` is the worker's 26-byte scratch.
  void AppendMeasures(AppendMeasuresReq&& req, std::span<uint8_t> tmp,
                      std::vector<storage::StorageItem>& toStorage, Replies& replies);
  // Drop the captured state and add the kept answer to `replies`; a grow commit also brings
  // the newest sealed page and the new index level tails.
  void OnMeasuresAppendCommited(Replies& replies);
  void OnMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit,
                                        Replies& replies);

  // Feeds every committed in-memory measure, newest first, and answers the request into
  // `replies`; returns true when the scan continues on stored pages, its answer then naming
  // it `scan`.
  bool StartFullScan(const FullScanReq& req, uint64_t scan, Replies& replies);
  // Feeds the committed in-memory measures within [Since, Until], newest first, and answers
  // into `replies`; returns true when the scan continues on stored pages, its answer then
  // naming it `scan`. A range older than the head page's first measure is answered without
  // reading the page.
  bool StartRangeScan(const RangeScanReq& req, uint64_t scan, Replies& replies);

  // The metric's snapshot record in its committed form (as before an append in flight). Its
  // streams are written into `scratch`, which is cleared first; the record views it and the
  // metric's tails, and is good until either changes.
  snapshot::MetricRecord SnapshotRecord(uint32_t id, std::vector<uint8_t>& scratch) const;

 private:
  struct FeedOutcome {
    bool reachedUntil = false;  // memory holds a measure at or before `until`
    bool reachedSince = false;  // the range (and its reference) ends in memory
  };
  // Feeds the committed measures within [since, until], newest first, and with `reference`
  // the newest one older than `since` after them.
  FeedOutcome feed(atree::WorkerMeasureConsumer* w, uint32_t since, uint32_t until,
                   bool reference) const;
  // A copy of the level tails' records, which the storage writer leaves alone while it
  // appends after them.
  std::vector<storage::IndexLevelTail> copyTails() const;
  // The oldest committed timestamp of the head page, read from the committed anchor; nullopt
  // when the committed page is empty.
  std::optional<uint32_t> headFirstTimestamp() const;
  // Moves the streams to a grown copy of the head buffer that holds `needed` payload bytes
  // (the captured streams keep viewing the old one).
  void growHead(int needed);
  // Drops the captured state at an append's commit.
  void forgetCaptured();
  // Keeps the answer to the change that starts now until its commit.
  template <class T>
  void keepAnswer(inbox::ResultCh<T> ch, T value) {
    answer.template emplace<Reply<T>>(Reply<T>{std::move(ch), std::move(value)});
  }
  // Adds the kept answer, if any, to `replies`.
  void sendAnswer(Replies& replies);

  const zolt::MetricType metricType;
  const uint8_t fracDigits;
  uint32_t lastPageNo = 0;
  double lastValue = 0;  // as stored, at the metric's precision
  // The head page, grown with its streams (storage/head_page.h); null while it is empty. The
  // page that follows a sealed one starts whole.
  storage::PageBuffer buffer;
  // Both over the buffer's payload. The values come first, as they are rebuilt first.
  enc::ValueDeltaCompressor values;
  enc::TimeDeltaCompressor timestamps;
  bool xLock = false;
  bool addInFlight = false;
  // Oldest first; a vector, as an empty one holds no memory and the queue is only ever
  // taken out whole.
  std::vector<WorkerItem> waitQueue;
  std::vector<storage::IndexLevelTail> indexLevelTails;
  std::optional<CapturedState> capturedState;
  // The buffer the captured streams view, held until the commit: an append that completes
  // the page hands it to storage, which lets go of it once it has handed back the commit,
  // and one that grows the buffer leaves it behind.
  storage::PageBuffer capturedPage;
  // The answer to the add, deletion or append in flight; only these kinds are kept.
  std::variant<std::monostate, Reply<uint8_t>, Reply<DeleteMetricResult>,
               Reply<DeleteMeasuresResult>, Reply<MeasuresAppendResult>>
      answer;
};

}  // namespace zolt::worker
