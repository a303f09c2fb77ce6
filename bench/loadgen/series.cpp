/*
 * Generates a metric's measures as a random walk in whole hundredths, driven by a generator that
 * is seeded per metric, and divides by 100 when a measure is handed out.
 */
#include "series.h"

namespace zolt::loadgen {

namespace {

constexpr int64_t kGaugeStart = 2000;
constexpr int64_t kGaugeLow = 1000;
constexpr int64_t kGaugeHigh = 3000;

}  // namespace

uint64_t StreamSeed(uint64_t seed, uint64_t stream) {
  Rng r(seed * 0x100000001B3ull ^ (stream + 0x51ED270B27ull));
  r.Next();
  return r.Next();
}

Series::Series(uint64_t seed, uint32_t metricID, uint32_t start, uint32_t interval)
    : metricID(metricID),
      type(MetricTypeOf(metricID)),
      start(start),
      interval(interval),
      rng(StreamSeed(seed, metricID)),
      hundredths(type == Cumulative ? 0 : kGaugeStart) {}

proto::Measure Series::Next() {
  // The first measure is the starting value itself, without a draw.
  if (taken > 0) {
    if (type == Cumulative) {
      hundredths += static_cast<int64_t>(rng.Below(100));
    } else {
      hundredths += static_cast<int64_t>(rng.Below(101)) - 50;
      // Overshoot is mirrored at the bound: 1020 with a step of -50 gives 970, which becomes 1030.
      // A step is far smaller than the range, so one reflection is enough.
      if (hundredths < kGaugeLow) hundredths = 2 * kGaugeLow - hundredths;
      if (hundredths > kGaugeHigh) hundredths = 2 * kGaugeHigh - hundredths;
    }
  }
  const uint32_t ts = start + static_cast<uint32_t>(taken) * interval;
  ++taken;
  return proto::Measure{ts, static_cast<double>(hundredths) / 100.0};
}

void Series::Fill(std::span<proto::Measure> out) {
  for (proto::Measure& m : out) m = Next();
}

}  // namespace zolt::loadgen
