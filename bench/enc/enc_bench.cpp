// Throughput of the two page streams on realistic metrics: appends (both streams, evaluate
// plus append, pages sealed and restarted as they fill) and reads back, newest first. Every
// run also reports the bytes one measure costs on a full page and the heap allocations per
// measure (counted by the replaced global operator new below).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <span>
#include <vector>

#include "enc/time_delta.h"
#include "enc/value_delta.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// The replacements below pair malloc with free; the compiler cannot see that across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zolt::enc {
namespace {

constexpr int kPageSize = 8192;
constexpr int kPayloadSize = 8180;
constexpr size_t kMeasures = 1 << 20;

struct Series {
  MetricType type;
  std::vector<uint32_t> ts;
  std::vector<double> vs;
};

// A counter (an energy meter read at two digits: mostly small increments, some idle
// intervals) or a gauge (a temperature at two digits drifting by a few hundredths, often
// unchanged), sampled every `interval` seconds.
Series Make(MetricType type, uint32_t interval) {
  std::mt19937_64 rng(42 + interval + type);
  Series s{type, {}, {}};
  s.ts.reserve(kMeasures);
  s.vs.reserve(kMeasures);
  uint32_t t = 1700000000;
  int64_t k = type == Cumulative ? 1234567 : 2150;
  for (size_t i = 0; i < kMeasures; ++i) {
    t += interval;
    if (type == Cumulative) {
      if (rng() % 8 != 0) k += static_cast<int64_t>(rng() % (interval >= 900 ? 250 : 5));
    } else {
      const int r = static_cast<int>(rng() % 10);
      k += r < 4 ? 0 : (r < 7 ? 1 : (r < 9 ? -1 : static_cast<int>(rng() % 21) - 10));
    }
    s.ts.push_back(t);
    s.vs.push_back(static_cast<double>(k) / 100);
  }
  return s;
}

const Series& Shape(int i) {
  static const Series shapes[] = {
      Make(Cumulative, 900),
      Make(Cumulative, 10),
      Make(Instant, 900),
      Make(Instant, 10),
  };
  return shapes[i];
}

const char* const kShapeNames[] = {"counter/15min", "counter/10s", "gauge/15min", "gauge/10s"};

// Appends the whole series, page after page in one reused buffer; returns the measures on
// the pages that filled.
size_t AppendAll(const Series& s, std::vector<uint8_t>& page, TimeDeltaCompressor& t,
                 ValueDeltaCompressor& v, size_t* fullPages) {
  uint8_t tmp[tmpTimeSize + tmpValueSize];
  const std::span<uint8_t> payload = std::span<uint8_t>(page).first(kPayloadSize);
  size_t onPage = 0;
  size_t onFullPages = 0;
  for (size_t i = 0; i < s.ts.size(); ++i) {
    TimeEvaluationReport tr = t.Evaluate(std::span<uint8_t>(tmp, tmpTimeSize), s.ts[i]);
    ValueEvaluationReport vr =
        v.Evaluate(std::span<uint8_t>(tmp + tmpTimeSize, tmpValueSize), s.vs[i]);
    if (tr.TotalSpace + vr.TotalSpace > kPayloadSize) [[unlikely]] {
      benchmark::DoNotOptimize(t.ReplaceSinceWithUntil());
      t.ReplaceBuffer(payload);
      v.ReplaceBuffer(payload);
      onFullPages += onPage;
      onPage = 0;
      ++*fullPages;
      tr = t.Evaluate(std::span<uint8_t>(tmp, tmpTimeSize), s.ts[i]);
      vr = v.Evaluate(std::span<uint8_t>(tmp + tmpTimeSize, tmpValueSize), s.vs[i]);
    }
    t.Append(tr.RewindOffset, std::span<const uint8_t>(tmp, tr.ChangeSize), s.ts[i]);
    v.Append(vr.RewindOffset, std::span<const uint8_t>(tmp + tmpTimeSize, vr.ChangeSize), s.vs[i],
             vr.Delta);
    ++onPage;
  }
  return onFullPages;
}

void BM_Append(benchmark::State& state) {
  const Series& s = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  std::vector<uint8_t> page(kPageSize);
  const std::span<uint8_t> payload = std::span<uint8_t>(page).first(kPayloadSize);
  TimeDeltaCompressor tc(payload);
  ValueDeltaCompressor vc(s.type, 2, payload);
  size_t fullPages = 0;
  size_t onFullPages = 0;
  const uint64_t allocsBefore = allocations.load();
  for (auto _ : state) {
    tc.ReplaceBuffer(payload);
    vc.ReplaceBuffer(payload);
    onFullPages += AppendAll(s, page, tc, vc, &fullPages);
    benchmark::ClobberMemory();
  }
  const double measures = static_cast<double>(state.iterations()) * s.ts.size();
  state.SetItemsProcessed(static_cast<int64_t>(measures));
  state.counters["bytes/measure"] =
      onFullPages ? static_cast<double>(fullPages) * kPayloadSize / onFullPages : 0;
  state.counters["measures/page"] = fullPages ? static_cast<double>(onFullPages) / fullPages : 0;
  state.counters["allocs/measure"] = (allocations.load() - allocsBefore) / measures;
}

// One full page of the series, as the worker holds it when a scan comes.
struct FullPage {
  explicit FullPage(const Series& s) : page(kPageSize), t(Payload()), v(s.type, 2, Payload()) {
    uint8_t tmp[tmpTimeSize + tmpValueSize];
    for (size_t i = 0; i < s.ts.size(); ++i) {
      auto tr = t.Evaluate(std::span<uint8_t>(tmp, tmpTimeSize), s.ts[i]);
      auto vr = v.Evaluate(std::span<uint8_t>(tmp + tmpTimeSize, tmpValueSize), s.vs[i]);
      if (tr.TotalSpace + vr.TotalSpace > kPayloadSize) break;
      t.Append(tr.RewindOffset, std::span<const uint8_t>(tmp, tr.ChangeSize), s.ts[i]);
      v.Append(vr.RewindOffset, std::span<const uint8_t>(tmp + tmpTimeSize, vr.ChangeSize), s.vs[i],
               vr.Delta);
      ++measures;
    }
  }
  std::span<uint8_t> Payload() { return std::span<uint8_t>(page).first(kPayloadSize); }

