#include "transform/raw.h"

#include "bin/little/little.h"
#include "zolt/trace.h"

namespace zolt::transform {

namespace {

void putFloat(uint8_t* p, double v) {
  bin::little::PutUint64(std::span<uint8_t>(p, 8), std::bit_cast<uint64_t>(v));
}
void putUint32(uint8_t* p, uint32_t v) {
  bin::little::PutUint32(std::span<uint8_t>(p, 4), v);
}

}  // namespace

// ---- InstantMeasureWriter -----------------------------------------------------------------

InstantMeasureWriter::InstantMeasureWriter(bin::Writer& dst, uint32_t since)
    : responder(dst), since(since) {}

void InstantMeasureWriter::pack(uint32_t timestamp, double value) {
  putUint32(arr.data(), timestamp);
  putFloat(arr.data() + 4, value);
}

void InstantMeasureWriter::FeedNoSend(uint32_t timestamp, double value) {
  if (timestamp < since) return;
  pack(timestamp, value);
  responder.BufferRecord(arr);
}

bin::Result<void> InstantMeasureWriter::Feed(uint32_t timestamp, double value) {
  if (timestamp < since) return {};
  pack(timestamp, value);
  return responder.AppendRecord(arr);
}

bin::Result<void> InstantMeasureWriter::Close() {
  return responder.Flush();
}

// ---- CumulativeMeasureWriter --------------------------------------------------------------

CumulativeMeasureWriter::CumulativeMeasureWriter(bin::Writer& dst, uint32_t since)
    : responder(dst), since(since) {
  ZOLT_TRACE("NewCumulativeMeasureWriter");
}

void CumulativeMeasureWriter::pack(uint32_t timestamp, double value, double total) {
  ZOLT_TRACE("PACK");
  putUint32(arr.data(), timestamp);
  putFloat(arr.data() + 4, value);
  putFloat(arr.data() + 12, total);
}

void CumulativeMeasureWriter::FeedNoSend(uint32_t timestamp, double value) {
  // The record of the held measure is taken by the responder before arr is reused.
  if (endTimestamp != 0) {
    pack(endTimestamp, endValue, endValue - value);
    responder.BufferRecord(arr);
  }
  ZOLT_TRACE("feed: {} {} {}", timestamp, value, true);
  endTimestamp = timestamp;
  endValue = value;
}

bin::Result<void> CumulativeMeasureWriter::Feed(uint32_t timestamp, double value) {
  bin::Result<void> sent;
  if (endTimestamp != 0) {
    pack(endTimestamp, endValue, endValue - value);
    sent = responder.AppendRecord(arr);
  }
  ZOLT_TRACE("feed: {} {} {}", timestamp, value, false);
  endTimestamp = timestamp;
  endValue = value;
  return sent;
}

bin::Result<void> CumulativeMeasureWriter::Close() {
  if (endTimestamp != 0 && endTimestamp >= since) {
    pack(endTimestamp, endValue, 0);
    responder.BufferRecord(arr);
  }
  endTimestamp = 0;
  return responder.Flush();
}

// ---- CurrentValueWriter -------------------------------------------------------------------

CurrentValueWriter::CurrentValueWriter(bin::Writer& dst) : responder(dst) {}

void CurrentValueWriter::BufferValue(const atree::CurrentValue& m) {
  putUint32(arr.data(), m.MetricID);
  putUint32(arr.data() + 4, m.Timestamp);
  putFloat(arr.data() + 8, m.Value);
  responder.BufferRecord(arr);
}

bin::Result<void> CurrentValueWriter::Close() {
  return responder.Flush();
}

// ---- constructors -------------------------------------------------------------------------

std::unique_ptr<InstantMeasureWriter> NewInstantMeasureWriter(bin::Writer& dst, uint32_t since) {
  return std::make_unique<InstantMeasureWriter>(dst, since);
}

std::unique_ptr<CumulativeMeasureWriter> NewCumulativeMeasureWriter(bin::Writer& dst,
                                                                    uint32_t since) {
  return std::make_unique<CumulativeMeasureWriter>(dst, since);
}

std::unique_ptr<CurrentValueWriter> NewCurrentValueWriter(bin::Writer& dst) {
  return std::make_unique<CurrentValueWriter>(dst);
}

}  // namespace zolt::transform
