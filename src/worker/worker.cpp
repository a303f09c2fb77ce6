#include "worker/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "bin/little/little.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "zolt/abort.h"
#include "zolt/filenames.h"
#include "zolt/trace.h"

namespace zolt::worker {

namespace {

constexpr size_t tmpTimeSize = 7;
constexpr size_t tmpValueSize = 19;
// Helper tasks beside the notifier's lead. A second sender halves the time to answer a long
// list; more of them made each wake-up dearer in step, and gained nothing.
constexpr int notifierHelpers = 1;

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

std::span<uint8_t> payloadOf(const storage::PageBuffer& buf) {
  return std::span<uint8_t>(buf->data(), storage::DataPagePayloadSize);
}

void traceTimeReport(const TimeEvaluationReport& r) {
  ZOLT_TRACE(
      "tReport: zolt.TimeEvaluationReport{{TotalSpace:{}, Offset:{}, RewindOffset:{}, "
      "ChangeSize:{}}}",
      r.TotalSpace, r.Offset, r.RewindOffset, r.ChangeSize);
}

void traceValueReport(const ValueEvaluationReport& r) {
  ZOLT_TRACE(
      "vReport: zolt.ValueEvaluationReport{{TotalSpace:{}, Offset:{}, RewindOffset:{}, "
      "ChangeSize:{}, Delta:0x{:x}}}",
      r.TotalSpace, r.Offset, r.RewindOffset, r.ChangeSize, r.Delta);
}

// The worker's metrics as snapshot records: every metric but those whose add waits for its
// commit, as the closed logs do not hold them.
class SnapshotSource final : public snapshot::MetricSource {
 public:
  explicit SnapshotSource(const std::unordered_map<uint32_t, Metric>& metrics)
      : metrics(metrics), it(metrics.begin()) {
    for (const auto& [id, m] : metrics) count += m.addInFlight ? 0 : 1;
    scratch.reserve(storage::DataPagePayloadSize);
  }
  size_t Count() const override { return count; }
  bool Next(snapshot::MetricRecord& out) override {
    for (; it != metrics.end(); ++it) {
      if (it->second.addInFlight) continue;
      out = it->second.SnapshotRecord(it->first, scratch);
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

const char* ItemTypeName(const WorkerItem& item) {
  return std::visit(overloaded{
                        [](const std::monostate&) { return "<nil>"; },
                        [](const AddMetricReq&) { return "worker.AddMetricReq"; },
                        [](const GetMetricReq&) { return "worker.GetMetricReq"; },
                        [](const DeleteMetricReq&) { return "worker.DeleteMetricReq"; },
                        [](const AppendMeasuresReq&) { return "worker.AppendMeasuresReq"; },
                        [](const DeleteMeasuresReq&) { return "worker.DeleteMeasuresReq"; },
                        [](const FullScanReq&) { return "worker.FullScanReq"; },
                        [](const RangeScanReq&) { return "worker.RangeScanReq"; },
                        [](const ListCurrentValuesReq&) { return "worker.ListCurrentValuesReq"; },
                        [](const storage::Changes&) { return "storage.Changes"; },
                        [](const ScanDone&) { return "worker.ScanDone"; },
                    },
                    item);
}

// ---- answers ------------------------------------------------------------------------------

void Replies::SendAll() {
  for (AnyReply& r : list) std::visit([](auto& x) { x.Ch->Send(std::move(x.Value)); }, r);
  list.clear();
}

namespace {

// Answers a sender takes from the queue at a time, and the shortest share worth a helper.
constexpr size_t sendChunk = 4;
constexpr size_t helperShare = 8;

}  // namespace

Notifier::Notifier(int helpers) {
  threads.emplace_back([this] { run(true); });
  try {
    for (int i = 0; i < helpers; ++i) threads.emplace_back([this] { run(false); });
  } catch (const std::system_error&) {
    // Fewer helpers: the answers are sent all the same.
  }
}

Notifier::~Notifier() {
  Stop();
}

void Notifier::Hand(Replies& replies) {
  if (replies.Empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (queue.empty()) {
      queue.swap(replies.list);
    } else {
      for (AnyReply& r : replies.list) queue.push_back(std::move(r));
    }
  }
  replies.list.clear();
  leadCv.notify_one();
}

void Notifier::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  leadCv.notify_all();
  helperCv.notify_all();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

void Notifier::sendQueued(bool lead) {
  AnyReply taken[sendChunk];
  for (;;) {
    size_t n = 0;
    size_t wake = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      const size_t pending = queue.size() - next;
      if (pending == 0) {
        queue.clear();
        next = 0;
        return;
      }
      if (lead) wake = std::min(threads.size() - 1, pending / helperShare);
      n = std::min(pending, sendChunk);
      for (size_t i = 0; i < n; ++i) taken[i] = std::move(queue[next + i]);
      next += n;
    }
    for (size_t i = 0; i < wake; ++i) helperCv.notify_one();
    lead = false;
    for (size_t i = 0; i < n; ++i) {
      std::visit([](auto& x) { x.Ch->Send(std::move(x.Value)); }, taken[i]);
      taken[i] = AnyReply{};
    }
  }
}

void Notifier::run(bool lead) {
  std::condition_variable& cv = lead ? leadCv : helperCv;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return queue.size() > next || stopping; });
      if (queue.size() == next) return;
    }
    sendQueued(lead);
  }
}

