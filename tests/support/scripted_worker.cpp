/*
 * Drives a worker by hand: requests go into its inbox, Serve lets it work through them, and the
 * storage items it leaves behind are answered with a commit batch built here. That batch travels
 * through the same inbox, so the worker sees it only at the next Serve. The helpers that return an
 * answer read it last, after request, serve and commit.
 */
#include "support/scripted_worker.h"

#include <variant>

namespace testsupport {

using namespace zolt;

std::vector<proto::Measure> Series(uint32_t from, uint32_t step, size_t n, double v0, double dv) {
  std::vector<proto::Measure> out;
  // Each value comes from the index, not a running sum, so rounding does not build up: Series(100,
  // 10, 3) gives (100, 1), (110, 2), (120, 3).
  for (size_t i = 0; i < n; ++i)
    out.push_back({from + static_cast<uint32_t>(i) * step, v0 + dv * static_cast<double>(i)});
  return out;
}

ScriptedWorker::ScriptedWorker(std::string dir, std::string databaseName, int64_t snapshotNumber,
                               storage::ReplayMetrics metrics) {
  worker::Options o;
  // The worker gets pointers to members of this object; w is declared after them and so is
  // destroyed before them.
  o.Inbox = &inbox;
  o.StorageInbox = &storageInbox;
  o.Dir = std::move(dir);
  o.DatabaseName = std::move(databaseName);
  o.ExitCh = &exitCh;
  o.WaitGroup = &wg;
  o.SnapshotNumber = snapshotNumber;
  o.ReplayMetrics = std::move(metrics);
  o.Hold = &hold;
  w = worker::New(std::move(o));
}

void ScriptedWorker::Commit(std::vector<storage::StorageItem> items) {
  inbox.Push(Committed(std::move(items)));
  Serve();
}

storage::Changes CommitsOf(const std::vector<storage::StorageItem>& items, uint32_t& lastPageNo) {
  storage::Changes ch;
  for (const auto& item : items) {
    std::visit(overloaded{
                   [&](const storage::MetricAdd& x) {
                     ch.Commits.push_back(storage::MetricAddCommited{x.MetricID});
                   },
                   [&](const storage::MetricDelete& x) {
                     ch.Commits.push_back(storage::MetricDeleteCommited{x.MetricID});
                   },
                   [&](const storage::MeasuresDelete& x) {
                     ch.Commits.push_back(storage::MeasuresDeleteCommited{x.MetricID});
                   },
                   [&](const storage::MeasuresAppend& x) {
                     ch.Commits.push_back(storage::MeasuresAppendCommited{x.MetricID});
                   },
                   [&](const storage::MeasuresAppendWithGrow& x) {
                     // The counter moves first because the commit carries the last page of its
                     // run: from 4, an append with 3 data pages reports 7.
                     lastPageNo += static_cast<uint32_t>(x.DataPages.size());
                     ch.Commits.push_back(storage::MeasuresAppendWithGrowCommited{
                         x.MetricID, lastPageNo, x.IndexLevelTails});
                   },
                   [](const std::monostate&) {},
               },
               item);
  }
  return ch;
}

storage::Changes ScriptedWorker::Committed(std::vector<storage::StorageItem> items) {
  // Building a batch advances nextPageNo even if the batch is not pushed, so build each batch once
  // and in commit order.
  return CommitsOf(items, nextPageNo);
}

inbox::ResultCh<uint8_t> ScriptedWorker::Add(uint32_t id, MetricType t, uint8_t digits) {
  auto ch = inbox::NewResultCh<uint8_t>();
  inbox.Push(worker::AddMetricReq{id, t, digits, ch});
  return ch;
}

inbox::ResultCh<worker::MeasuresAppendResult> ScriptedWorker::Append(
    uint32_t id, std::vector<proto::Measure> ms) {
  auto ch = inbox::NewResultCh<worker::MeasuresAppendResult>();
  inbox.Push(worker::AppendMeasuresReq{id, std::move(ms), ch});
  return ch;
}

uint8_t ScriptedWorker::AddCommitted(uint32_t id, MetricType t, uint8_t digits) {
  auto ch = Add(id, t, digits);
  // The request has to be served first, as CommitAll takes only the items already in the storage
  // inbox.
  Serve();
  CommitAll();
  return ch->Receive();
}

worker::MeasuresAppendResult ScriptedWorker::AppendCommitted(uint32_t id,
                                                             std::vector<proto::Measure> ms) {
  auto ch = Append(id, std::move(ms));
  Serve();
  CommitAll();
  return ch->Receive();
}

}  // namespace testsupport
