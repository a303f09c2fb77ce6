// A metric's whole history streamed through the HTTP API of the running server: rows per
// second, and the server's resident memory while the answer streams, which must stay flat
// however long the list is (the answer is never held whole).

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "server_harness.h"

namespace {

// The resident set of a process in bytes, from /proc; 0 when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

void BM_StreamMeasures(benchmark::State& state) {
  testsupport::UseProgramsBesideThisOne();
  const int64_t measures = state.range(0);
  // 0: the default answer (JSON, ISO times); 1: CSV with Unix seconds.
  const bool csv = state.range(1) != 0;
  const int httpPort = testsupport::FreePort();
  itest::Server::Config cfg;
  cfg.extra = "httpPort = " + std::to_string(httpPort) + "\nrequestLog = off\n";
  itest::Server server(cfg);
  if (!server.Start()) {
    state.SkipWithError("the server did not start");
    return;
  }
  {
    itest::WireClient k(server.Port());
    if (k.Status(itest::AddMetric(1, itest::kInstant, 2)) != 0) {
      state.SkipWithError("add failed");
      return;
    }
    std::vector<itest::Measure> batch;
    uint32_t t = 1000000000;
    for (int64_t done = 0; done < measures;) {
      batch.clear();
      const int64_t n = std::min<int64_t>(65535, measures - done);
      for (int64_t i = 0; i < n; ++i, t += 10) batch.push_back({t, (t % 1000) * 0.25});
      if (k.Append(1, batch).Written != n) {
        state.SkipWithError("append failed");
        return;
      }
      done += n;
    }
  }
  httplib::Client c("127.0.0.1", httpPort);
  c.set_read_timeout(600);
  const std::string path =
      std::string("/api/v1/metrics/1/measures") + (csv ? "?format=csv&times=unix" : "");
  const int64_t before = ResidentBytes(server.Pid());
  int64_t peak = before;
  int64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    int64_t pieces = 0;
    auto r = c.Get(path, [&](const char* data, size_t n) {
      rows += std::count(data, data + n, '\n');
      bytes += static_cast<int64_t>(n);
      if (++pieces % 64 == 0) peak = std::max(peak, ResidentBytes(server.Pid()));
      return true;
    });
    if (!r || r->status != 200) {
      state.SkipWithError("the list failed");
      return;
    }
  }
  state.SetItemsProcessed(rows);
  state.SetBytesProcessed(bytes);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / (1 << 20);
  server.Stop();
}

BENCHMARK(BM_StreamMeasures)
    ->ArgsProduct({{1'000'000, 10'000'000}, {0, 1}})
    ->ArgNames({"measures", "csv_unix"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
