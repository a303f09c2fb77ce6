// Records per second through each query writer into an in-memory sink: measures fed newest
// first as a scan feeds them, then the close that sends the stream.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bin/io/io.h"
#include "transform/aggregate.h"
#include "transform/raw.h"

namespace zolt::transform {
namespace {

// Copies every write into a buffer that is reused from one iteration to the next.
class MemorySink final : public bin::Writer {
 public:
  bin::IoResult Write(std::span<const uint8_t> p) override {
    // The buffer grows but never shrinks, so once one iteration has reached the stream's full
    // size, later ones copy without allocating.
    if (buf.size() < used + p.size()) buf.resize(used + p.size());
    std::memcpy(buf.data() + used, p.data(), p.size());
    used += p.size();
    // Every write is reported as complete and without error, so the writers' failure paths are not
    // part of the timing.
    return {int64_t(p.size()), std::nullopt};
  }
  void Reset() { used = 0; }
  std::vector<uint8_t> buf;
  size_t used = 0;
};

constexpr int kMeasures = 100000;
// The change to winter time at 01:00 UTC lies 9200 s before this, between the 10th and 11th steps
// back. The last of the 100000 timestamps is 1730000000 - 99999 * 900 = 1640000900, so the
// unsigned subtraction does not wrap.
constexpr uint32_t kNewest = 1730000000;  // late October: the run crosses a clock change
constexpr uint32_t kStep = 900;           // a quarter-hourly metric

// TZ belongs to the whole process and stays set after the benchmark returns, so a benchmark that
// depends on local time sets it itself instead of relying on the run order.
void UseZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Feed builds a new writer on each call, so its construction and close are timed along with the
// measures. The sink outlives the iterations and is only rewound.
template <class Feeder>
void Drive(benchmark::State& state, Feeder&& feed) {
  MemorySink sink;
  size_t bytes = 0;
  for (auto _ : state) {
    sink.Reset();
    feed(sink);
    // Each iteration feeds the same input, so the last one's size stands for them all.
    bytes = sink.used;
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
  state.counters["wire_bytes"] = double(bytes);
}

void BM_InstantMeasureWriter(benchmark::State& state) {
  const bool send = state.range(0) != 0;
  Drive(state, [&](bin::Writer& sink) {
    InstantMeasureWriter w(sink, 0);
    uint32_t ts = kNewest;
    for (int i = 0; i < kMeasures; ++i, ts -= kStep) {
      if (send)
        (void)w.Feed(ts, i * 0.25);
      else
        w.FeedNoSend(ts, i * 0.25);
    }
    benchmark::DoNotOptimize(w.Close());
  });
}
BENCHMARK(BM_InstantMeasureWriter)->ArgName("Feed")->Arg(0)->Arg(1);

void BM_CumulativeMeasureWriter(benchmark::State& state) {
  const bool send = state.range(0) != 0;
  Drive(state, [&](bin::Writer& sink) {
    CumulativeMeasureWriter w(sink, 0);
    uint32_t ts = kNewest;
    for (int i = 0; i < kMeasures; ++i, ts -= kStep) {
      // Time runs backwards here, so the value falls from 100000 to 1 to give a counter that rises
      // with time.
      if (send)
        (void)w.Feed(ts, double(kMeasures - i));
      else
        w.FeedNoSend(ts, double(kMeasures - i));
    }
    benchmark::DoNotOptimize(w.Close());
  });
}
BENCHMARK(BM_CumulativeMeasureWriter)->ArgName("Feed")->Arg(0)->Arg(1);

void BM_CurrentValueWriter(benchmark::State& state) {
  Drive(state, [&](bin::Writer& sink) {
    CurrentValueWriter w(sink);
    // Ids run from 1 to 100000 without repeats, all sharing one timestamp.
    for (int i = 0; i < kMeasures; ++i) w.BufferValue(uint32_t(i + 1), kNewest, i * 0.5);
    benchmark::DoNotOptimize(w.Close());
  });
}
BENCHMARK(BM_CurrentValueWriter);

// Arguments: grouping (1 hour, 2 day, 3 month), first hour of day, Feed (1) or FeedNoSend (0).
void BM_InstantPeriodsWriter(benchmark::State& state) {
  UseZone("Europe/Berlin");
  const uint8_t groupBy = uint8_t(state.range(0));
  const int fhd = int(state.range(1));
  const bool send = state.range(2) != 0;
  Drive(state, [&](bin::Writer& sink) {
    auto w =
        NewInstantPeriodsWriter({&sink, groupBy, AggregateMin | AggregateMax | AggregateAvg, fhd});
    uint32_t ts = kNewest;
    for (int i = 0; i < kMeasures; ++i, ts -= kStep) {
      // The values cycle through 0 to 48 every 97 measures, one more than the 96 quarter hours of
      // an ordinary day, so the pattern shifts from day to day.
      if (send)
        (void)(*w)->Feed(ts, (i % 97) * 0.5);
      else
        (*w)->FeedNoSend(ts, (i % 97) * 0.5);
    }
    benchmark::DoNotOptimize((*w)->Close());
  });
}
// Only the hourly grouping runs with both feeds; compare {1, 0, 0} with {1, 0, 1} for the cost of
// sending.
BENCHMARK(BM_InstantPeriodsWriter)
    ->ArgNames({"groupBy", "fhd", "Feed"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({2, 6, 0})
    ->Args({3, 0, 0})
    ->Args({1, 0, 1});

void BM_CumulativePeriodsWriter(benchmark::State& state) {
  UseZone("Europe/Berlin");
  const uint8_t groupBy = uint8_t(state.range(0));
  const int fhd = int(state.range(1));
  const bool send = state.range(2) != 0;
  Drive(state, [&](bin::Writer& sink) {
    auto w = NewCumulativePeriodsWriter({&sink, groupBy, fhd});
    uint32_t ts = kNewest;
    for (int i = 0; i < kMeasures; ++i, ts -= kStep) {
      if (send)
        (void)(*w)->Feed(ts, double(kMeasures - i));
      else
        (*w)->FeedNoSend(ts, double(kMeasures - i));
    }
    benchmark::DoNotOptimize((*w)->Close());
  });
}
BENCHMARK(BM_CumulativePeriodsWriter)
    ->ArgNames({"groupBy", "fhd", "Feed"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({2, 6, 0})
    ->Args({3, 0, 0})
    ->Args({1, 0, 1});

}  // namespace
}  // namespace zolt::transform
