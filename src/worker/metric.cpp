/*
 * Holds one metric's newest measures as two compressed streams, timestamps and values, that share
 * a single head page, and carries each change from request to commit. A change alters the memory
 * first, hands storage an item or sets the lock, and keeps its answer in `answer`; the matching
 * commit handler then releases the metric and moves the answer to `replies`. An append captures
 * the committed state before it writes, so scans and snapshots read that state until the commit.
 * Requests that arrive meanwhile wait in `waitQueue`. Scans read memory first and then report
 * whether stored pages must follow.
 */
#include "worker/metric.h"

#include <fmt/format.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "bin/io/io.h"
#include "bin/little/little.h"
#include "log/log.h"
#include "storage/head_page.h"
#include "zolt/abort.h"

namespace zolt::worker {

namespace {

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

}  // namespace

Metric::Metric(zolt::MetricType metricType, uint8_t fracDigits)
    : metricType(metricType),
      fracDigits(fracDigits),
      values(metricType, fracDigits, {}),
      timestamps({}) {}

namespace {

// The compressors of a recovered head page: resumed from what recovery found when it read
// the streams, or rebuilt by reading them.
enc::ValueDeltaCompressor valuesOf(const storage::ReplayMetric& rm, std::span<uint8_t> payload) {
  // The checked state only fits a stream of exactly its own size. If the sizes differ, it
  // describes another length of the stream, and the payload has to be read again.
  if (rm.Checked && rm.Checked->Values.Size == rm.ValuesSize)
    return enc::ValueDeltaCompressor(rm.MetricType, rm.FracDigits, payload, rm.Checked->Values);
  return enc::ValueDeltaCompressor(rm.MetricType, rm.FracDigits, payload, rm.ValuesSize);
}

enc::TimeDeltaCompressor timestampsOf(const storage::ReplayMetric& rm, std::span<uint8_t> payload) {
  if (rm.Checked && rm.Checked->Timestamps.Size == rm.TimestampsSize)
    return enc::TimeDeltaCompressor(payload, rm.Checked->Timestamps);
  return enc::TimeDeltaCompressor(payload, rm.TimestampsSize);
}

}  // namespace

// Members are built in the order the header declares them: `buffer` has to own the page before
// `values` and `timestamps` take spans of it. Only `Buf` has left `rm` by then, so the sizes and
// checked state can still be read. `lastValue` is declared before `values`, so it can only be set
// in the body.
Metric::Metric(storage::ReplayMetric&& rm)
    : metricType(rm.MetricType),
      fracDigits(rm.FracDigits),
      lastPageNo(rm.LastPageNo),
      buffer(std::move(rm.Buf)),
      values(valuesOf(rm, storage::HeadPayload(buffer))),
      timestamps(timestampsOf(rm, storage::HeadPayload(buffer))),
      indexLevelTails(std::move(rm.IndexLevelTails)) {
  lastValue = values.LastValue();
}

std::vector<WorkerItem> Metric::TakeWaiting() {
  std::vector<WorkerItem> out;
  out.swap(waitQueue);
  return out;
}

void Metric::sendAnswer(Replies& replies) {
  std::visit(
      [&replies]<class R>(R& r) {
        // A kept answer without a channel has nobody to go to and is dropped.
        if constexpr (!std::is_same_v<R, std::monostate>)
          if (r.Ch != nullptr) replies.Add(std::move(r.Ch), std::move(r.Value));
      },
      answer);
  // Emptied at once, so that a second call finds nothing to send.
  answer.emplace<std::monostate>();
}

void Metric::StartAdd(inbox::ResultCh<uint8_t> requester) {
  xLock = true;
  // Deletions set `xLock` too, so the lock alone could not tell that an add is in flight.
  addInFlight = true;
  keepAnswer<uint8_t>(std::move(requester), Succeed);
}

void Metric::OnAddCommited(Replies& replies) {
  xLock = false;
  addInFlight = false;
  sendAnswer(replies);
}

void Metric::StartMetricDeletion(inbox::ResultCh<DeleteMetricResult> requester) {
  xLock = true;
  keepAnswer(std::move(requester), DeleteMetricResult{Succeed, 0});
}

void Metric::StartMeasuresDeletion(inbox::ResultCh<DeleteMeasuresResult> requester) {
  xLock = true;
  keepAnswer(std::move(requester), DeleteMeasuresResult{NoMeasuresToDelete, 0});
}

// The lock stays on here, unlike in the other commit handlers: `Free()` remains false for a
// deleted metric, and nothing can start on it again.
void Metric::OnMetricDeleteCommited(Replies& replies) {
  sendAnswer(replies);
}

void Metric::OnMeasuresDeleteCommited(Replies& replies) {
  xLock = false;
  indexLevelTails.clear();
  lastPageNo = 0;
  lastValue = 0;
  // Every measure goes, the head page's too: a fresh empty page, so that timestamps and the
  // last value start over together.
  buffer.reset();
  timestamps.ReplaceBuffer({});
  values.ReplaceBuffer({});
  sendAnswer(replies);
}

// Both compressors must be moved right after the buffer is replaced, as they still point into the
// old payload. During an append `capturedPage` keeps that old payload alive for the captured
// streams.
void Metric::growHead(int needed) {
  buffer = storage::GrowHead(buffer, values.Size(), timestamps.Size(), needed);
  timestamps.MoveTo(storage::HeadPayload(buffer));
  values.MoveTo(storage::HeadPayload(buffer));
}

// Clearing `capturedState` is what lets the next append in, and makes the live streams the
// committed ones. The page is let go together with the captured streams that view it.
void Metric::forgetCaptured() {
  capturedState.reset();
  capturedPage.reset();
  timestamps.ForgetCapturedState();
  values.ForgetCapturedState();
}

uint32_t Metric::CommitedLastTimestamp() const {
  return capturedState ? capturedState->LastTimestamp : timestamps.LastTimestamp();
}

double Metric::CommitedLastValue() const {
  return capturedState ? capturedState->LastValue : lastValue;
}

// Takes measures in order and stops at the first one refused. Those before it stay and are stored,
// so the answer carries both the reason and the count: after a last timestamp of 5, the timestamps
// 10, 20, 15 give `ExpiredMeasure` with 2 written.
void Metric::AppendMeasures(AppendMeasuresReq&& req, std::span<uint8_t> tmp,
                            std::vector<storage::StorageItem>& toStorage, Replies& replies) {
  // Only an append in flight is looked for here, not `xLock`, so the caller must not bring an
  // append to an exclusively locked metric.
  if (capturedState) {
    waitQueue.emplace_back(std::move(req));
    return;
  }
  capturedState = CapturedState{timestamps.LastTimestamp(), lastValue};
  capturedPage = buffer;
  timestamps.CaptureState();
  values.CaptureState();

  // The two encodings get separate parts of the scratch, because both must survive until the page
  // is known to have room for them together.
  const std::span<uint8_t> tTmp = tmp.subspan(0, enc::tmpTimeSize);
  const std::span<uint8_t> vTmp = tmp.subspan(enc::tmpTimeSize, enc::tmpValueSize);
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
    // Timestamps must rise strictly, so an equal one is refused as well. The cumulative check
    // below does accept an equal value.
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

    // A value goes where it would be written: as an offset in this page, or as the base of
    // the next one when this one is full. Nothing has been written for it yet.
    const bool fits = tReport.TotalSpace + vReport.TotalSpace <= storage::DataPagePayloadSize;
    if (fits ? !values.Holds(m.Value, vReport.Delta) : !values.HoldsAsBase(m.Value)) {
      resultCode = InvalidValue;
      break;
    }
    if (fits) {
      const int needed = tReport.TotalSpace + vReport.TotalSpace;
      if (needed > storage::HeadCapacity(buffer)) growHead(needed);
      timestamps.Append(tReport.RewindOffset, tTmp.first(tReport.ChangeSize), m.Timestamp);
      values.Append(vReport.RewindOffset, vTmp.first(vReport.ChangeSize), m.Value, vReport.Delta);
      // Only the first measure's position is kept: `Tail` later takes everything from that offset
      // on, which includes the bytes of the measures after it.
      if (written == 0) {
        timestampsRewindOffset = tReport.RewindOffset;
        timestampsOffset = tReport.Offset;
        valuesRewindOffset = vReport.RewindOffset;
        valuesOffset = vReport.Offset;
      }
    } else {
      if (storage::HeadCapacity(buffer) < storage::DataPagePayloadSize)
        growHead(storage::DataPagePayloadSize);
      // The timestamp stream is closed before its tail and size are taken, so that both describe
      // the page as it is sealed.
      const uint32_t since = timestamps.ReplaceSinceWithUntil();
      // Only the first page sealed here can hold measures from earlier requests, so only it needs
      // its new part marked. If the very first measure does not fit, the request added nothing to
      // the old page and the spans stay empty.
      if (pages.empty() && written > 0) {
        headTimestamps = timestamps.Tail(timestampsOffset);
        headValues = values.Tail(valuesOffset);
      }
      pages.push_back(storage::DataPayload{since, buffer, timestamps.Size(), values.Size()});
      // A metric that fills pages fills the next one as fast: it starts whole, with no
      // growth step to copy through.
      buffer = storage::NewPageBuffer(storage::DataPageSize);
      timestamps.ReplaceBuffer(storage::HeadPayload(buffer));
      values.ReplaceBuffer(storage::HeadPayload(buffer));
      // The earlier reports were made against the full page. Offsets, changes and delta have to be
      // worked out again for the empty one.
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

  // Nothing changed, so no item goes to storage and no commit will come to free the metric: the
  // capture is dropped and the answer given here. An empty request ends here too, with `Succeed`
  // and 0.
  if (written == 0) {
    forgetCaptured();
    replies.Add(std::move(req.ResultCh), MeasuresAppendResult{resultCode, 0});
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
    // The new head page is unknown to storage, so its streams go whole, from offset 0.
    item.TailTimestamps = timestamps.Tail(0);
    item.TailValues = values.Tail(0);
    item.IndexLevelTails = indexLevelTails;
    toStorage.emplace_back(std::move(item));
    keepAnswer(std::move(req.ResultCh), MeasuresAppendResult{resultCode, written});
    return;
  }

  storage::MeasuresAppend item;
  item.MetricID = req.MetricID;
  item.TimestampsRewindOffset = timestampsRewindOffset;
  // These spans view the live head page. Its bytes stay put until the commit, as further appends
  // queue while `capturedState` is set.
  item.Timestamps = timestamps.Tail(timestampsOffset);
  item.ValuesRewindOffset = valuesRewindOffset;
  item.Values = values.Tail(valuesOffset);
  toStorage.emplace_back(std::move(item));
  keepAnswer(std::move(req.ResultCh), MeasuresAppendResult{resultCode, written});
}

void Metric::OnMeasuresAppendCommited(Replies& replies) {
  forgetCaptured();
  sendAnswer(replies);
}

void Metric::OnMeasuresAppendWithGrowCommited(storage::MeasuresAppendWithGrowCommited&& commit,
                                              Replies& replies) {
  forgetCaptured();
  // A page number of 0 in the commit leaves the known one in place.
  if (commit.LastPageNo != 0) lastPageNo = commit.LastPageNo;
  indexLevelTails = std::move(commit.Index);
  sendAnswer(replies);
}

// Walks from newest to oldest. With measures at 40, 30, 20, 10 and the range 15 to 35, it skips
// 40, feeds 30 and 20, and ends at 10, which is fed only as the reference. With `since` 20 and no
// reference it ends at 20 already; with one it goes on to 10.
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
    // The streams run in step, one value for each timestamp, so skipped measures must have their
    // value read too.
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
    // Only the filled records are copied, not the rest of the buffer.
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
  // The spans are taken only after both writes, because the vector may move its memory as it
  // grows. `t` marks where the values begin.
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
  for (const WorkerItem& item : waitQueue) {
    if (std::holds_alternative<DeleteMetricReq>(item) ||
        std::holds_alternative<DeleteMeasuresReq>(item))
      return true;
  }
  return false;
}

std::optional<uint32_t> Metric::headFirstTimestamp() const {
  if (timestamps.CommitedSize() == 0) return std::nullopt;
  return timestamps.CommitedAnchor();
}

bool Metric::StartFullScan(const FullScanReq& req, uint64_t scan, Replies& replies) {
  // These bounds take in every timestamp, so the outcome tells nothing more: whether the scan goes
  // on depends on stored pages alone.
  feed(req.ResponseWriter, 0, UINT32_MAX, false);
  if (lastPageNo == 0) {
    replies.Add(req.ResultCh, FullScanResult{QueryDone, 0, 0});
    return false;
  }
  replies.Add(req.ResultCh, FullScanResult{UntilFound, fracDigits, lastPageNo, scan});
  return true;
}

// With a head page starting at 100, an `Until` of 90 skips the page and leaves both flags false,
// while 100 reads it and sets `reachedUntil`. An empty head page also leaves both false, so stored
// pages are then searched through the index.
bool Metric::StartRangeScan(const RangeScanReq& req, uint64_t scan, Replies& replies) {
  FeedOutcome fed;
  const std::optional<uint32_t> first = headFirstTimestamp();
  if (!first || req.Until >= *first)
    fed = feed(req.ResponseWriter, req.Since, req.Until, req.FeedReference);
  if (fed.reachedSince || lastPageNo == 0) {
    replies.Add(req.ResultCh, RangeScanResult{QueryDone, 0, 0, 0, {}});
    return false;
  }
  // The range continues on stored pages: from the newest one (UntilFound), or wholly there
  // when even the head page's oldest measure is newer than Until (UntilNotFound), where the
  // connection task finds its first page through the index.
  const uint8_t code = fed.reachedUntil ? UntilFound : UntilNotFound;
  RangeScanResult res{code, fracDigits, 0, lastPageNo, {}, scan};
  if (code == UntilNotFound) res.IndexLevelTails = copyTails();
  replies.Add(req.ResultCh, std::move(res));
  return true;
}

}  // namespace zolt::worker