// ---- metric -------------------------------------------------------------------------------

Metric::Metric(zolt::MetricType metricType, uint8_t fracDigits)
    : metricType(metricType),
      fracDigits(fracDigits),
      buffer(storage::NewPageBuffer(storage::DataPageSize)),
      values(metricType, fracDigits, payloadOf(buffer)),
      timestamps(payloadOf(buffer)) {}

Metric::Metric(zolt::MetricType metricType, uint8_t fracDigits, storage::PageBuffer buffer,
               int timestampsSize, int valuesSize)
    : metricType(metricType),
      fracDigits(fracDigits),
      buffer(std::move(buffer)),
      values(metricType, fracDigits, payloadOf(this->buffer), valuesSize),
      timestamps(payloadOf(this->buffer), timestampsSize) {}

uint32_t Metric::CommitedLastTimestamp() const {
  return capturedState ? capturedState->LastTimestamp : timestamps.LastTimestamp();
}

double Metric::CommitedLastValue() const {
  return capturedState ? capturedState->LastValue : lastValue;
}

void Metric::AppendMeasures(AppendMeasuresReq&& req, std::span<uint8_t> tmp,
                            std::vector<storage::StorageItem>& toStorage, Replies& replies) {
  if (capturedState) {
    WaitQueue.emplace_back(std::move(req));
    return;
  }
  capturedState = CapturedState{timestamps.LastTimestamp(), lastValue};
  capturedPage = buffer;
  timestamps.CaptureState();
  values.CaptureState();

  const std::span<uint8_t> tTmp = tmp.subspan(0, tmpTimeSize);
  const std::span<uint8_t> vTmp = tmp.subspan(tmpTimeSize, tmpValueSize);
  int64_t written = 0;
  uint8_t resultCode = Succeed;
  std::vector<storage::DataPayload> pages;
  std::span<const uint8_t> headTimestamps;
  std::span<const uint8_t> headValues;
  int timestampsRewindOffset = 0;
  int valuesRewindOffset = 0;
  int timestampsOffset = 0;
  int valuesOffset = 0;

  for (const proto::Measure& m : req.Measures) {
    if (timestamps.LastTimestamp() >= m.Timestamp) {
      resultCode = ExpiredMeasure;
      break;
    }
    if (metricType == Cumulative && m.Value < lastValue) {
      resultCode = NonMonotonicValue;
      break;
    }
    TimeEvaluationReport tReport = timestamps.Evaluate(tTmp, m.Timestamp);
    traceTimeReport(tReport);
    ValueEvaluationReport vReport = values.Evaluate(vTmp, m.Value);
    traceValueReport(vReport);

    if (tReport.TotalSpace + vReport.TotalSpace <= storage::DataPagePayloadSize) {
      timestamps.Append(tReport.RewindOffset, tTmp.first(tReport.ChangeSize), m.Timestamp);
      values.Append(vReport.RewindOffset, vTmp.first(vReport.ChangeSize), m.Value, vReport.Delta);
      if (written == 0) {
        timestampsRewindOffset = tReport.RewindOffset;
        timestampsOffset = tReport.Offset;
        valuesRewindOffset = vReport.RewindOffset;
        valuesOffset = vReport.Offset;
      }
    } else {
      const uint32_t since = timestamps.ReplaceSinceWithUntil();
      if (pages.empty() && written > 0) {
        headTimestamps = timestamps.Tail(timestampsOffset);
        headValues = values.Tail(valuesOffset);
      }
      pages.push_back(storage::DataPayload{since, buffer, timestamps.Size(), values.Size()});
      buffer = storage::NewPageBuffer(storage::DataPageSize);
      timestamps.ReplaceBuffer(payloadOf(buffer));
      values.ReplaceBuffer(payloadOf(buffer));
      tReport = timestamps.Evaluate(tTmp, m.Timestamp);
      vReport = values.Evaluate(vTmp, m.Value);
      timestamps.Append(tReport.RewindOffset, tTmp.first(tReport.ChangeSize), m.Timestamp);
      values.Append(vReport.RewindOffset, vTmp.first(vReport.ChangeSize), m.Value, vReport.Delta);
    }
    // Kept as the stream reads it back, so that it is the same after a restart. Only the
    // cumulative check needs it measure by measure.
    if (metricType == Cumulative) lastValue = values.LastValue();
    ++written;
  }
  if (written > 0 && metricType != Cumulative) lastValue = values.LastValue();

  if (written == 0) {
    capturedState.reset();
    capturedPage.reset();
    timestamps.ForgetCapturedState();
    values.ForgetCapturedState();
    replies.Add(std::move(req.ResultCh), storage::MeasuresAppendResult{resultCode, 0});
    return;
  }

  if (!pages.empty()) {
    storage::MeasuresAppendWithGrow item;
    item.MetricID = req.MetricID;
    item.LastPageNo = lastPageNo;
    item.TimestampsRewindOffset = timestampsRewindOffset;
    item.Timestamps = headTimestamps;
    item.ValuesRewindOffset = valuesRewindOffset;
    item.Values = headValues;
    item.DataPages = std::move(pages);
    item.TailTimestamps = timestamps.Tail(0);
    item.TailValues = values.Tail(0);
    item.IndexLevelTails = indexLevelTails;
    item.ResultCode = resultCode;
    item.WrittenCount = written;
    item.ResultCh = std::move(req.ResultCh);
    toStorage.emplace_back(std::move(item));
    return;
  }

  storage::MeasuresAppend item;
  item.MetricID = req.MetricID;
  item.TimestampsRewindOffset = timestampsRewindOffset;
  item.Timestamps = timestamps.Tail(timestampsOffset);
  item.ValuesRewindOffset = valuesRewindOffset;
  item.Values = values.Tail(valuesOffset);
  item.ResultCode = resultCode;
  item.WrittenCount = written;
  item.ResultCh = std::move(req.ResultCh);
  toStorage.emplace_back(std::move(item));
}

