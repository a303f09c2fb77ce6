#pragma once
// What a metric holds that replay, recovery and snapshots must rebuild exactly: its kind,
// its newest sealed page, the bytes of its two streams and its index level tails, taken from
// a replayed metric or from the worker's own. Plain values, for any thread.

#include <cstdint>
#include <map>
#include <vector>

#include "storage/items.h"
#include "worker/worker.h"

namespace testsupport {

struct Shape {
  zolt::MetricType type;
  uint8_t digits;
  uint32_t lastPageNo;
  std::vector<uint8_t> timestamps, values;
  std::vector<std::vector<uint8_t>> tails;
  bool operator==(const Shape&) const = default;
};

// The records of each index level tail.
std::vector<std::vector<uint8_t>> TailsOf(const std::vector<zolt::storage::IndexLevelTail>& tails);
Shape ShapeOf(const zolt::storage::ReplayMetric& m);
// The committed state only: what an append in flight put after it is left out.
Shape ShapeOf(const zolt::worker::Metric& m);
std::map<uint32_t, Shape> Shapes(const zolt::storage::ReplayMetrics& metrics);

}  // namespace testsupport
