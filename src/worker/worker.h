#pragma once
// The worker is the single task that owns the in-memory state of every metric. Connection
// tasks push request records into its inbox and wait on the record's result queue; the
// storage writer pushes a Changes record after each batch. The worker serves the items in
// push order, hands every change to storage and answers a change only when its commit comes
// back. Only the worker task touches Worker and Metric state, so none of it is locked.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "atree/atree.h"
#include "bin/little/io.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "inbox/inbox.h"
#include "proto/proto.h"
#include "snapshot/snapshot.h"
#include "storage/items.h"
#include "storage/page_reader.h"
#include "storage/replay_metric.h"
#include "zolt/zolt.h"

namespace zolt::worker {

// Result codes of every worker operation; the connection task turns them into replies.
enum ResultCode : uint8_t {
  QueryDone = 1,      // a scan fed every requested measure
  UntilFound = 2,     // a scan fed what memory holds; older measures lie on stored pages
  UntilNotFound = 3,  // a range scan whose range lies wholly on stored pages
  NoMetric = 4,
  MetricDuplicate = 5,
  Succeed = 6,
  ExpiredMeasure = 8,     // a measure not newer than the metric's newest one
  NonMonotonicValue = 9,  // a cumulative value below the previous one
  WrongMetricType = 11,
  NoMeasuresToDelete = 12,
  RangeFound = 15,  // defined, never sent
  NoMeasures = 16,  // defined, never sent
};

// ---- results ------------------------------------------------------------------------------

struct GetMetricResult {
  zolt::MetricType MetricType = static_cast<zolt::MetricType>(0);
  uint8_t FracDigits = 0;
  uint8_t ResultCode = 0;
};

struct DeleteMetricResult {
  uint8_t ResultCode = 0;
  uint32_t RootPageNo = 0;
};

struct DeleteMeasuresResult {
  uint8_t ResultCode = 0;
  uint32_t RootPageNo = 0;
};

struct FullScanResult {
  uint8_t ResultCode = 0;
  uint8_t FracDigits = 0;
  uint32_t LastPageNo = 0;
};

// RootPageNo is always 0: the index is searched from the level tails held in memory, of
// which an UntilNotFound answer carries a copy (only the records, level 0 first), so that the
// connection task can descend the index while appends go on.
struct RangeScanResult {
  uint8_t ResultCode = 0;
  uint8_t FracDigits = 0;
  uint32_t RootPageNo = 0;
  uint32_t LastPageNo = 0;
  std::vector<storage::IndexLevelTail> IndexLevelTails;
};

// The answer to a current-value listing carries nothing.
struct ListCurrentValuesDone {};

// ---- requests -----------------------------------------------------------------------------
// Built by a connection task, pushed into the worker inbox and answered exactly once on
// ResultCh. A ResponseWriter is owned by the connection task, which keeps it alive and does
// not touch it until the answer has arrived.

struct AddMetricReq {
  uint32_t MetricID = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  uint8_t FracDigits = 0;
  inbox::ResultCh<uint8_t> ResultCh;
};

struct GetMetricReq {
  uint32_t MetricID = 0;
  inbox::ResultCh<GetMetricResult> ResultCh;
};

struct DeleteMetricReq {
  uint32_t MetricID = 0;
  inbox::ResultCh<DeleteMetricResult> ResultCh;
};

struct AppendMeasuresReq {
  uint32_t MetricID = 0;
  std::vector<proto::Measure> Measures;
  inbox::ResultCh<storage::MeasuresAppendResult> ResultCh;
};

struct DeleteMeasuresReq {
  uint32_t MetricID = 0;
  uint32_t Since = 0;
  inbox::ResultCh<DeleteMeasuresResult> ResultCh;
};

struct FullScanReq {
  uint32_t MetricID = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  atree::WorkerMeasureConsumer* ResponseWriter = nullptr;
  inbox::ResultCh<FullScanResult> ResultCh;
};

// Since and Until are both inclusive. With FeedReference the newest measure older than
// Since is fed last, as the reference of a cumulative measures list (whose writer drops it).
struct RangeScanReq {
  uint32_t MetricID = 0;
  uint32_t Since = 0;
  uint32_t Until = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  atree::WorkerMeasureConsumer* ResponseWriter = nullptr;
  inbox::ResultCh<RangeScanResult> ResultCh;
  bool FeedReference = false;
};

// Answered like the other requests: the requester reads the writer only once the answer has
// arrived, so the worker need not wait until it is taken.
struct ListCurrentValuesReq {
  std::vector<uint32_t> MetricIDs;
  atree::CurrentValueConsumer* ResponseWriter = nullptr;
  inbox::ResultCh<ListCurrentValuesDone> ResultCh;
};

// Pushed by a connection task when it has finished reading the stored pages of a scan that
// the worker answered UntilFound or UntilNotFound: it releases that scan's read lock. Nothing
// is answered.
struct ScanDone {
  uint32_t MetricID = 0;
};

// An item of the worker inbox. The empty item stops the process when served.
using WorkerItem = std::variant<std::monostate, AddMetricReq, GetMetricReq, DeleteMetricReq,
                                AppendMeasuresReq, DeleteMeasuresReq, FullScanReq, RangeScanReq,
                                ListCurrentValuesReq, storage::Changes, ScanDone>;

using WorkerInbox = inbox::Inbox<WorkerItem>;

// The type name of an item as the worker's fatal messages print it ("<nil>" for the empty one).
const char* ItemTypeName(const WorkerItem& item);

// ---- answers ------------------------------------------------------------------------------

// An answer the worker has decided: the requester's result queue and what to send on it.
template <class T>
struct Reply {
  inbox::ResultCh<T> Ch;
  T Value;
};

using AnyReply =
    std::variant<Reply<uint8_t>, Reply<GetMetricResult>, Reply<DeleteMetricResult>,
                 Reply<DeleteMeasuresResult>, Reply<storage::MeasuresAppendResult>,
                 Reply<FullScanResult>, Reply<RangeScanResult>, Reply<ListCurrentValuesDone>>;

// The answers decided while the worker serves its items, in the order decided. The worker
// fills it on its task and hands it to the notifier (or sends it itself) after each pass.
class Replies {
 public:
  Replies() = default;
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  template <class T>
  void Add(inbox::ResultCh<T> ch, T value) {
    list.push_back(Reply<T>{std::move(ch), std::move(value)});
  }
  bool Empty() const { return list.empty(); }
  // Sends every answer in order and empties the list, keeping its room.
  void SendAll();

