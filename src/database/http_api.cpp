// The server's side of the HTTP API: each call runs the operation the binary protocol's
// connection task runs for the same request.

#include <utility>

#include "database/database.h"

namespace zolt::database {

std::expected<httpapi::MetricDesc, uint16_t> Database::DescribeMetric(uint32_t id) {
  return describeMetric(id);
}

// TEMPORARY: no worker request lists the metrics in ID order yet. Until it is wired here,
// the metrics listing answers ErrUnexpected.
std::expected<std::vector<httpapi::MetricEntry>, uint16_t> Database::ListMetrics(uint32_t,
                                                                                 uint32_t) {
  return std::unexpected(proto::ErrUnexpected);
}

uint16_t Database::CreateMetric(const proto::AddMetricReq& req) {
  return AddMetric(req);
}

uint16_t Database::RemoveMetric(uint32_t id) {
  return DeleteMetric(proto::DeleteMetricReq{id});
}

uint16_t Database::RemoveMeasures(uint32_t id, uint32_t since) {
  return DeleteMeasures(proto::DeleteMeasuresReq{id, since});
}

httpapi::AppendOutcome Database::Append(uint32_t id, std::vector<proto::Measure> measures) {
  return appendMeasures(id, std::move(measures));
}

httpapi::ListOutcome Database::Measures(uint32_t id, zolt::MetricType type,
                                        const httpapi::MeasuresQuery& q, bin::Writer& dst) {
  return listMeasures(id, type, q, dst);
}

httpapi::ListOutcome Database::Periods(uint32_t id, zolt::MetricType type,
                                       const httpapi::PeriodsQuery& q, bin::Writer& dst) {
  return listPeriods(id, type, q, dst);
}

httpapi::ListOutcome Database::CurrentValues(std::vector<uint32_t> ids, bin::Writer& dst) {
  listCurrentValues(std::move(ids), dst);
  return {};
}

bool Database::Stopping() const {
  return httpStopping.load(std::memory_order_relaxed) || exitCh.Fired();
}

}  // namespace zolt::database
