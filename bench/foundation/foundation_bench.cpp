// Throughput of the checksum routines over page-sized buffers (and, for the instruction, a
// 1 MiB log packet) and cost of one var number.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace {

// The generator starts from a constant seed, so the same n gives the same bytes on every run and
// the checksum benchmarks with equal sizes work on identical input.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

constexpr size_t kPage = 8192;

void BM_CRC32Table(benchmark::State& state) {
  const auto page = RandomBytes(kPage);
  // DoNotOptimize keeps the checksum alive; without it the compiler could drop a call whose result
  // goes unused.
  for (auto _ : state) benchmark::DoNotOptimize(zolt::util::ExtendCRC32Table(0, page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}
BENCHMARK(BM_CRC32Table);

void BM_CRC32Hardware(benchmark::State& state) {
  // SkipWithError only marks the run and does not leave the function, so the return is needed to
  // keep the hardware routine from being called where the instruction is missing.
  if (!zolt::util::HardwareCRC32Available()) {
    state.SkipWithError("no CRC32 instruction on this processor");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const auto bytes = RandomBytes(n);
  for (auto _ : state) benchmark::DoNotOptimize(zolt::util::ExtendCRC32Hardware(0, bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
// Each Arg becomes state.range(0), the buffer size in bytes: 8192, then 1048576.
BENCHMARK(BM_CRC32Hardware)->Arg(kPage)->Arg(1 << 20);

void BM_CalculateCRC32(benchmark::State& state) {
  const auto page = RandomBytes(kPage);
  for (auto _ : state) benchmark::DoNotOptimize(zolt::util::CalculateCRC32(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}
BENCHMARK(BM_CalculateCRC32);

// Numbers of one to nine bytes in equal shares, so that every length is exercised.
std::vector<uint64_t> MixedNumbers() {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> v(4096);
  for (size_t i = 0; i < v.size(); ++i) {
    // i % 9 picks the width: 0 gives 7 bits (values up to 127), 1 gives 14, and 8 gives 63. The
    // mask sets an upper limit only, so a draw may come out shorter than its width.
    const int bits = static_cast<int>(i % 9) * 7 + 7;
    v[i] = bits >= 64 ? rng() : rng() & ((1ull << bits) - 1);
  }
  return v;
}

void BM_PutVarUint64(benchmark::State& state) {
  const auto numbers = MixedNumbers();
  // Room for the longest encoding of every number, so the subspan at pos cannot run short.
  std::vector<uint8_t> out(numbers.size() * bin::little::MaxVarUint64Len);
  for (auto _ : state) {
    size_t pos = 0;
    for (uint64_t v : numbers)
      pos += static_cast<size_t>(*bin::little::PutVarUint64(std::span(out).subspan(pos), v));
    benchmark::DoNotOptimize(out.data());
    // Makes the stored bytes count as observed, so the writes themselves cannot be optimized away.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * numbers.size()));
}
BENCHMARK(BM_PutVarUint64);

void BM_GetVarUint64(benchmark::State& state) {
  const auto numbers = MixedNumbers();
  std::vector<uint8_t> enc(numbers.size() * bin::little::MaxVarUint64Len);
  size_t size = 0;
  for (uint64_t v : numbers)
    size += static_cast<size_t>(bin::little::EncodeVarUint64(enc.data() + size, v));
  // Trims the buffer to the bytes written, because the read loop stops on an empty span and would
  // otherwise run on into the unused tail.
  enc.resize(size);
  for (auto _ : state) {
    uint64_t sum = 0;
    std::span<const uint8_t> rest(enc);
    while (!rest.empty()) {
      auto r = bin::little::GetVarUint64(rest);
      sum += r->value;
      rest = rest.subspan(static_cast<size_t>(r->n));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * numbers.size()));
}
BENCHMARK(BM_GetVarUint64);

void BM_ReverseGetVarUint64(benchmark::State& state) {
  const auto numbers = MixedNumbers();
  std::vector<uint8_t> enc(numbers.size() * bin::little::MaxVarUint64Len);
  size_t size = 0;
  for (uint64_t v : numbers)
    size += static_cast<size_t>(*bin::little::ReversePutVarUint64(std::span(enc).subspan(size), v));
  // The trim matters from the first read here: decoding starts at the last byte, which must belong
  // to the last number written.
  enc.resize(size);
  for (auto _ : state) {
    uint64_t sum = 0;
    std::span<const uint8_t> rest(enc);
    while (!rest.empty()) {
      auto r = bin::little::ReverseGetVarUint64(rest);
      sum += r->value;
      // Cuts the number just read off the tail, so the one before it now ends the span. The
      // numbers come back in reverse order.
      rest = rest.first(rest.size() - static_cast<size_t>(r->n));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * numbers.size()));
}
BENCHMARK(BM_ReverseGetVarUint64);

void BM_CountVarUint64(benchmark::State& state) {
  const auto numbers = MixedNumbers();
  for (auto _ : state) {
    int total = 0;
    for (uint64_t v : numbers) total += bin::little::CountVarUint64(v);
    // The sum gives every count a use, so no call can be dropped.
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * numbers.size()));
}
BENCHMARK(BM_CountVarUint64);

}  // namespace