  std::vector<AnyReply> list;
};

// The tasks that send the worker's answers, so that the worker never waits while a requester
// is woken: it goes on applying commits and serving appends meanwhile. A lead task takes
// each handed-over list and, when it is long, wakes helpers that send shares of it beside
// it, as every wake-up costs the sender far more than the answer. Each requester has one
// answer outstanding at a time, so the senders need not keep an order between answers. Owned
// by the worker task, which alone calls Hand and Stop.
class Notifier {
 public:
  // Starts a lead and up to `helpers` helper tasks; throws std::system_error when not even
  // the lead can be started.
  explicit Notifier(int helpers);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Stops the tasks as Stop does.
  ~Notifier();

  // Takes every answer out of `replies`, which is left empty.
  void Hand(Replies& replies);
  // Returns once every answer handed over has been sent and the tasks have ended.
  void Stop();

 private:
  // Sends answers from the queue until it is empty; the lead wakes helpers first.
  void sendQueued(bool lead);
  // The loop of a sending task: waits on its condition variable (the lead's or the
  // helpers') until answers are queued, sends them, and ends at Stop with the queue empty.
  void run(bool lead);

  std::mutex mu;
  std::condition_variable leadCv;
  std::condition_variable helperCv;
  std::vector<AnyReply> queue;       // guarded by mu; answers before `next` are taken
  size_t next = 0;                   // guarded by mu
  bool stopping = false;             // guarded by mu
  std::vector<std::thread> threads;  // the lead first
};

// ---- metric -------------------------------------------------------------------------------

// The committed newest timestamp and value, kept while an append is in flight.
struct CapturedState {
  uint32_t LastTimestamp = 0;
  double LastValue = 0;
};

// The in-memory state of one metric: its head data page with the two stream compressors
// over it, its place in the stored page chain and index, and its lock state. Belongs to the
// worker task.
class Metric {
 public:
  // A new metric with an empty head page.
  Metric(zolt::MetricType metricType, uint8_t fracDigits);
  // A metric over `buffer` (DataPageSize bytes) holding streams of these sizes; unreadable
  // streams end the process.
  Metric(zolt::MetricType metricType, uint8_t fracDigits, storage::PageBuffer buffer,
         int timestampsSize, int valuesSize);
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  // Free: neither exclusively locked nor with an append in flight.
  bool Free() const { return !xLock && !capturedState; }
  // True while a deletion waits in the queue: scans then queue behind it, so that a stream of
  // scans cannot keep it waiting for ever.
  bool DeletionWaiting() const;

