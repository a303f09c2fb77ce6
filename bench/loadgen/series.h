#pragma once
// The measures a load is made of. Each metric's series depends only on the seed and the
// metric's ID, never on how the load is split over connections or requests, so that every
// run with the same seed sends the same data. A Series belongs to the one task that appends
// to its metric.

#include <cstdint>
#include <span>

#include "proto/proto.h"
#include "zolt/zolt.h"

namespace zolt::loadgen {

// The first timestamp of every series: 2023-01-01 00:00:00 UTC.
inline constexpr uint32_t DefaultStart = 1672531200;
// Seconds between two measures of a series.
inline constexpr uint32_t DefaultInterval = 900;
// Fractional digits of every generated metric.
inline constexpr uint8_t FracDigits = 2;

// Odd IDs are cumulative counters, even IDs instant gauges: any run of consecutive IDs is
// half of each.
constexpr MetricType MetricTypeOf(uint32_t metricID) {
  return metricID % 2 == 1 ? Cumulative : Instant;
}

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Returns a number uniform in [0, n); n must be > 0.
  uint64_t Below(uint64_t n) { return static_cast<uint64_t>((Next() >> 11) * 0x1p-53 * n); }

 private:
  uint64_t state;
};

// Returns the seed of the stream that belongs to one metric (or one reader) of a run.
uint64_t StreamSeed(uint64_t seed, uint64_t stream);

// One metric's measures, oldest first. Timestamps are start + k * interval for k = 0, 1, ...
// Values are kept in hundredths, so that the sent float is the 2-digit decimal exactly as the
// server stores it:
// - a cumulative counter starts at 0.00 and grows by an increment uniform in [0.00, 0.99];
// - an instant gauge starts at 20.00 and moves by a step uniform in [-0.50, +0.50], turned
//   back at 10.00 and 30.00 so that it stays around 20.00.
class Series {
 public:
  Series(uint64_t seed, uint32_t metricID, uint32_t start, uint32_t interval);

  // Returns the next measure of the series.
  proto::Measure Next();
  // Fills out with the next out.size() measures.
  void Fill(std::span<proto::Measure> out);

  uint32_t MetricID() const { return metricID; }
  MetricType Type() const { return type; }
  // Returns how many measures have been taken so far.
  uint64_t Taken() const { return taken; }

 private:
  const uint32_t metricID;
  const MetricType type;
  const uint32_t start;
  const uint32_t interval;
  Rng rng;
  int64_t hundredths;
  uint64_t taken = 0;
};

}  // namespace zolt::loadgen
