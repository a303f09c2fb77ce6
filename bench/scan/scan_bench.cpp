// Lists through the running server from stored pages: the rate at which a full list of a
// one-million-measure metric reaches a client, and the latency of a one-day range of a
// metric holding two years of quarter-hourly readings (and of one holding a million), beside
// the round trip of a request that reads nothing.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "client/client.h"
#include "server_harness.h"

namespace {

constexpr uint32_t kStart = 1640995200;  // 2022-01-01 00:00 UTC
constexpr uint32_t kQuarter = 900;
constexpr uint32_t kDay = 86400;

// Quarter-hourly meter readings: a cumulative total at two digits that grows by a daily
// pattern with some noise.
std::vector<zolt::proto::Measure> MeterReadings(int n) {
  std::vector<zolt::proto::Measure> out;
  out.reserve(static_cast<size_t>(n));
  int64_t cents = 0;
  uint32_t seed = 12345;
  for (int i = 0; i < n; ++i) {
    const uint32_t t = kStart + static_cast<uint32_t>(i) * kQuarter;
    seed = seed * 1103515245 + 12345;
    const double hour = (t % kDay) / 3600.0;
    cents += static_cast<int64_t>(20 + 15 * std::sin(hour / 24 * 6.283) + (seed >> 16) % 10);
    out.push_back({t, static_cast<double>(cents) / 100});
  }
  return out;
}

// A server holding one cumulative metric (ID 1) of n readings; built once per benchmark.
struct Loaded {
  explicit Loaded(int n) {
    testsupport::UseProgramsBesideThisOne();
    if (!server.Start()) return;
    auto c = zolt::client::Connect(":" + std::to_string(server.Port()));
    if (!c || !(*c)->AddMetric({1, zolt::Cumulative, 2})) return;
    conn = std::move(*c);
    const std::vector<zolt::proto::Measure> ms = MeterReadings(n);
    for (size_t at = 0; at < ms.size(); at += zolt::client::MaxRequestItems) {
      const size_t k = std::min(ms.size() - at, zolt::client::MaxRequestItems);
      auto r = conn->AppendMeasures({1, {ms.begin() + at, ms.begin() + at + k}});
      if (!r || r->WrittenCount != static_cast<int>(k)) return;
    }
    ok = true;
  }
  itest::Server server;
  std::unique_ptr<zolt::client::Connection> conn;
  bool ok = false;
};

// Reads one record stream of 20-byte records off a raw connection, keeping only the count.
int64_t DrainStream(itest::WireClient& c) {
  int64_t records = 0;
  for (;;) {
    auto kind = c.Read(1);
    if (!kind) return -1;
    if ((*kind)[0] == 254) return records;
    auto n = c.Read(4);
    if (!n) return -1;
    const uint32_t count = bin::little::LoadUint32(n->data());
    if (!c.Read(size_t{count} * 20)) return -1;
    records += count;
  }
}

void BM_FullListOfAMillionMeasures(benchmark::State& state) {
  static Loaded* env = new Loaded(1000000);
  if (!env->ok) {
    state.SkipWithError("could not load the server");
    return;
  }
  itest::WireClient raw(env->server.Port());
  int64_t total = 0;
  for (auto _ : state) {
    raw.Send(itest::ListAllCumulative(1));
    const int64_t n = DrainStream(raw);
    if (n != 1000000) {
      state.SkipWithError("short list");
      return;
    }
    total += n;
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * 20);
}
BENCHMARK(BM_FullListOfAMillionMeasures)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same list decoded into records by the client library.
void BM_FullListOfAMillionMeasuresClient(benchmark::State& state) {
  static Loaded* env = new Loaded(1000000);
  if (!env->ok) {
    state.SkipWithError("could not load the server");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    auto r = env->conn->ListAllCumulativeMeasures(1);
    if (!r || r->size() != 1000000) {
      state.SkipWithError("short list");
      return;
    }
    total += static_cast<int64_t>(r->size());
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_FullListOfAMillionMeasuresClient)->Unit(benchmark::kMillisecond)->UseRealTime();

// One day (96 readings) of two years (70080), its day counted back from the newest: day 1
// lies in the head page, day 729 at the start of the history.
// Lists one day, the argument's number of days before the end of a history of `days` days.
void ListOneDay(benchmark::State& state, const Loaded& env, uint32_t days) {
  if (!env.ok) {
    state.SkipWithError("could not load the server");
    return;
  }
  const uint32_t end = kStart + days * kDay;
  const uint32_t since = end - static_cast<uint32_t>(state.range(0)) * kDay;
  for (auto _ : state) {
    auto r = env.conn->ListCumulativeMeasures({1, since, since + kDay});
    if (!r || r->size() != 96) {
      state.SkipWithError("wrong day");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 96);
}

void BM_OneDayOfTwoYears(benchmark::State& state) {
  static Loaded* env = new Loaded(70080);
  ListOneDay(state, *env, 730);
}
BENCHMARK(BM_OneDayOfTwoYears)->Arg(1)->Arg(100)->Arg(365)->Arg(729)->UseRealTime();

// One day of the million-measure history (about 28 years, with a sealed index level above
// the data pages' own): the range's first page is found through the index, so a day at the
// start costs what a recent one does.
void BM_OneDayOfAMillion(benchmark::State& state) {
  static Loaded* env = new Loaded(1000000);
  ListOneDay(state, *env, 1000000 / 96);
}
BENCHMARK(BM_OneDayOfAMillion)->Arg(1)->Arg(5000)->Arg(10416)->UseRealTime();

// The round trip of a request that reads nothing, for comparison: a get of the metric.
void BM_GetMetricRoundTrip(benchmark::State& state) {
  static Loaded* env = new Loaded(70080);
  if (!env->ok) {
    state.SkipWithError("could not load the server");
    return;
  }
  for (auto _ : state) {
    auto r = env->conn->GetMetric(1);
    if (!r || !r->has_value()) {
      state.SkipWithError("no metric");
      return;
    }
  }
}
BENCHMARK(BM_GetMetricRoundTrip)->UseRealTime();

}  // namespace