void Metric::OnMeasuresAppendCommited(storage::MeasuresAppendCommited&& commit, Replies& replies) {
  capturedState.reset();
  capturedPage.reset();
  timestamps.ForgetCapturedState();
  values.ForgetCapturedState();
  replies.Add(std::move(commit.ResultCh),
              storage::MeasuresAppendResult{commit.ResultCode, commit.WrittenCount});
}

void Metric::OnMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit,
                                              Replies& replies) {
  capturedState.reset();
  capturedPage.reset();
  timestamps.ForgetCapturedState();
  values.ForgetCapturedState();
  if (commit.LastPageNo != 0) lastPageNo = commit.LastPageNo;
  indexLevelTails = std::move(commit.Index);
  replies.Add(std::move(commit.ResultCh),
              storage::MeasuresAppendResult{commit.ResultCode, commit.WrittenCount});
}

Metric::FeedOutcome Metric::feed(atree::WorkerMeasureConsumer* w, uint32_t since, uint32_t until,
                                 bool reference) const {
  FeedOutcome out;
  std::optional<enc::TimeDeltaDecompressor> ts = timestamps.CreateDecompressor();
  if (!ts) return out;
  std::optional<enc::ValueDeltaDecompressor> vs = values.CreateDecompressor();
  for (;;) {
    const NextTimestamp t = ts->NextValue();
    if (t.done) return out;
    ZOLT_TRACE("ts: {}", t.value);
    const zolt::NextValue v = vs ? vs->NextValue() : zolt::NextValue{0, true};
    if (v.done) Abort(HasTimestampNoValueBug, "has timestamp but no value");
    ZOLT_TRACE("value: {}", v.value);
    if (t.value > until) continue;
    out.reachedUntil = true;
    if (t.value < since) {
      if (reference) w->FeedNoSend(t.value, v.value);
      out.reachedSince = true;
      return out;
    }
    w->FeedNoSend(t.value, v.value);
    if (t.value == since && !reference) {
      out.reachedSince = true;
      return out;
    }
  }
}

