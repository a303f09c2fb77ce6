#pragma once
// Test-side helpers for recovery: the server's storage writer and worker run in-process on
// a directory (recovered first, as the server starts), driven through the worker inbox;
// and a checker that walks every metric's pages in the files.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "freelist/freelist.h"
#include "inbox/inbox.h"
#include "recovery/recovery.h"
#include "storage/writer.h"
#include "support/files.h"
#include "support/metric_shape.h"
#include "worker/worker.h"

namespace rtest {

using testsupport::Bytes;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Copies the regular files of `from` into `to` (which exists).
void CopyDir(const std::string& from, const std::string& to);

// The writer and the worker of one database, started on its recovered state.
class Engine {
 public:
  // Recovers `dir` and starts both tasks; nullptr (with the error in *err) when recovery
  // fails. The writer keeps `keepGenerations` generations besides the newest: by default all
  // of them, as the tests of recovery and of the check read the older ones.
  static std::unique_ptr<Engine> Open(const std::string& dir, int64_t rotateAfterBytes,
                                      std::string* err = nullptr,
                                      int64_t keepGenerations = int64_t{1} << 40);
  ~Engine();

  // Each pushes a request and waits for its answer.
  uint8_t Add(uint32_t id, zolt::MetricType type, uint8_t digits);
  zolt::worker::MeasuresAppendResult Append(uint32_t id, std::vector<zolt::proto::Measure> ms);
  uint8_t DeleteMetric(uint32_t id);
  uint8_t DeleteMeasures(uint32_t id);
  // Pushes an append without waiting.
  zolt::inbox::ResultCh<zolt::worker::MeasuresAppendResult> StartAppend(
      uint32_t id, std::vector<zolt::proto::Measure> ms);

  // Fires the exit signal and waits for both tasks; the worker is left for inspection.
  void Stop();
  // Both for inspection after Stop only: the worker task owns the worker until then.
  const zolt::worker::Worker& Worker() const { return *worker; }
  int64_t SnapshotNumber() const { return worker->SnapshotNumber(); }

 private:
  Engine() = default;

  zolt::worker::WorkerInbox workerInbox;
  zolt::storage::StorageInbox storageInbox;
  zolt::inbox::ExitSignal exitCh;
  zolt::inbox::WaitGroup wg;
  std::unique_ptr<zolt::storage::Writer> writer;
  std::unique_ptr<zolt::worker::Worker> worker;
  std::thread writerThread, workerThread;
  bool stopped = false;
};

// What a metric holds that recovery must rebuild.
using testsupport::Shape;
using testsupport::ShapeOf;
using testsupport::Shapes;

// The pages of every metric as the files hold them: each data chain followed from its
// newest page, each index walked down from its level tails.
struct PageWalk {
  std::map<uint32_t, uint32_t> dataOwner;   // data page -> metric
  std::map<uint32_t, uint32_t> indexOwner;  // index page -> metric
  std::map<uint32_t, size_t> chainLength;   // metric -> sealed data pages
  std::vector<std::string> problems;        // damage, cycles, pages used twice, mismatches
};
PageWalk WalkPages(const std::string& dir, const std::string& name,
                   const zolt::storage::ReplayMetrics& metrics);

// The lines joined, each ended by a line end: a report's lines in a failure message.
std::string JoinLines(const std::vector<std::string>& lines);

// Takes every number out of the list (changing its files) and returns them sorted.
std::vector<uint32_t> DrainFreeList(zolt::freelist::FreeList& fl);

}  // namespace rtest
