/*
 * Packs single measures, current values and metric descriptions as little-endian records directly
 * into space obtained from the responder. The instant writer stores a measure as it comes; the
 * cumulative one holds it until the next measure fed gives its difference, so it runs one record
 * behind and needs Close for the last. Both bulk feeds reserve room for a run of records, fill it,
 * commit what was used and then try a send, falling back to the base class when no room is given.
 */
#include "transform/raw.h"

#include <algorithm>

#include "bin/little/little.h"
#include "log/log.h"

namespace zolt::transform {

// ---- InstantMeasureWriter -----------------------------------------------------------------

InstantMeasureWriter::InstantMeasureWriter(bin::Writer& dst, uint32_t since)
    : responder(dst), since(since) {}

// Fills 12 bytes at p, so the caller must have obtained that much room from the responder.
void InstantMeasureWriter::pack(uint8_t* p, uint32_t timestamp, double value) {
  bin::little::StoreUint32(p, timestamp);
  bin::little::StoreFloat64(p + 4, value);
}

void InstantMeasureWriter::FeedNoSend(uint32_t timestamp, double value) {
  // The bound is inclusive: a measure stamped exactly since is kept.
  if (timestamp < since) return;
  pack(responder.NewRecord(InstantMeasureRecordSize), timestamp, value);
}

bin::Result<void> InstantMeasureWriter::Feed(uint32_t timestamp, double value) {
  if (timestamp < since) return {};
  // The record must be filled in before SendIfFull, which may send the buffer it lies in.
  pack(responder.NewAppendedRecord(InstantMeasureRecordSize), timestamp, value);
  return responder.SendIfFull();
}

bin::Result<void> InstantMeasureWriter::FeedMeasures(std::span<const uint32_t> timestamps,
                                                     std::span<const double> values) {
  constexpr size_t size = InstantMeasureRecordSize;
  const size_t n = timestamps.size();
  size_t i = 0;
  while (i < n) {
    const size_t want = std::min(n - i, responder.RecordsUntilFull(size));
    uint8_t* p = responder.ReserveRecords(size, want);
    // Measures before i are already committed, so only the rest goes to the base class.
    if (p == nullptr) [[unlikely]]
      return PeriodsWriter::FeedMeasures(timestamps.subspan(i), values.subspan(i));
    size_t k = 0;
    // i counts measures read and k records written, since a measure before since takes no slot.
    // With since 100, three slots and times 120, 90, 110, i ends at 3 and k at 2; the records lie
    // side by side and only two slots are committed.
    for (; i < n && k < want; ++i) {
      if (timestamps[i] < since) continue;
      pack(p + k * size, timestamps[i], values[i]);
      ++k;
    }
    responder.CommitRecords(size, k);
    // Feed tries a send only after adding a record.
    if (k == 0) break;
    if (auto sent = responder.SendIfFull(); !sent) return sent;
  }
  return {};
}

bin::Result<void> InstantMeasureWriter::Close() {
  return responder.Flush();
}

// ---- CumulativeMeasureWriter --------------------------------------------------------------

CumulativeMeasureWriter::CumulativeMeasureWriter(bin::Writer& dst, uint32_t since)
    : responder(dst), since(since) {
  ZOLT_TRACE("NewCumulativeMeasureWriter");
}

void CumulativeMeasureWriter::pack(uint8_t* p, uint32_t timestamp, double value, double total) {
  bin::little::StoreUint32(p, timestamp);
  bin::little::StoreFloat64(p + 4, value);
  bin::little::StoreFloat64(p + 12, total);
}

void CumulativeMeasureWriter::FeedNoSend(uint32_t timestamp, double value) {
  if (endTimestamp != 0) {
    ZOLT_TRACE("PACK");
    // The record describes the held measure; the incoming value is only subtracted from it. Values
    // 30, 20, 5 give differences 10 and 15 here, and Close writes the 5 with 0.
    pack(responder.NewRecord(CumulativeMeasureRecordSize), endTimestamp, endValue,
         endValue - value);
  }
  ZOLT_TRACE("feed: {} {} {}", timestamp, value, true);
  endTimestamp = timestamp;
  endValue = value;
}

bin::Result<void> CumulativeMeasureWriter::Feed(uint32_t timestamp, double value) {
  const bool held = endTimestamp != 0;
  if (held) {
    ZOLT_TRACE("PACK");
    pack(responder.NewAppendedRecord(CumulativeMeasureRecordSize), endTimestamp, endValue,
         endValue - value);
  }
  // A send is worth trying only after a record was added and the buffer became full; the first
  // measure adds none.
  if (!held || !responder.Full()) [[likely]] {
    ZOLT_TRACE("feed: {} {} {}", timestamp, value, false);
    endTimestamp = timestamp;
    endValue = value;
    return {};
  }
  // The result is kept aside until the new measure is held, so a failed send does not lose that
  // measure and the next difference is still taken from it.
  bin::Result<void> sent = responder.SendIfFull();
  ZOLT_TRACE("feed: {} {} {}", timestamp, value, false);
  endTimestamp = timestamp;
  endValue = value;
  return sent;
}

bin::Result<void> CumulativeMeasureWriter::FeedMeasures(std::span<const uint32_t> timestamps,
                                                        std::span<const double> values) {
  constexpr size_t size = CumulativeMeasureRecordSize;
  const size_t n = timestamps.size();
  size_t i = 0;
  // Traces name every feed: those go one at a time.
  if (log::TraceOn()) [[unlikely]]
    return PeriodsWriter::FeedMeasures(timestamps, values);
  if (n > 0 && endTimestamp == 0) {
    // Nothing held yet: the first measure is only held.
    endTimestamp = timestamps[0];
    endValue = values[0];
    i = 1;
  }
  while (i < n) {
    const size_t want = std::min(n - i, responder.RecordsUntilFull(size));
    uint8_t* p = responder.ReserveRecords(size, want);
    if (p == nullptr) [[unlikely]]
      return PeriodsWriter::FeedMeasures(timestamps.subspan(i), values.subspan(i));
    // Local copies carry the held measure through the run. They are written back before the send,
    // so an early return, or the fallback above in a later round, finds the members up to date.
    uint32_t heldTimestamp = endTimestamp;
    double heldValue = endValue;
    // With a measure always held here, each one read completes exactly one record, so want counts
    // both and the whole reservation is committed.
    for (size_t k = 0; k < want; ++k, ++i) {
      pack(p + k * size, heldTimestamp, heldValue, heldValue - values[i]);
      heldTimestamp = timestamps[i];
      heldValue = values[i];
    }
    endTimestamp = heldTimestamp;
    endValue = heldValue;
    responder.CommitRecords(size, want);
    if (auto sent = responder.SendIfFull(); !sent) return sent;
  }
  return {};
}

bin::Result<void> CumulativeMeasureWriter::Close() {
  // since is applied only to this last held measure. With since 200 and times 300, 200, 100, the
  // measure at 100 gets no record of its own, yet it has already supplied the difference for the
  // one at 200.
  if (endTimestamp != 0 && endTimestamp >= since) {
    ZOLT_TRACE("PACK");
    pack(responder.NewRecord(CumulativeMeasureRecordSize), endTimestamp, endValue, 0);
  }
  // Emptied before the flush, so closing again after a failure does not add the record twice.
  endTimestamp = 0;
  return responder.Flush();
}

// ---- CurrentValueWriter -------------------------------------------------------------------

CurrentValueWriter::CurrentValueWriter(bin::Writer& dst) : responder(dst) {}

// Adds 16 bytes and reports no result; a failure of the final flush shows up in Close.
void CurrentValueWriter::BufferValue(const atree::CurrentValue& m) {
  uint8_t* p = responder.NewRecord(CurrentValueRecordSize);
  bin::little::StoreUint32(p, m.MetricID);
  bin::little::StoreUint32(p + 4, m.Timestamp);
  bin::little::StoreFloat64(p + 8, m.Value);
}

bin::Result<void> CurrentValueWriter::Close() {
  return responder.Flush();
}

// ---- MetricListWriter ---------------------------------------------------------------------

MetricListWriter::MetricListWriter(bin::Writer& dst) : responder(dst) {}

// The fields are packed without padding: the flag byte at 6 puts the time at 7 and the value at
// 11, and the record ends after 19 bytes. Time and value are written even when HasMeasures is
// false, so the layout does not depend on it.
void MetricListWriter::BufferMetric(const atree::MetricInfo& m) {
  uint8_t* p = responder.NewRecord(proto::MetricInfoRecordSize);
  bin::little::StoreUint32(p, m.MetricID);
  p[4] = m.MetricType;
  p[5] = m.FracDigits;
  p[6] = m.HasMeasures ? proto::MetricHasMeasures : 0;
  bin::little::StoreUint32(p + 7, m.Timestamp);
  bin::little::StoreFloat64(p + 11, m.Value);
}

bin::Result<void> MetricListWriter::Close() {
  return responder.Flush();
}

// ---- constructors -------------------------------------------------------------------------

std::unique_ptr<InstantMeasureWriter> NewInstantMeasureWriter(bin::Writer& dst, uint32_t since) {
  return std::make_unique<InstantMeasureWriter>(dst, since);
}

// Unlike the period writers' factories, this has nothing to check and cannot fail. A since of 0
// excludes no measure.
std::unique_ptr<CumulativeMeasureWriter> NewCumulativeMeasureWriter(bin::Writer& dst,
                                                                    uint32_t since) {
  return std::make_unique<CumulativeMeasureWriter>(dst, since);
}

std::unique_ptr<CurrentValueWriter> NewCurrentValueWriter(bin::Writer& dst) {
  return std::make_unique<CurrentValueWriter>(dst);
}

}  // namespace zolt::transform