std::vector<storage::IndexLevelTail> Metric::copyTails() const {
  std::vector<storage::IndexLevelTail> out;
  out.reserve(indexLevelTails.size());
  for (const storage::IndexLevelTail& t : indexLevelTails) {
    const auto n = static_cast<std::ptrdiff_t>(t.RecordsCount) * storage::IndexRecordSize;
    out.push_back(storage::IndexLevelTail{
        std::make_shared<std::vector<uint8_t>>(t.Buffer->begin(), t.Buffer->begin() + n),
        t.RecordsCount});
  }
  return out;
}

snapshot::MetricRecord Metric::SnapshotRecord(uint32_t id, std::vector<uint8_t>& scratch) const {
  scratch.clear();
  bin::VectorWriter w(scratch);
  // Writing into memory cannot fail.
  (void)timestamps.WriteCommitedTo(w);
  const size_t t = scratch.size();
  (void)values.WriteCommitedTo(w);
  const std::span<const uint8_t> streams(scratch);
  return snapshot::MetricRecord{id,
                                metricType,
                                fracDigits,
                                lastPageNo,
                                streams.first(t),
                                streams.subspan(t),
                                indexLevelTails};
}

bool Metric::DeletionWaiting() const {
  for (const WorkerItem& item : WaitQueue) {
    if (std::holds_alternative<DeleteMetricReq>(item) ||
        std::holds_alternative<DeleteMeasuresReq>(item))
      return true;
  }
  return false;
}

std::optional<uint32_t> Metric::headFirstTimestamp() const {
  if (timestamps.CommitedSize() == 0) return std::nullopt;
  if (capturedState && capturedPage != buffer) return std::nullopt;
  return bin::little::LoadUint32(buffer->data() + storage::DataPagePayloadSize - enc::anchorSize);
}

void Metric::StartFullScan(const FullScanReq& req, Replies& replies) {
  feed(req.ResponseWriter, 0, UINT32_MAX, false);
  if (lastPageNo == 0) {
    replies.Add(req.ResultCh, FullScanResult{QueryDone, 0, 0});
    return;
  }
  ++rLocks;
  replies.Add(req.ResultCh, FullScanResult{UntilFound, fracDigits, lastPageNo});
}