  std::vector<uint8_t> page;
  TimeDeltaCompressor t;
  ValueDeltaCompressor v;
  size_t measures = 0;
};

// A full page sealed as the writer stores it, with views of its two streams.
struct SealedPage {
  explicit SealedPage(const Series& s) : p(s) {
    const int ts = p.t.Size();
    const int vs = p.v.Size();
    p.t.ReplaceSinceWithUntil();
    const std::span<const uint8_t> page(p.page);
    timestamps = page.subspan(kPayloadSize - ts, ts);
    values = page.first(vs);
  }
  FullPage p;
  std::span<const uint8_t> timestamps, values;
};

template <class TD, class VD>
double ReadAll(TD& td, VD& vd) {
  double sum = 0;
  for (;;) {
    const NextTimestamp nt = td.NextValue();
    if (nt.done) break;
    const zolt::NextValue nv = vd.NextValue();
    sum += nt.value + nv.value;
  }
  return sum;
}

// Reads the head page back through the decompressors a scan gets (by value, no
// allocation).
void BM_Decode(benchmark::State& state) {
  const Series& s = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  FullPage p(s);
  const uint64_t allocsBefore = allocations.load();
  for (auto _ : state) {
    auto td = p.t.CreateDecompressor();
    auto vd = p.v.CreateDecompressor();
    benchmark::DoNotOptimize(ReadAll(*td, *vd));
  }
  const double measures = static_cast<double>(state.iterations()) * p.measures;
  state.SetItemsProcessed(static_cast<int64_t>(measures));
  state.counters["measures/page"] = static_cast<double>(p.measures);
  state.counters["allocs/measure"] = (allocations.load() - allocsBefore) / measures;
}

// A sealed page read back from its stored bytes: the checked open walks the streams once
// before reading them.
void BM_DecodeSealed(benchmark::State& state) {
  const Series& s = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  const SealedPage sealed(s);
  const FullPage& p = sealed.p;
  for (auto _ : state) {
    auto td = TimeDeltaDecompressor::OpenSealed(sealed.timestamps);
    auto vd = ValueDeltaDecompressor::Open(s.type, 2, sealed.values);
    benchmark::DoNotOptimize(ReadAll(*td, *vd));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.measures));
}

// The same page decoded as a stored-page scan does it: each stream in one checked pass into
// arrays, with room for every measure.
void BM_DecodeSealedOnePass(benchmark::State& state) {
  const Series& s = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  const SealedPage sealed(s);
  const FullPage& p = sealed.p;
  std::vector<uint32_t> tOut(p.measures);
  std::vector<double> vOut(p.measures);
  for (auto _ : state) {
    auto tn = TimeDeltaDecompressor::DecodeSealed(sealed.timestamps, tOut);
    auto vn = ValueDeltaDecompressor::Decode(s.type, 2, sealed.values, vOut);
    benchmark::DoNotOptimize(tn);
    benchmark::DoNotOptimize(vn);
    benchmark::DoNotOptimize(tOut.data());
    benchmark::DoNotOptimize(vOut.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.measures));
}

// Only the page's newest measure converted, as a short range at the top of a page has it:
// the rest of both streams is checked and counted.
void BM_DecodeSealedOnePassNewestOnly(benchmark::State& state) {
  const Series& s = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  const SealedPage sealed(s);
  const FullPage& p = sealed.p;
  std::vector<uint32_t> tOut(p.measures);
  double v = 0;
  for (auto _ : state) {
    auto tn = TimeDeltaDecompressor::DecodeSealed(sealed.timestamps, tOut);
    auto vn = ValueDeltaDecompressor::Decode(s.type, 2, sealed.values, std::span(&v, 1));
    benchmark::DoNotOptimize(tn);
    benchmark::DoNotOptimize(vn);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.measures));
}

BENCHMARK(BM_Append)->DenseRange(0, 3);
BENCHMARK(BM_Decode)->DenseRange(0, 3);
BENCHMARK(BM_DecodeSealed)->DenseRange(0, 3);
BENCHMARK(BM_DecodeSealedOnePass)->DenseRange(0, 3);
BENCHMARK(BM_DecodeSealedOnePassNewestOnly)->DenseRange(0, 3);

}  // namespace
}  // namespace zolt::enc
