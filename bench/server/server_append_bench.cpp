// Appended measures per second through the running server: 16 connections, each sending
// 5000-measure appends to its share of 1000 metrics, one request at a time per connection.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace {

constexpr int kConnections = 16;
constexpr uint32_t kMetrics = 1000;
constexpr int kMeasures = 5000;

// One metric's series: a reading every 60 seconds; instant metrics wander, cumulative
// ones grow.
struct Series {
  uint32_t next = 1000000000;
  double value = 100;
  void Fill(uint32_t id, std::vector<itest::Measure>& out) {
    out.clear();
    for (int i = 0; i < kMeasures; ++i) {
      next += 60;
      value += (id % 2 == 0) ? std::sin(next * 0.001) * 0.5 : 0.25 * (next % 7);
      out.push_back({next, std::round(value * 100) / 100});
    }
  }
};

void BM_Append16Connections(benchmark::State& state) {
  testsupport::UseProgramsBesideThisOne();
  itest::Server server;
  if (!server.Start()) {
    state.SkipWithError("the server did not start");
    return;
  }
  {
    itest::WireClient c(server.Port());
    for (uint32_t id = 1; id <= kMetrics; ++id) {
      c.Send(itest::AddMetric(id, id % 2 == 0 ? 2 : 1, 2));
      if (c.ReadStatus() != 0) {
        state.SkipWithError("add failed");
        return;
      }
    }
  }
  std::vector<Series> series(kMetrics + 1);
  std::vector<std::unique_ptr<itest::WireClient>> conns;
  for (int i = 0; i < kConnections; ++i)
    conns.push_back(std::make_unique<itest::WireClient>(server.Port()));

  int64_t appended = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // One round: every metric gets one 5000-measure append; connection t serves the metrics
    // t+1, t+1+16, ...
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] {
        std::vector<itest::Measure> ms;
        for (uint32_t id = static_cast<uint32_t>(t) + 1; id <= kMetrics; id += kConnections) {
          series[id].Fill(id, ms);
          auto r = conns[static_cast<size_t>(t)]->Send(itest::AppendMeasures(id, ms))
                       ? conns[static_cast<size_t>(t)]->Read(4)
                       : std::nullopt;
          if (!r || itest::U16(*r, 1) != kMeasures) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    appended += int64_t{kMetrics} * kMeasures;
  }
  if (failures.load() != 0) state.SkipWithError("an append was not stored whole");
  state.SetItemsProcessed(appended);
  state.counters["measures/s"] =
      benchmark::Counter(static_cast<double>(appended), benchmark::Counter::kIsRate);
  conns.clear();
  server.Stop();
}
BENCHMARK(BM_Append16Connections)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