void Metric::StartRangeScan(const RangeScanReq& req, Replies& replies) {
  FeedOutcome fed;
  const std::optional<uint32_t> first = headFirstTimestamp();
  if (!first || req.Until >= *first)
    fed = feed(req.ResponseWriter, req.Since, req.Until, req.FeedReference);
  if (fed.reachedSince || lastPageNo == 0) {
    replies.Add(req.ResultCh, RangeScanResult{QueryDone, 0, 0, 0, {}});
    return;
  }
  // The range continues on stored pages: from the newest one (UntilFound), or wholly there
  // when even the head page's oldest measure is newer than Until (UntilNotFound), where the
  // connection task finds its first page through the index.
  const uint8_t code = fed.reachedUntil ? UntilFound : UntilNotFound;
  RangeScanResult res{code, fracDigits, 0, lastPageNo, {}};
  if (code == UntilNotFound) res.IndexLevelTails = copyTails();
  ++rLocks;
  replies.Add(req.ResultCh, std::move(res));
}

// ---- worker -------------------------------------------------------------------------------

Worker::Worker(Options opt)
    : inbox(*opt.Inbox),
      storageInbox(*opt.StorageInbox),
      dir(std::move(opt.Dir)),
      databaseName(std::move(opt.DatabaseName)),
      snapshotNumber(opt.SnapshotNumber),
      tmp(tmpTimeSize + tmpValueSize),
      exitCh(*opt.ExitCh),
      waitGroup(*opt.WaitGroup),
      pages(opt.Pages),
      log(std::move(opt.Log)) {
  metrics.reserve(opt.ReplayMetrics.size());
  for (auto& [id, rm] : opt.ReplayMetrics) {
    auto [it, _] = metrics.try_emplace(id, rm.MetricType, rm.FracDigits, rm.Buf, rm.TimestampsSize,
                                       rm.ValuesSize);
    Metric& m = it->second;
    m.lastPageNo = rm.LastPageNo;
    m.lastValue = m.values.LastValue();
    m.indexLevelTails = std::move(rm.IndexLevelTails);
  }
}

std::unique_ptr<Worker> New(Options opt) {
  return std::make_unique<Worker>(std::move(opt));
}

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
    if (w.exit) {
      notifier = nullptr;
      if (n) n->Stop();
      printLine("worker done");
      std::fflush(stdout);
      waitGroup.Done();
      return;
    }
    if (w.ready) doWork();
  }
}

void Worker::doWork() {
  inbox.DrainInto(drained);
  for (WorkerItem& item : drained) dispatch(std::move(item));
  drained.clear();
  flush();
}

void Worker::flush() {
  storageInbox.PushAll(toStorage);
  if (notifier)
    notifier->Hand(replies);
  else
    replies.SendAll();
}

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
                 [&](std::monostate&) {
                   Abort(UnknownWorkerQueueItemBug,
                         fmt::format("bug: unknown worker queue item type {}", ItemTypeName(item)));
                 },
             },
             item);
}

void Worker::AddMetric(AddMetricReq&& req) {
  if (metrics.contains(req.MetricID)) {
    printLine("add metric duplicate");
    reply<uint8_t>(std::move(req.ResultCh), MetricDuplicate);
    return;
  }
  auto [it, _] = metrics.try_emplace(req.MetricID, req.MetricType, req.FracDigits);
  it->second.xLock = true;
  it->second.addInFlight = true;
  toStorage.emplace_back(
      storage::MetricAdd{req.MetricID, req.MetricType, req.FracDigits, std::move(req.ResultCh)});
}

void Worker::GetMetric(const GetMetricReq& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(req.ResultCh, GetMetricResult{static_cast<zolt::MetricType>(0), 0, NoMetric});
    return;
  }
  reply(req.ResultCh, GetMetricResult{it->second.metricType, it->second.fracDigits, Succeed});
}

void Worker::DeleteMetric(DeleteMetricReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), DeleteMetricResult{NoMetric, 0});
    return;
  }
  Metric& m = it->second;
  if (!m.Free() || m.rLocks > 0) {
    m.WaitQueue.emplace_back(std::move(req));
    return;
  }
  m.xLock = true;
  m.deleteMetricCh = std::move(req.ResultCh);
  storage::MetricPages freed = pagesToFree(req.MetricID, m, "deleteMetric");
  toStorage.emplace_back(storage::MetricDelete{req.MetricID, std::move(freed.IndexPages),
                                               std::move(freed.DataPages), nullptr});
}

