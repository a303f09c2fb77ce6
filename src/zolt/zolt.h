#pragma once
// Shared definitions of the server: metric and period kinds, aggregate flags, and the
// records that pass between the worker and the stream compressors. Nothing here holds state.

#include <cstdint>
#include <span>

namespace zolt {

enum MetricType : uint8_t {
  Cumulative = 1,  // a running total that never decreases
  Instant = 2,     // a point reading
};

// True for the two metric kinds; any other byte is refused when a metric is added.
constexpr bool IsValidMetricType(uint8_t t) {
  return t == Cumulative || t == Instant;
}

inline constexpr uint8_t MaxFracDigits = 7;

enum GroupBy : uint8_t {
  GroupByHour = 1,
  GroupByDay = 2,
  GroupByMonth = 3,
};

// Bits of the aggregate-function byte of an instant-period request.
enum AggregateFunc : uint8_t {
  AggregateMin = 1,
  AggregateMax = 2,
  AggregateAvg = 4,
};

// What appending one timestamp would do to its stream (see enc/time_delta.h).
struct TimeEvaluationReport {
  int TotalSpace = 0;    // bytes the stream occupies after the change
  int Offset = 0;        // bytes, from the fixed end, that the change leaves untouched
  int RewindOffset = 0;  // bytes at the growing end that the change overwrites
  int ChangeSize = 0;    // bytes the change writes
  bool operator==(const TimeEvaluationReport&) const = default;
};

struct ValueEvaluationReport {
  int TotalSpace = 0;
  int Offset = 0;
  int RewindOffset = 0;
  int ChangeSize = 0;
  uint64_t Delta = 0;  // encoded offset from the stream's base value, handed back to Append
  bool operator==(const ValueEvaluationReport&) const = default;
};

// The committed state of a timestamp stream, kept while a batch of appends is in storage.
// Payload views the stream's buffer; it stays valid while the page buffer lives.
// Anchor keeps the anchor as it was captured: sealing the page in the same batch puts the
// last timestamp there, while the committed stream still starts from the first.
struct TimeDeltaCapturedState {
  uint8_t H = 0;                     // newest header; 0 without deltas
  uint32_t LastUnixtime = 0;         // newest timestamp
  uint32_t LastDelta = 0;            // newest delta; 0 without deltas
  std::span<const uint8_t> Payload;  // the stream after the newest header and delta
  uint32_t Anchor = 0;               // the anchor as captured (an open page: its first)
};

struct ValueDeltaCapturedState {
  uint8_t H = 0;                     // newest header
  uint64_t LastDelta = 0;            // newest stored offset
  std::span<const uint8_t> Payload;  // the stream without its newest delta and header
};

// What a stream reader gives at each step, newest first; once the stream is exhausted every
// step gives {0, true}.
struct NextTimestamp {
  uint32_t value = 0;
  bool done = false;
};

struct NextValue {
  double value = 0;
  bool done = false;
};

}  // namespace zolt
