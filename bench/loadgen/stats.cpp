/*
 * Condenses raw latency samples into count, mean, maximum and percentiles, where each percentile
 * is a sample that really occurred.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace zolt::loadgen {

int64_t NearestRank(std::span<const int64_t> sorted, double q) {
  if (sorted.empty()) return 0;
  // For 5 samples and q = 0.50 the rank is ceil(2.5) = 3, which is index 2.
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

LatencySummary Summarize(std::vector<int64_t>& samples) {
  LatencySummary s;
  if (samples.empty()) return s;
  // NearestRank and the maximum below both rely on this order; the caller's vector stays sorted.
  std::sort(samples.begin(), samples.end());
  long double sum = 0;
  for (int64_t v : samples) sum += v;
  s.Count = static_cast<int64_t>(samples.size());
  s.MeanUs = static_cast<double>(sum / samples.size()) / 1000.0;
  s.P50Us = NearestRank(samples, 0.50) / 1000.0;
  s.P99Us = NearestRank(samples, 0.99) / 1000.0;
  s.P999Us = NearestRank(samples, 0.999) / 1000.0;
  s.MaxUs = samples.back() / 1000.0;
  return s;
}

void Recorder::Merge(Recorder&& other) {
  samples.insert(samples.end(), other.samples.begin(), other.samples.end());
  other.samples.clear();
}

}  // namespace zolt::loadgen
