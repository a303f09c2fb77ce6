#pragma once
// Request messages as a client puts them on the wire: the message-type byte followed by the
// body, built from the protocol's request records. Used by the fuzz targets to check what the
// readers decode, by the seed generator and by the hostile-client tests. Header only.

#include <bit>
#include <cstdint>
#include <vector>

#include "proto/proto.h"

namespace zolt::fuzz {

class Message {
 public:
  explicit Message(uint8_t type) { bytes.push_back(type); }

  Message& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Message& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  Message& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  Message& U64(uint64_t v) {
    return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32));
  }
  Message& F64(double v) { return U64(std::bit_cast<uint64_t>(v)); }
  Message& Bound(const proto::TimeBound& t) {
    return U16(static_cast<uint16_t>(t.Year))
        .U8(static_cast<uint8_t>(t.Month))
        .U8(static_cast<uint8_t>(t.Day));
  }

  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> Encode(const proto::GetMetricReq& r) {
  return Message(proto::TypeGetMetric).U32(r.MetricID).bytes;
}
inline std::vector<uint8_t> Encode(const proto::DeleteMetricReq& r) {
  return Message(proto::TypeDeleteMetric).U32(r.MetricID).bytes;
}
inline std::vector<uint8_t> Encode(const proto::ListAllInstantMetricMeasuresReq& r) {
  return Message(proto::TypeListAllInstantMeasures).U32(r.MetricID).bytes;
}
inline std::vector<uint8_t> Encode(const proto::ListAllCumulativeMeasuresReq& r) {
  return Message(proto::TypeListAllCumulativeMeasures).U32(r.MetricID).bytes;
}
inline std::vector<uint8_t> Encode(const proto::AddMetricReq& r) {
  return Message(proto::TypeAddMetric).U32(r.MetricID).U8(r.MetricType).U8(r.FracDigits).bytes;
}
inline std::vector<uint8_t> Encode(const proto::DeleteMeasuresReq& r) {
  return Message(proto::TypeDeleteMeasures).U32(r.MetricID).U32(r.Since).bytes;
}
inline std::vector<uint8_t> Encode(const proto::ListInstantMeasuresReq& r) {
  return Message(proto::TypeListInstantMeasures).U32(r.MetricID).U32(r.Since).U32(r.Until).bytes;
}
inline std::vector<uint8_t> Encode(const proto::ListCumulativeMeasuresReq& r) {
  return Message(proto::TypeListCumulativeMeasures).U32(r.MetricID).U32(r.Since).U32(r.Until).bytes;
}
inline std::vector<uint8_t> Encode(const proto::ListInstantPeriodsReq& r) {
  return Message(proto::TypeListInstantPeriods)
      .U32(r.MetricID)
      .Bound(r.Since)
      .Bound(r.Until)
      .U8(r.GroupBy)
      .U8(r.AggregateFuncs)
      .U8(static_cast<uint8_t>(r.FirstHourOfDay))
      .bytes;
}
inline std::vector<uint8_t> Encode(const proto::ListCumulativePeriodsReq& r) {
  return Message(proto::TypeListCumulativePeriods)
      .U32(r.MetricID)
      .Bound(r.Since)
      .Bound(r.Until)
      .U8(r.GroupBy)
      .U8(static_cast<uint8_t>(r.FirstHourOfDay))
      .bytes;
}
// The count is the list's size cut to 16 bits, as a client that lies about it would send.
inline std::vector<uint8_t> Encode(const proto::ListCurrentValuesReq& r) {
  Message m(proto::TypeListCurrentValues);
  m.U16(static_cast<uint16_t>(r.MetricIDs.size()));
  for (uint32_t id : r.MetricIDs) m.U32(id);
  return m.bytes;
}
inline std::vector<uint8_t> Encode(const proto::AppendMeasuresReq& r) {
  Message m(proto::TypeAppendMeasures);
  m.U32(r.MetricID).U16(static_cast<uint16_t>(r.Measures.size()));
  for (const proto::Measure& x : r.Measures) m.U32(x.Timestamp).F64(x.Value);
  return m.bytes;
}

}  // namespace zolt::fuzz
