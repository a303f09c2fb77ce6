#pragma once
// Request messages as a client puts them on the wire, from the protocol's request records:
// each record's fields handed to the test support's own encoding (tests/support/wire_format.h,
// written independently of the protocol package), so that a request the reader decoded must
// encode back to the very bytes it came from. Used by the fuzz targets and the seed
// generator. Header only.

#include <cstdint>
#include <vector>

#include "proto/proto.h"
#include "support/wire_format.h"

namespace zolt::fuzz {

namespace wire = testsupport::wire;

// Little-endian numbers one after the other, from a first byte.
using Message = wire::Message;

inline wire::Date Day(const proto::TimeBound& t) {
  return {t.Year, t.Month, t.Day};
}

inline std::vector<uint8_t> Encode(const proto::GetMetricReq& r) {
  return wire::GetMetric(r.MetricID);
}
inline std::vector<uint8_t> Encode(const proto::DeleteMetricReq& r) {
  return wire::DeleteMetric(r.MetricID);
}
inline std::vector<uint8_t> Encode(const proto::ListAllInstantMetricMeasuresReq& r) {
  return wire::ListAllInstant(r.MetricID);
}
inline std::vector<uint8_t> Encode(const proto::ListAllCumulativeMeasuresReq& r) {
  return wire::ListAllCumulative(r.MetricID);
}
inline std::vector<uint8_t> Encode(const proto::AddMetricReq& r) {
  return wire::AddMetric(r.MetricID, r.MetricType, r.FracDigits);
}
inline std::vector<uint8_t> Encode(const proto::DeleteMeasuresReq& r) {
  return wire::DeleteMeasures(r.MetricID, r.Since);
}
inline std::vector<uint8_t> Encode(const proto::ListInstantMeasuresReq& r) {
  return wire::ListInstant(r.MetricID, r.Since, r.Until);
}
inline std::vector<uint8_t> Encode(const proto::ListCumulativeMeasuresReq& r) {
  return wire::ListCumulative(r.MetricID, r.Since, r.Until);
}
inline std::vector<uint8_t> Encode(const proto::ListInstantPeriodsReq& r) {
  return wire::ListInstantPeriods(r.MetricID, Day(r.Since), Day(r.Until), r.GroupBy,
                                  r.AggregateFuncs, static_cast<uint8_t>(r.FirstHourOfDay));
}
inline std::vector<uint8_t> Encode(const proto::ListCumulativePeriodsReq& r) {
  return wire::ListCumulativePeriods(r.MetricID, Day(r.Since), Day(r.Until), r.GroupBy,
                                     static_cast<uint8_t>(r.FirstHourOfDay));
}
inline std::vector<uint8_t> Encode(const proto::ListCurrentValuesReq& r) {
  return wire::ListCurrentValues(r.MetricIDs);
}
inline std::vector<uint8_t> Encode(const proto::ListMetricsReq& r) {
  return wire::ListMetrics(r.StartID, r.Limit, r.Type);
}
inline std::vector<uint8_t> Encode(const proto::GetStatusReq&) {
  return wire::GetStatus();
}
inline std::vector<uint8_t> Encode(const proto::AppendMeasuresReq& r) {
  std::vector<wire::Measure> ms;
  ms.reserve(r.Measures.size());
  for (const proto::Measure& m : r.Measures) ms.push_back({m.Timestamp, m.Value});
  return wire::AppendMeasures(r.MetricID, ms);
}

}  // namespace zolt::fuzz
