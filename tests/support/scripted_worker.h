#pragma once
// The worker served item by item with the storage side played by the test: the test decides
// when the storage items the worker made commit, so the worker's answers and states are
// checked without timing. Used from the test thread only (a current-value answer aside).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "worker/worker.h"

namespace testsupport {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// One measure fed to a consumer.
struct Fed {
  uint32_t ts;
  double value;
  bool operator==(const Fed&) const = default;
};

// Keeps every measure a scan feeds it.
class Collect final : public zolt::atree::WorkerMeasureConsumer {
 public:
  void FeedNoSend(uint32_t ts, double value) override { got.push_back({ts, value}); }
  std::vector<Fed> got;
};

// Returns n measures from `from` every `step` seconds, the values from v0 by dv.
std::vector<zolt::proto::Measure> Series(uint32_t from, uint32_t step, size_t n, double v0 = 1,
                                         double dv = 1);

// Returns the batch that commits `items` in order, as the storage writer would hand it back:
// each grow append gets as many pages as it completed, numbered on from `lastPageNo`, which
// ends as the last one handed out.
zolt::storage::Changes CommitsOf(const std::vector<zolt::storage::StorageItem>& items,
                                 uint32_t& lastPageNo);

class ScriptedWorker {
 public:
  ScriptedWorker(std::string dir, std::string databaseName, int64_t snapshotNumber,
                 zolt::storage::ReplayMetrics metrics = {});
  ScriptedWorker(const ScriptedWorker&) = delete;
  ScriptedWorker& operator=(const ScriptedWorker&) = delete;

  // Serves everything pushed so far.
  void Serve() { w->doWork(); }
  // Takes the storage items pushed so far without committing them.
  std::vector<zolt::storage::StorageItem> TakeItems() { return storageInbox.Drain(); }
  // Commits the given items as one batch, in order, as the storage writer would (grow appends
  // get consecutive pages), and serves the commit.
  void Commit(std::vector<zolt::storage::StorageItem> items);
  // Returns the batch that commits the given items, as Commit pushes it.
  zolt::storage::Changes Committed(std::vector<zolt::storage::StorageItem> items);
  void CommitAll() { Commit(TakeItems()); }

  // Each pushes a request without serving it.
  zolt::inbox::ResultCh<uint8_t> Add(uint32_t id, zolt::MetricType t, uint8_t digits);
  zolt::inbox::ResultCh<zolt::worker::MeasuresAppendResult> Append(
      uint32_t id, std::vector<zolt::proto::Measure> ms);
  // Each pushes a request, serves it, commits what it made and returns the answer.
  uint8_t AddCommitted(uint32_t id, zolt::MetricType t, uint8_t digits);
  zolt::worker::MeasuresAppendResult AppendCommitted(uint32_t id,
                                                     std::vector<zolt::proto::Measure> ms);

  zolt::worker::WorkerInbox inbox;
  zolt::storage::StorageInbox storageInbox;
  zolt::inbox::ExitSignal exitCh;
  zolt::inbox::WaitGroup wg;
  zolt::storage::FreeHold hold;  // the worker's hold on freed pages that scans may read
  std::unique_ptr<zolt::worker::Worker> w;
  uint32_t nextPageNo = 0;  // the last page number a grow commit handed out
};

}  // namespace testsupport
