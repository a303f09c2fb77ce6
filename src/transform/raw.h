#pragma once
// Writers that copy measures into a record stream without aggregation: instant measures
// (12-byte records), cumulative measures with their increase over the next older measure
// (20-byte records), current values (16-byte records) and the metrics of a metric list
// (19-byte records). The connection task creates one for a list request, the worker task
// feeds it (measures newest first, metrics in ID order), the connection task closes it.

#include <cstdint>
#include <memory>
#include <span>

#include "atree/atree.h"
#include "bin/io/io.h"
#include "proto/proto.h"
#include "transform/responder.h"

namespace zolt::transform {

inline constexpr size_t InstantMeasureRecordSize = 12;
inline constexpr size_t CumulativeMeasureRecordSize = 20;
inline constexpr size_t CurrentValueRecordSize = 16;

// Records (timestamp, value) for every measure fed at or after `since`.
class InstantMeasureWriter final : public atree::PeriodsWriter {
 public:
  // dst (the connection) must outlive the writer; since 0 keeps every measure.
  InstantMeasureWriter(bin::Writer& dst, uint32_t since);

  InstantMeasureWriter(const InstantMeasureWriter&) = delete;
  InstantMeasureWriter& operator=(const InstantMeasureWriter&) = delete;

  void FeedNoSend(uint32_t timestamp, double value) override;
  bin::Result<void> Feed(uint32_t timestamp, double value) override;
  // Packs the records straight into the pending chunk, a chunk's worth at a time.
  bin::Result<void> FeedMeasures(std::span<const uint32_t> timestamps,
                                 std::span<const double> values) override;
  bin::Result<void> Close() override;

  // Lets Feed build chunks of up to `bytes` before it sends one (see
  // ChunkedResponder::SetSendSize).
  void SetSendSize(size_t bytes) { responder.SetSendSize(bytes); }

 private:
  // Fills the record at p.
  static void pack(uint8_t* p, uint32_t timestamp, double value);

  ChunkedResponder responder;
  const uint32_t since;
};

// Records (timestamp, value, total) where total is the measure's value minus that of the
// next older measure fed. Each measure is held back until the next one arrives; the oldest
// is recorded at the close with total 0, and only when it is not older than `since`, so a
// scan may feed one measure older than the range as the reference of the oldest in range.
class CumulativeMeasureWriter final : public atree::PeriodsWriter {
 public:
  // dst (the connection) must outlive the writer.
  CumulativeMeasureWriter(bin::Writer& dst, uint32_t since);

  CumulativeMeasureWriter(const CumulativeMeasureWriter&) = delete;
  CumulativeMeasureWriter& operator=(const CumulativeMeasureWriter&) = delete;

  void FeedNoSend(uint32_t timestamp, double value) override;
  bin::Result<void> Feed(uint32_t timestamp, double value) override;
  // Packs the records straight into the pending chunk, a chunk's worth at a time.
  bin::Result<void> FeedMeasures(std::span<const uint32_t> timestamps,
                                 std::span<const double> values) override;
  bin::Result<void> Close() override;

  // Lets Feed build chunks of up to `bytes` before it sends one.
  void SetSendSize(size_t bytes) { responder.SetSendSize(bytes); }

 private:
  static void pack(uint8_t* p, uint32_t timestamp, double value, double total);

  ChunkedResponder responder;
  const uint32_t since;
  uint32_t endTimestamp = 0;  // the held-back measure; 0 while none is held
  double endValue = 0;
};

// Records (metric ID, timestamp, value) for each current value the worker reports.
class CurrentValueWriter final : public atree::CurrentValueConsumer {
 public:
  // dst (the connection) must outlive the writer.
  explicit CurrentValueWriter(bin::Writer& dst);

  CurrentValueWriter(const CurrentValueWriter&) = delete;
  CurrentValueWriter& operator=(const CurrentValueWriter&) = delete;

  void BufferValue(const atree::CurrentValue& m) override;
  void BufferValue(uint32_t metricID, uint32_t timestamp, double value) {
    BufferValue(atree::CurrentValue{metricID, timestamp, value});
  }

  // Writes the buffered records and the end of the stream; returns the connection's error.
  bin::Result<void> Close();

 private:
  ChunkedResponder responder;
};

// Records (metric ID, type, fractional digits, flags, newest timestamp, last value: the
// 19-byte layout of proto::MetricInfoRecordSize) for each metric a metric list reports.
class MetricListWriter final : public atree::MetricListConsumer {
 public:
  // dst (the connection) must outlive the writer.
  explicit MetricListWriter(bin::Writer& dst);

  MetricListWriter(const MetricListWriter&) = delete;
  MetricListWriter& operator=(const MetricListWriter&) = delete;

  void BufferMetric(const atree::MetricInfo& m) override;

  // Writes the buffered records and the end of the stream; returns the connection's error.
  bin::Result<void> Close();

 private:
  ChunkedResponder responder;
};

// Constructors as the connection task calls them; dst must outlive the writer.
std::unique_ptr<InstantMeasureWriter> NewInstantMeasureWriter(bin::Writer& dst, uint32_t since);
std::unique_ptr<CumulativeMeasureWriter> NewCumulativeMeasureWriter(bin::Writer& dst,
                                                                    uint32_t since);
std::unique_ptr<CurrentValueWriter> NewCurrentValueWriter(bin::Writer& dst);

}  // namespace zolt::transform
