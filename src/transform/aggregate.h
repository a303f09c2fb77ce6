#pragma once
// Writers that fold a metric's measures, fed newest first, into one record per calendar
// period of local time (hour, day or month, days optionally starting at a given hour), with
// a blank record for every empty period between two periods that hold measures. Instant
// metrics get the minimum, maximum and average of each period, cumulative metrics its
// boundary readings. Created by the connection task, fed by the worker, closed by the former.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "atree/atree.h"
#include "bin/io/error.h"
#include "bin/io/io.h"
#include "timeutil/timeutil.h"
#include "transform/responder.h"

namespace zolt::transform {

inline constexpr size_t CumulativePeriodRecordSize = 28;
inline constexpr size_t maxInstantPeriodRecordSize = 36;

struct InstantPeriodsWriterOptions {
  bin::Writer* Dst = nullptr;  // the connection; must outlive the writer
  uint8_t GroupBy = 0;
  uint8_t AggregateFuncs = 0;
  int FirstHourOfDay = 0;
};

struct CumulativePeriodsWriterOptions {
  bin::Writer* Dst = nullptr;
  uint8_t GroupBy = 0;
  int FirstHourOfDay = 0;
};

// Records (period, start, end, [minimum], [maximum], [average]): 12 bytes and 8 for each
// aggregate flag set, in that order.
class InstantPeriodsWriter final : public atree::PeriodsWriter {
 public:
  InstantPeriodsWriter(const InstantPeriodsWriter&) = delete;
  InstantPeriodsWriter& operator=(const InstantPeriodsWriter&) = delete;

  void FeedNoSend(uint32_t timestamp, double value) override;
  bin::Result<void> Feed(uint32_t timestamp, double value) override;
  // The Feed loop without a virtual call per measure.
  bin::Result<void> FeedMeasures(std::span<const uint32_t> timestamps,
                                 std::span<const double> values) override;
  bin::Result<void> Close() override;

  // Returns the size of this writer's records.
  size_t RecordSize() const { return recordSize; }

  // Lets Feed build chunks of up to `bytes` before it sends one.
  void SetSendSize(size_t bytes) { responder.SetSendSize(bytes); }

 private:
  friend bin::Result<std::unique_ptr<InstantPeriodsWriter>> NewInstantPeriodsWriter(
      const InstantPeriodsWriterOptions& opt);
  explicit InstantPeriodsWriter(const InstantPeriodsWriterOptions& opt);

  // Takes a measure of the period being gathered (key k); false for any other measure.
  bool gather(timeutil::Instant k, uint32_t timestamp, double value);
  // Takes a measure that starts a period (key k), emitting the periods it closes.
  [[gnu::noinline]] bin::Result<void> feed(timeutil::Instant k, uint32_t timestamp, double value,
                                           bool noSend);
  void startPeriod(uint32_t timestamp, double value);
  void packPeriod(uint32_t start);
  void packBlank();
  bin::Result<void> emit(bool noSend);

  const uint8_t aggregateFuncs;
  const size_t recordSize;
  std::array<uint8_t, maxInstantPeriodRecordSize> arr{};
  ChunkedResponder responder;
  const GroupBy groupBy;
  const int firstHourOfDay;
  const timeutil::PeriodFunc time2period;
  timeutil::Instant currentPeriod = 0;
  uint32_t lastTimestamp = 0;
  uint32_t endTimestamp = 0;
  double min = 0;
  double max = 0;
  double total = 0;
  int64_t entries = 0;
};

// Records (period, start, end, start value, end value): 28 bytes. The end reading is the
// period's newest measure, the start reading the newest measure before the period (the
// period's oldest for the oldest period), so that end value - start value is its increase.
class CumulativePeriodsWriter final : public atree::PeriodsWriter {
 public:
  CumulativePeriodsWriter(const CumulativePeriodsWriter&) = delete;
  CumulativePeriodsWriter& operator=(const CumulativePeriodsWriter&) = delete;

  void FeedNoSend(uint32_t timestamp, double value) override;
  bin::Result<void> Feed(uint32_t timestamp, double value) override;
  // The Feed loop without a virtual call per measure.
  bin::Result<void> FeedMeasures(std::span<const uint32_t> timestamps,
                                 std::span<const double> values) override;
  bin::Result<void> Close() override;

  // Lets Feed build chunks of up to `bytes` before it sends one.
  void SetSendSize(size_t bytes) { responder.SetSendSize(bytes); }

 private:
  friend bin::Result<std::unique_ptr<CumulativePeriodsWriter>> NewCumulativePeriodsWriter(
      const CumulativePeriodsWriterOptions& opt);
  explicit CumulativePeriodsWriter(const CumulativePeriodsWriterOptions& opt);

  bool gather(timeutil::Instant k, uint32_t timestamp, double value);
  [[gnu::noinline]] bin::Result<void> feed(timeutil::Instant k, uint32_t timestamp, double value,
                                           bool noSend);
  void packPeriod(uint32_t startTimestamp, double startValue);
  void packBlank();
  bin::Result<void> emit(bool noSend);

  std::array<uint8_t, CumulativePeriodRecordSize> arr{};
  ChunkedResponder responder;
  const int firstHourOfDay;
  timeutil::Instant currentPeriod = 0;
  const GroupBy groupBy;
  const timeutil::PeriodFunc time2period;
  uint32_t endTimestamp = 0;  // 0 before the first feed
  double endValue = 0;
  uint32_t lastTimestamp = 0;
  double lastValue = 0;
};

// Returns a writer, or the first failed check: "Dst option is required", "wrong
// FirstHourOfDay option: %d" (0 to 23), "AggregateFuncs option is required" (no known
// flag), "unknown groupBy %d option".
bin::Result<std::unique_ptr<InstantPeriodsWriter>> NewInstantPeriodsWriter(
    const InstantPeriodsWriterOptions& opt);

// Returns a writer, or the first failed check: "Dst option is required", "wrong
// firstHourOfDay option: %d", "unknown groupBy %d option".
bin::Result<std::unique_ptr<CumulativePeriodsWriter>> NewCumulativePeriodsWriter(
    const CumulativePeriodsWriterOptions& opt);

}  // namespace zolt::transform