void Worker::DeleteMeasures(DeleteMeasuresReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), DeleteMeasuresResult{NoMetric, 0});
    return;
  }
  Metric& m = it->second;
  if (!m.Free() || m.rLocks > 0) {
    m.WaitQueue.emplace_back(std::move(req));
    return;
  }
  // Since is not used: every measure of the metric goes.
  m.xLock = true;
  m.deleteMeasuresCh = std::move(req.ResultCh);
  storage::MetricPages freed = pagesToFree(req.MetricID, m, "deleteMeasures");
  toStorage.emplace_back(storage::MeasuresDelete{req.MetricID, std::move(freed.IndexPages),
                                                 std::move(freed.DataPages), nullptr});
}

storage::MetricPages Worker::pagesToFree(uint32_t metricID, const Metric& m, const char* op) const {
  storage::MetricPages freed = storage::CollectMetricPages(pages, m.indexLevelTails);
  if (freed.Damage) {
    // Pages that could not be listed stay allocated: lost space, never a page in two uses.
    const std::string line = fmt::format("{}: metric {}: {}; the pages below it stay allocated", op,
                                         metricID, freed.Damage->Text());
    if (log)
      log(line);
    else
      printLine(line);
  }
  return freed;
}

void Worker::AppendMeasures(AppendMeasuresReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), storage::MeasuresAppendResult{NoMetric, 0});
    return;
  }
  Metric& m = it->second;
  if (m.xLock) {
    m.WaitQueue.emplace_back(std::move(req));
    return;
  }
  m.AppendMeasures(std::move(req), tmp, toStorage, replies);
}

void Worker::FullScan(FullScanReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), FullScanResult{NoMetric, 0, 0});
    return;
  }
  Metric& m = it->second;
  if (req.MetricType != m.metricType) {
    reply(std::move(req.ResultCh), FullScanResult{WrongMetricType, 0, 0});
    return;
  }
  if (m.xLock || m.DeletionWaiting()) {
    m.WaitQueue.emplace_back(std::move(req));
    return;
  }
  m.StartFullScan(req, replies);
}

void Worker::RangeScan(RangeScanReq&& req) {
  auto it = metrics.find(req.MetricID);
  if (it == metrics.end()) {
    reply(std::move(req.ResultCh), RangeScanResult{NoMetric, 0, 0, 0, {}});
    return;
  }
  Metric& m = it->second;
  if (req.MetricType != m.metricType) {
    reply(std::move(req.ResultCh), RangeScanResult{WrongMetricType, 0, 0, 0, {}});
    return;
  }
  if (m.xLock || m.DeletionWaiting()) {
    m.WaitQueue.emplace_back(std::move(req));
    return;
  }
  m.StartRangeScan(req, replies);
}

void Worker::ListCurrentValues(const ListCurrentValuesReq& req) {
  for (uint32_t id : req.MetricIDs) {
    auto it = metrics.find(id);
    if (it == metrics.end()) continue;
    const Metric& m = it->second;
    req.ResponseWriter->BufferValue(
        atree::CurrentValue{id, m.CommitedLastTimestamp(), m.CommitedLastValue()});
  }
  reply(req.ResultCh, ListCurrentValuesDone{});
}

void Worker::EndScan(const ScanDone& done) {
  auto it = metrics.find(done.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("endScan: metric {} not found", done.MetricID));
  Metric& m = it->second;
  if (m.rLocks <= 0)
    Abort(NoRLockBug, fmt::format("endScan: no read lock on the metric {}", done.MetricID));
  if (--m.rLocks == 0) takeUpWaiting(done.MetricID);
}

// ---- commits ------------------------------------------------------------------------------

