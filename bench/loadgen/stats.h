#pragma once
// Latency samples of one phase and their summary. A Recorder belongs to one task; the
// phase merges the recorders of its tasks once they have stopped.

#include <cstdint>
#include <span>
#include <vector>

namespace zolt::loadgen {

struct LatencySummary {
  int64_t Count = 0;
  double MeanUs = 0;
  double P50Us = 0;
  double P99Us = 0;
  double P999Us = 0;
  double MaxUs = 0;
};

// Returns the q-quantile (0 < q <= 1) of sorted by the nearest-rank rule: the smallest
// sample that at least q of all samples do not exceed. Returns 0 for no samples.
int64_t NearestRank(std::span<const int64_t> sorted, double q);

// Sorts samples (nanoseconds) and returns their summary in microseconds.
LatencySummary Summarize(std::vector<int64_t>& samples);

class Recorder {
 public:
  Recorder() = default;
  void Reserve(size_t n) { samples.reserve(n); }
  void Add(int64_t nanos) { samples.push_back(nanos); }
  // Moves every sample of other into this recorder.
  void Merge(Recorder&& other);
  std::vector<int64_t>& Samples() { return samples; }

 private:
  std::vector<int64_t> samples;
};

}  // namespace zolt::loadgen
