/*
 * Reduces a metric, whether rebuilt by replay or held by the worker, to the same plain Shape, so
 * that the two can be compared with ==. Both ShapeOf overloads copy the stream bytes and pass
 * their index tails through TailsOf; Shapes does this for a whole replay result, keyed by metric
 * id.
 */
#include "support/metric_shape.h"

#include "storage/head_page.h"

namespace testsupport {

using namespace zolt;
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> TailsOf(const std::vector<storage::IndexLevelTail>& tails) {
  std::vector<Bytes> out;
  // Copies only the filled part of each buffer, RecordsCount times the record size, so bytes
  // beyond the last record cannot make equal tails differ.
  for (const auto& t : tails)
    out.emplace_back(t.Buffer->begin(),
                     t.Buffer->begin() + t.RecordsCount * storage::IndexRecordSize);
  return out;
}

Shape ShapeOf(const storage::ReplayMetric& m) {
  const std::span<const uint8_t> ts = storage::HeadTimestamps(m.Buf, m.TimestampsSize);
  const std::span<const uint8_t> vs = storage::HeadValues(m.Buf, m.ValuesSize);
  return Shape{m.MetricType,
               m.FracDigits,
               m.LastPageNo,
               Bytes(ts.begin(), ts.end()),
               Bytes(vs.begin(), vs.end()),
               TailsOf(m.IndexLevelTails)};
}

Shape ShapeOf(const worker::Metric& m) {
  // Declared outside the call so that it lives until the record's bytes have been copied into the
  // Shape.
  std::vector<uint8_t> scratch;
  const snapshot::MetricRecord r = m.SnapshotRecord(0, scratch);
  return Shape{r.MetricType,
               r.FracDigits,
               r.LastPageNo,
               Bytes(r.Timestamps.begin(), r.Timestamps.end()),
               Bytes(r.Values.begin(), r.Values.end()),
               TailsOf(m.IndexLevelTails())};
}

std::map<uint32_t, Shape> Shapes(const storage::ReplayMetrics& metrics) {
  std::map<uint32_t, Shape> out;
  for (const auto& [id, m] : metrics) out.emplace(id, ShapeOf(m));
  return out;
}

}  // namespace testsupport
