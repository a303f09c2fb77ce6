#pragma once
// What passes between the connection tasks and the worker: the request records a connection
// task pushes into the worker inbox, the results the worker answers them with, and the
// answers the worker decides while it serves its items, which it or its notifier sends. The
// records are plain data; an answer is sent exactly once, on the request's result queue.

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "atree/atree.h"
#include "inbox/inbox.h"
#include "proto/proto.h"
#include "storage/items.h"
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
  RangeFound = 15,    // defined, never sent
  NoMeasures = 16,    // defined, never sent
  InvalidValue = 17,  // a value the metric's stream cannot hold as given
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

// Scan names a scan that continues on stored pages (UntilFound, UntilNotFound): its
// ScanDone gives it back.
struct FullScanResult {
  uint8_t ResultCode = 0;
  uint8_t FracDigits = 0;
  uint32_t LastPageNo = 0;
  uint64_t Scan = 0;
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
  uint64_t Scan = 0;  // as in FullScanResult
};

// The answer to a current-value listing carries nothing.
struct ListCurrentValuesDone {};

// The answer to a metric list carries nothing.
struct ListMetricsDone {};

// The answer to an append: the result code and how many of its measures were stored, which
// the worker decides when it appends them and sends once they are committed.
struct MeasuresAppendResult {
  uint8_t ResultCode = 0;
  int64_t WrittenCount = 0;
  bool operator==(const MeasuresAppendResult&) const = default;
};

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
  inbox::ResultCh<MeasuresAppendResult> ResultCh;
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

// The committed metrics with ID >= StartID, in increasing ID order, at most Limit of them
// (Limit > 0), only those of MetricType unless it is 0; answered as ListCurrentValuesReq is.
struct ListMetricsReq {
  uint32_t StartID = 0;
  uint32_t Limit = 0;
  uint8_t MetricType = 0;
  atree::MetricListConsumer* ResponseWriter = nullptr;
  inbox::ResultCh<ListMetricsDone> ResultCh;
};

// Pushed by a connection task when it has finished (or given up) reading the stored pages of
// a scan that the worker answered UntilFound or UntilNotFound, with the answer's Scan: the
// pages that deletions made since freed may then be reused, once no older scan runs. The
// metric may be gone by then. Nothing is answered.
struct ScanDone {
  uint32_t MetricID = 0;
  uint64_t Scan = 0;
};

// An item of the worker inbox. The empty item stops the process when served.
using WorkerItem = std::variant<std::monostate, AddMetricReq, GetMetricReq, DeleteMetricReq,
                                AppendMeasuresReq, DeleteMeasuresReq, FullScanReq, RangeScanReq,
                                ListCurrentValuesReq, storage::Changes, ScanDone, ListMetricsReq>;

using WorkerInbox = inbox::Inbox<WorkerItem>;

// Visits a variant with one lambda per alternative.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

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
                 Reply<DeleteMeasuresResult>, Reply<MeasuresAppendResult>, Reply<FullScanResult>,
                 Reply<RangeScanResult>, Reply<ListCurrentValuesDone>, Reply<ListMetricsDone>>;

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
  void Add(AnyReply&& reply) { list.push_back(std::move(reply)); }
  bool Empty() const { return list.empty(); }
  // Sends every answer in order and empties the list, keeping its room.
  void SendAll();
  // Sends the answers whose requester is told through a Waker (cheap for the sender: no
  // thread is woken here) and keeps the others, in order.
  void SendWaking();

  std::vector<AnyReply> list;
};

}  // namespace zolt::worker