  // Appends the request's measures to the head page and adds one item to `toStorage`, or
  // queues the request while another append is in flight; a request refused on its first
  // measure is answered into `replies`. `tmp` is the worker's 26-byte scratch.
  void AppendMeasures(AppendMeasuresReq&& req, std::span<uint8_t> tmp,
                      std::vector<storage::StorageItem>& toStorage, Replies& replies);
  // Drop the captured state and add the requester's answer to `replies`.
  void OnMeasuresAppendCommited(storage::MeasuresAppendCommited&& commit, Replies& replies);
  void OnMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit,
                                        Replies& replies);

  // Feeds every committed in-memory measure, newest first, and answers the request into
  // `replies`; a scan that continues on stored pages takes a read lock.
  void StartFullScan(const FullScanReq& req, Replies& replies);
  // Feeds the committed in-memory measures within [Since, Until], newest first, and answers
  // into `replies`; a scan that continues on stored pages takes a read lock. A range older
  // than the head page's first measure is answered without reading the page.
  void StartRangeScan(const RangeScanReq& req, Replies& replies);

  // The committed newest timestamp and value.
  uint32_t CommitedLastTimestamp() const;
  double CommitedLastValue() const;

  // The metric's snapshot record in its committed form (as before an append in flight). Its
  // streams are written into `scratch`, which is cleared first; the record views it and the
  // metric's tails, and is good until either changes.
  snapshot::MetricRecord SnapshotRecord(uint32_t id, std::vector<uint8_t>& scratch) const;

  const zolt::MetricType metricType;
  const uint8_t fracDigits;
  uint32_t lastPageNo = 0;
  double lastValue = 0;  // as stored, at the metric's precision
  storage::PageBuffer buffer;
  // Both over the buffer's payload. The values come first, as they are rebuilt first.
  enc::ValueDeltaCompressor values;
  enc::TimeDeltaCompressor timestamps;
  bool xLock = false;
  // From AddMetric until its commit: the metric is not in a snapshot written meanwhile, as
  // its add record goes into the next log.
  bool addInFlight = false;
  int rLocks = 0;  // scans reading the stored pages; a deletion waits for them
  std::deque<WorkerItem> WaitQueue;
  std::vector<storage::IndexLevelTail> indexLevelTails;
  std::optional<CapturedState> capturedState;
  // The page the captured streams view, held until the commit: an append that completes it
  // hands it to storage, which lets go of it once it has handed back the commit.
  storage::PageBuffer capturedPage;
  // The requester of the deletion in flight (the metric is exclusively locked meanwhile).
  inbox::ResultCh<DeleteMetricResult> deleteMetricCh;
  inbox::ResultCh<DeleteMeasuresResult> deleteMeasuresCh;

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
  // The oldest committed timestamp of the head page, read from the page's anchor; nullopt
  // when the committed page is empty or an append in flight has sealed it (its anchor then
  // holds the newest timestamp).
  std::optional<uint32_t> headFirstTimestamp() const;
};

// ---- worker -------------------------------------------------------------------------------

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
  // Releases a read lock and takes up the requests that waited for the last one to go.
  void EndScan(const ScanDone& done);
  // The page lists of a deletion that begins now (the metric is free and unread).
  storage::MetricPages pagesToFree(uint32_t metricID, const Metric& m, const char* op) const;

  void applyCommits(storage::Changes&& changes);
  void onMetricAddCommited(storage::MetricAddCommited&& commit);
  void onMetricDeleteCommited(const storage::MetricDeleteCommited& commit);
  void onMeasuresDeleteCommited(const storage::MeasuresDeleteCommited& commit);
  void onMeasuresAppendCommited(storage::MeasuresAppendCommited&& commit);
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
  inbox::ExitSignal& exitCh;
  inbox::WaitGroup& waitGroup;
  const storage::PageReader* const pages;
  const std::function<void(std::string_view)> log;
  std::vector<WorkerItem> drained;
  std::vector<storage::StorageItem> toStorage;
  Replies replies;
  Notifier* notifier = nullptr;  // set while Run runs
};

// Builds the worker; cannot fail.
std::unique_ptr<Worker> New(Options opt);

}  // namespace zolt::worker