void Worker::applyCommits(storage::Changes&& changes) {
  for (storage::Commit& c : changes.Commits) {
    std::visit(
        overloaded{
            [&](storage::MetricAddCommited& x) { onMetricAddCommited(std::move(x)); },
            [&](storage::MetricDeleteCommited& x) { onMetricDeleteCommited(x); },
            [&](storage::MeasuresDeleteCommited& x) { onMeasuresDeleteCommited(x); },
            [&](storage::MeasuresAppendCommited& x) { onMeasuresAppendCommited(std::move(x)); },
            [&](storage::MeasuresAppendWithGrowCommited& x) {
              onMeasuresAppendWithGrowCommited(std::move(x));
            },
            [](std::monostate&) {},
        },
        c);
  }
  if (changes.SnapshotNumberCh) {
    // The requesters of the commits above need not wait while the snapshot is written.
    flush();
    ++snapshotNumber;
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
    changes.SnapshotNumberCh->Send(snapshotNumber);
  }
}

void Worker::onMetricAddCommited(storage::MetricAddCommited&& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(MetricAddedBug, fmt::format("metric {} not found after commit", commit.MetricID));
  it->second.xLock = false;
  it->second.addInFlight = false;
  reply<uint8_t>(std::move(commit.ResultCh), Succeed);
  takeUpWaiting(commit.MetricID);
}

void Worker::onMetricDeleteCommited(const storage::MetricDeleteCommited& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("deleteMetric: metric {} not found", commit.MetricID));
  Metric& m = it->second;
  if (!m.xLock)
    Abort(NoXLockBug,
          fmt::format("deleteMetric: xlock not set for the metric {}", commit.MetricID));
  for (WorkerItem& w : m.WaitQueue) {
    std::visit(
        overloaded{
            [&](AppendMeasuresReq& r) {
              reply(std::move(r.ResultCh), storage::MeasuresAppendResult{NoMetric, 0});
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
  inbox::ResultCh<DeleteMetricResult> requester = std::move(m.deleteMetricCh);
  metrics.erase(it);
  if (requester) reply(std::move(requester), DeleteMetricResult{Succeed, 0});
}

void Worker::onMeasuresDeleteCommited(const storage::MeasuresDeleteCommited& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("deleteMeasures: metric {} not found", commit.MetricID));
  Metric& m = it->second;
  if (!m.xLock)
    Abort(NoXLockBug,
          fmt::format("deleteMeasures: xlock not set for the metric {}", commit.MetricID));
  m.xLock = false;
  m.indexLevelTails.clear();
  m.lastPageNo = 0;
  m.lastValue = 0;
  // Every measure goes, the head page's too: a fresh empty page, so that timestamps and the
  // last value start over together.
  m.buffer = storage::NewPageBuffer(storage::DataPageSize);
  m.timestamps.ReplaceBuffer(payloadOf(m.buffer));
  m.values.ReplaceBuffer(payloadOf(m.buffer));
  inbox::ResultCh<DeleteMeasuresResult> requester = std::move(m.deleteMeasuresCh);
  if (requester) reply(std::move(requester), DeleteMeasuresResult{NoMeasuresToDelete, 0});
  takeUpWaiting(commit.MetricID);
}

void Worker::onMeasuresAppendCommited(storage::MeasuresAppendCommited&& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug,
          fmt::format("onMeasuresAppendCommited: metric {} not found", commit.MetricID));
  const uint32_t id = commit.MetricID;
  it->second.OnMeasuresAppendCommited(std::move(commit), replies);
  takeUpWaiting(id);
}

void Worker::onMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit) {
  auto it = metrics.find(commit.MetricID);
  if (it == metrics.end())
    Abort(NoMetricBug, fmt::format("finAppendMeasures: metric {} not found", commit.MetricID));
  const uint32_t id = commit.MetricID;
  it->second.OnMeasuresAppendWithGrowCommited(std::move(commit), replies);
  takeUpWaiting(id);
}

void Worker::takeUpWaiting(uint32_t metricID) {
  auto it = metrics.find(metricID);
  if (it == metrics.end() || it->second.WaitQueue.empty()) return;
  std::deque<WorkerItem> waiting;
  waiting.swap(it->second.WaitQueue);
  for (WorkerItem& item : waiting) dispatch(std::move(item));
}

}  // namespace zolt::worker
