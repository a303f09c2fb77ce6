#pragma once
// The interfaces through which the rest of the server holds a query's record writer. The
// worker task sees a scan's writer as a WorkerMeasureConsumer, a current-value writer as a
// CurrentValueConsumer and a metric list's writer as a MetricListConsumer, and only feeds
// them; the connection task that built the writer sees it as a PeriodsWriter, has the page
// reader feed it the stored pages once the worker has answered, and closes it. Nothing here
// is locked: the hand-over between the two tasks is ordered by the request and its result.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bin/io/error.h"

namespace zolt::atree {

// Takes the measures of a scan, newest first.
class WorkerMeasureConsumer {
 public:
  virtual ~WorkerMeasureConsumer() = default;

  // Adds the measure to the pending answer without writing anything to the connection.
  // Never fails; connection errors come out of the writer's Close.
  virtual void FeedNoSend(uint32_t timestamp, double value) = 0;
};

// A record writer as the connection task holds it: every measure and period writer.
class PeriodsWriter : public WorkerMeasureConsumer {
 public:
  // Adds the measure and writes the pending chunk to the connection as soon as it holds
  // 1500 bytes or more. Returns that write's error; the chunk then stays pending and the
  // next Feed or Close tries it again.
  virtual bin::Result<void> Feed(uint32_t timestamp, double value) = 0;

  // Feeds timestamps[i] with values[i] in order (the spans are equally long and need only
  // stay valid during the call), exactly as that many Feed calls would, and returns the
  // first error, feeding nothing after it. A stored page's measures arrive in one call. By
  // default each measure goes through Feed.
  virtual bin::Result<void> FeedMeasures(std::span<const uint32_t> timestamps,
                                         std::span<const double> values) {
    for (size_t i = 0; i < timestamps.size(); ++i) {
      if (auto fed = Feed(timestamps[i], values[i]); !fed) return fed;
    }
    return {};
  }

  // Adds what the writer still holds back, writes every pending record and the end of the
  // stream. Returns the connection's error. Called once, after the last feed.
  virtual bin::Result<void> Close() = 0;
};

// One metric's newest committed measure, as a current-value answer reports it.
struct CurrentValue {
  uint32_t MetricID = 0;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const CurrentValue&) const = default;
};

// Takes the current values of a current-value request, in request order.
class CurrentValueConsumer {
 public:
  virtual ~CurrentValueConsumer() = default;

  // Adds one current-value record to the pending answer without writing anything.
  virtual void BufferValue(const CurrentValue& m) = 0;
};

// One metric as a metric list reports it: its description and its newest committed measure
// (Timestamp and Value 0 when it holds none).
struct MetricInfo {
  uint32_t MetricID = 0;
  uint8_t MetricType = 0;
  uint8_t FracDigits = 0;
  bool HasMeasures = false;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const MetricInfo&) const = default;
};

// Takes the metrics of a metric list, in increasing ID order.
class MetricListConsumer {
 public:
  virtual ~MetricListConsumer() = default;

  // Adds one metric record to the pending answer without writing anything.
  virtual void BufferMetric(const MetricInfo& m) = 0;
};

}  // namespace zolt::atree
