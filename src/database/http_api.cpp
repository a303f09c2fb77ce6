// The server's side of the HTTP API: each call runs the operation the binary protocol's
// connection task runs for the same request.

#include <utility>

#include <algorithm>

#include "database/database.h"

namespace zolt::database {

std::expected<httpapi::MetricDesc, uint16_t> Database::DescribeMetric(uint32_t id) {
  // A set follower refuses reads here as well, before the metric is looked up.
  if (follower) return std::unexpected(proto::ErrNotPrimary);
  return describeMetric(id);
}

namespace {

// Collects the records of a metric list page as the HTTP API's entries.
class MetricEntries final : public atree::MetricListConsumer {
 public:
  void BufferMetric(const atree::MetricInfo& m) override {
    entries.push_back(httpapi::MetricEntry{
        {m.MetricID, static_cast<zolt::MetricType>(m.MetricType), m.FracDigits},
        m.HasMeasures,
        m.Timestamp,
        m.Value});
  }
  std::vector<httpapi::MetricEntry> entries;
};

}  // namespace

std::expected<std::vector<httpapi::MetricEntry>, uint16_t> Database::ListMetrics(uint32_t start,
                                                                                 uint32_t limit) {
  if (follower) return std::unexpected(proto::ErrNotPrimary);
  MetricEntries page;
  // A limit of 0 becomes 1 and one above MaxListMetrics becomes MaxListMetrics, so the worker is
  // never asked for an empty or an oversized page.
  const uint32_t most = std::clamp<uint32_t>(limit, 1, proto::MaxListMetrics);
  // The request carries a pointer to page, which lives on this stack, so the function must not
  // return before the result has arrived.
  worker::ListMetricsReq req{start, most, 0, &page, inbox::NewResultCh<worker::ListMetricsDone>()};
  // Takes its own handle to the channel first, since req is moved into the inbox on the next line.
  inbox::ResultCh<worker::ListMetricsDone> ch = req.ResultCh;
  workerInbox->Push(std::move(req));
  // Blocks until the worker answers; entries may be read and moved out only after this.
  ch->Receive();
  return std::move(page.entries);
}

// Passes the operation's code on unchanged. Unlike the list calls, the calls that change data make
// no follower test at this level.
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
  // Refuses before listMeasures is reached, so dst has received nothing when the outcome is a
  // refusal.
  if (follower) return httpapi::ListOutcome::Refused(proto::ErrNotPrimary);
  return listMeasures(id, type, q, dst);
}

httpapi::ListOutcome Database::Periods(uint32_t id, zolt::MetricType type,
                                       const httpapi::PeriodsQuery& q, bin::Writer& dst) {
  if (follower) return httpapi::ListOutcome::Refused(proto::ErrNotPrimary);
  return listPeriods(id, type, q, dst);
}

httpapi::ListOutcome Database::CurrentValues(std::vector<uint32_t> ids, bin::Writer& dst) {
  if (follower) return httpapi::ListOutcome::Refused(proto::ErrNotPrimary);
  listCurrentValues(std::move(ids), dst);
  // The default outcome stands for a request that was not refused, whatever ids held.
  return {};
}

bool Database::Stopping() const {
  // Either the HTTP side's own flag or the server's exit is enough. The relaxed load orders no
  // other memory, so a caller may take true as a signal to stop and nothing more.
  return httpStopping.load(std::memory_order_relaxed) || exitCh.Fired();
}

}  // namespace zolt::database
