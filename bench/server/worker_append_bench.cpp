// The worker's append path alone: 5000-measure appends to 1000 metrics served and committed
// on one task, with the storage side reduced to handing the commits back.

#include <benchmark/benchmark.h>

#include <cmath>

#include "support/scripted_worker.h"
#include "worker/worker.h"

namespace {

using namespace zolt;

constexpr uint32_t kMetrics = 1000;
constexpr int kMeasures = 5000;

// The commits are only queued here; the worker takes them in at its next doWork. pageNo is a
// reference so that it carries on from one call to the next.
void commitAll(storage::StorageInbox& si, worker::WorkerInbox& wi, uint32_t& pageNo) {
  wi.Push(testsupport::CommitsOf(si.Drain(), pageNo));
}

void BM_WorkerAppend(benchmark::State& state) {
  const auto type = static_cast<MetricType>(state.range(0));
  worker::WorkerInbox wi;
  storage::StorageInbox si;
  inbox::ExitSignal exit;
  inbox::WaitGroup wg;
  auto w = worker::New(worker::Options{&wi, &si, "/nonexistent", "bench", &exit, &wg, 0});
  uint32_t pageNo = 0;
  for (uint32_t id = 1; id <= kMetrics; ++id)
    wi.Push(worker::AddMetricReq{id, type, 2, inbox::NewResultCh<uint8_t>()});
  // Serves the adds; the second doWork takes in their commits, so the metrics are in place before
  // timing starts.
  w->doWork();
  commitAll(si, wi, pageNo);
  w->doWork();

  // Indexed by ID, with slot 0 unused. Both outlive the iterations, so each append continues its
  // metric: the first ends at 1000000000 + 5000 * 60 = 1000300000 and the next starts 60 later.
  std::vector<uint32_t> next(kMetrics + 1, 1000000000);
  std::vector<double> value(kMetrics + 1, 100);
  int64_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<worker::AppendMeasuresReq> reqs;
    for (uint32_t id = 1; id <= kMetrics; ++id) {
      worker::AppendMeasuresReq r{id, {}, inbox::NewResultCh<worker::MeasuresAppendResult>()};
      r.Measures.reserve(kMeasures);
      for (int i = 0; i < kMeasures; ++i) {
        next[id] += 60;
        // A cumulative step is 0 to 1.5, so those values never fall.
        value[id] += type == Cumulative ? 0.25 * (next[id] % 7) : std::sin(next[id] * 0.001);
        r.Measures.push_back({next[id], std::round(value[id] * 100) / 100});
      }
      reqs.push_back(std::move(r));
    }
    state.ResumeTiming();
    // All 1000 requests are queued before one doWork, so they are served together rather than one
    // by one.
    for (auto& r : reqs) wi.Push(std::move(r));
    w->doWork();
    commitAll(si, wi, pageNo);
    w->doWork();
    appended += int64_t{kMetrics} * kMeasures;
  }
  state.SetItemsProcessed(appended);
}
BENCHMARK(BM_WorkerAppend)->Arg(Cumulative)->Arg(Instant)->Unit(benchmark::kMillisecond);

}  // namespace
