#pragma once
// What the soak's clients were told, kept in a few words per metric: a metric's measures
// since it was last added or emptied are a series that depends only on that generation's
// seed and first timestamp, so the acknowledged state is the generation and the count
// acknowledged, and every measure can be recomputed to check a server's answer. A model
// belongs to the one client task that owns its metric; the checks run on the main task
// between rounds.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/proto.h"
#include "zolt/zolt.h"

namespace zolt::soak {

// Returns a well-mixed 64-bit number of (seed, i): splitmix64 of their combination.
uint64_t Mix(uint64_t seed, uint64_t i);

// One generation of a metric's measures: strictly rising timestamps and values exactly
// representable at the metric's digits (cumulative values never decrease).
struct Series {
  uint64_t seed = 0;
  uint64_t count = 0;  // measures generated so far
  uint32_t clock = 0;  // timestamp of the newest one (the generation's start before any)
  double value = 0;    // value of the newest one (0 before any)

  // Returns the next measure of the series for a metric of this type and digits.
  proto::Measure Next(MetricType type, uint8_t digits);
};

// One metric as the clients were told it is.
struct MetricModel {
  bool exists = false;
  MetricType type = Cumulative;
  uint8_t digits = 0;
  uint32_t generation = 0;  // how often the metric was added or emptied
  uint32_t start = 0;       // the generation's first timestamp minus at least 1
  Series head;              // the state after the acknowledged measures

  // Returns the model after the metric is added again with a fresh generation whose seed
  // derives from runSeed and id; timestamps go on rising over every generation.
  MetricModel Added(uint64_t runSeed, uint32_t id, MetricType t, uint8_t d) const;
  // Returns the model after all its measures are deleted: a fresh generation.
  MetricModel Emptied(uint64_t runSeed, uint32_t id) const;
  // Returns the model after the metric is deleted.
  MetricModel Deleted() const;
  // Returns the series from the generation's start, before any measure.
  Series First() const { return Series{head.seed, 0, start, 0}; }
};

// What a server holds for one metric: existence, type, digits and every measure oldest first.
struct Observed {
  bool exists = false;
  MetricType type = Cumulative;
  int digits = 0;
  std::vector<proto::Measure> measures;
};

// How an observation compares with a model.
struct Comparison {
  bool same = false;
  // Acknowledged changes the observation lacks or contradicts: measures missing or listed
  // with another timestamp or value, a deletion undone, a metric gone; 0 when same.
  int64_t losses = 0;
  std::string what;          // a one-line account when not same
  bool pendingDone = false;  // the match is with the unanswered request carried out
};

// Compares what the server holds with the model, recomputing every measure.
Comparison Compare(const MetricModel& want, const Observed& got);

// The request a client was waiting on when the server died: the model of its metric had
// the server carried it out.
struct Pending {
  bool any = false;
  uint32_t id = 0;
  MetricModel after;
};

// The check of one metric after a restart: the observation must match the acknowledged model
// or, when the unanswered request was on this metric, the model after it (wholly done).
// Returns the comparison with the acknowledged model when neither matches; on a match with
// the pending request's result (pendingDone), model becomes that result.
Comparison Settle(uint32_t id, MetricModel& model, const Pending& pending, const Observed& got);

}  // namespace zolt::soak
