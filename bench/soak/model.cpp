/*
 * Computes what a metric should hold and judges an observed listing against it. No expected
 * measures are stored: a Series derives each from its seed and position, so Compare can replay
 * them from the start. Settle builds on Compare for a request whose outcome is unknown, also
 * trying the state it would have left.
 */
#include "model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zolt::soak {

// The SplitMix64 output for step i + 1, computed directly, so equal arguments give equal results
// without any kept state.
uint64_t Mix(uint64_t seed, uint64_t i) {
  uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

proto::Measure Series::Next(MetricType type, uint8_t digits) {
  const uint64_t h = Mix(seed, count++);
  // Steps are 1 to 900, so timestamps strictly increase, short of wrapping around.
  clock += 1 + static_cast<uint32_t>(h % 900);
  // Cumulative values grow by 0 to 2 in quarters. Others are whole numbers within a million of
  // zero, or eighths from -5000 to 5000, all exact in a double.
  const uint64_t v = h >> 16;
  if (type == Cumulative)
    value += static_cast<double>(v % 9) * 0.25;
  else if (digits == 0)
    value = static_cast<double>(static_cast<int64_t>(v % 2000001) - 1000000);
  else
    value = static_cast<double>(static_cast<int64_t>(v % 80001) - 40000) / 8;
  return {clock, value};
}

// The new generation gets its own seed and starts from the old clock, so its measures come later
// than those of the previous one.
MetricModel MetricModel::Added(uint64_t runSeed, uint32_t id, MetricType t, uint8_t d) const {
  MetricModel m;
  m.exists = true;
  m.type = t;
  m.digits = d;
  m.generation = generation + 1;
  m.start = head.clock;
  m.head = Series{Mix(runSeed ^ (static_cast<uint64_t>(id) << 32), m.generation), 0, m.start, 0};
  return m;
}

MetricModel MetricModel::Emptied(uint64_t runSeed, uint32_t id) const {
  return Added(runSeed, id, type, digits);
}

// Head and generation stay, so a later Added continues from them.
MetricModel MetricModel::Deleted() const {
  MetricModel m = *this;
  m.exists = false;
  return m;
}

namespace {

// The tolerance is relative to b, but never below 1e-9.
bool SameMeasure(const proto::Measure& a, const proto::Measure& b) {
  return a.Timestamp == b.Timestamp &&
         std::fabs(a.Value - b.Value) <= 1e-9 * std::max(1.0, std::fabs(b.Value));
}

}  // namespace

// The count in a failed result adds one for the metric itself when its existence or settings are
// wrong, so losing an empty metric still counts as 1.
Comparison Compare(const MetricModel& want, const Observed& got) {
  const int64_t acked = want.exists ? static_cast<int64_t>(want.head.count) : 0;
  if (want.exists != got.exists)
    return {false, want.exists ? acked + 1 : 1,
            want.exists ? fmt::format("gone, with its {} acknowledged measures", acked)
                        : "listed after its acknowledged deletion"};
  if (!want.exists) return {true, 0, ""};
  if (got.type != want.type || got.digits != want.digits)
    return {false, acked + 1,
            fmt::format("type {} digits {}, want type {} digits {}", static_cast<int>(got.type),
                        got.digits, static_cast<int>(want.type), want.digits)};
  Series s = want.First();
  int64_t wrong = 0;
  int64_t firstWrong = -1;
  const int64_t listed = static_cast<int64_t>(got.measures.size());
  for (int64_t i = 0; i < std::min(acked, listed); ++i) {
    const proto::Measure m = s.Next(want.type, want.digits);
    if (!SameMeasure(got.measures[static_cast<size_t>(i)], m)) {
      ++wrong;
      if (firstWrong < 0) firstWrong = i;
    }
  }
  // With 10 acknowledged, 8 listed and 1 of those differing, missing is 2, extra 0 and the result
  // counts 3.
  const int64_t missing = std::max<int64_t>(0, acked - listed);
  const int64_t extra = std::max<int64_t>(0, listed - acked);
  if (wrong == 0 && missing == 0 && extra == 0) return {true, 0, ""};
  std::string what = fmt::format("{} listed, {} acknowledged: {} missing, {} never sent", listed,
                                 acked, missing, extra);
  if (wrong > 0) {
    // Only the index was kept, so the series is replayed up to it: index 3 takes four calls of
    // Next.
    Series at = want.First();
    proto::Measure m{};
    for (int64_t i = 0; i <= firstWrong; ++i) m = at.Next(want.type, want.digits);
    const proto::Measure& g = got.measures[static_cast<size_t>(firstWrong)];
    what += fmt::format(", {} differ (first at {}: {} {}, want {} {})", wrong, firstWrong,
                        g.Timestamp, g.Value, m.Timestamp, m.Value);
  }
  return {false, wrong + missing + extra, what};
}

// The current model is tried first and wins if it matches. If neither state matches, the model is
// left alone and the mismatch against it is returned.
Comparison Settle(uint32_t id, MetricModel& model, const Pending& pending, const Observed& got) {
  Comparison c = Compare(model, got);
  if (c.same || !pending.any || pending.id != id) return c;
  Comparison done = Compare(pending.after, got);
  if (!done.same) return c;
  model = pending.after;
  done.pendingDone = true;
  return done;
}

}  // namespace zolt::soak
