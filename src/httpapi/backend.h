#pragma once
// What the HTTP API asks of the server: the same operations the binary protocol's connection
// tasks run, each going through the worker's requests. The server implements Backend; the
// API's handlers call it on cpp-httplib's threads, any number at a time, so every method may
// be called from any task and blocks only the caller. Errors are the wire's error codes
// (proto::Err*), 0 for success.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "bin/io/io.h"
#include "proto/proto.h"
#include "zolt/zolt.h"

namespace zolt::httpapi {

// A metric's description.
struct MetricDesc {
  uint32_t ID = 0;
  zolt::MetricType Type = zolt::Cumulative;
  uint8_t FracDigits = 0;
  bool operator==(const MetricDesc&) const = default;
};

// One entry of the metrics listing: the description and the newest measure, if any.
struct MetricEntry {
  MetricDesc Metric;
  bool HasMeasures = false;
  uint32_t NewestTimestamp = 0;
  double LastValue = 0;
  bool operator==(const MetricEntry&) const = default;
};

// The outcome of a list. Code is the refusal answered instead of the stream (0: none), with
// Detail saying why when the code alone does not; a non-empty Failure with Code 0 is damage
// met once the stream had begun, which then ends without its end byte.
struct ListOutcome {
  uint16_t Code = 0;
  std::string Detail;
  std::string Failure;

  static ListOutcome Refused(uint16_t code, std::string detail = {}) {
    return ListOutcome{code, std::move(detail), {}};
  }
  static ListOutcome CutShort(std::string failure) {
    return ListOutcome{0, {}, std::move(failure)};
  }
};

// The outcome of an append: the refusal that stopped it (0: all stored) and how many of the
// measures were stored before it. NoMetric stores none.
struct AppendOutcome {
  uint16_t Code = 0;
  int64_t Written = 0;
};

// A measures list: every measure when All, else those from Since up to Until (excluded).
struct MeasuresQuery {
  bool All = true;
  uint32_t Since = 0;
  uint32_t Until = 0;
};

// A periods list, as the binary request carries it; AggregateFuncs is ignored for
// cumulative metrics.
struct PeriodsQuery {
  proto::TimeBound Since;
  proto::TimeBound Until;
  uint8_t GroupBy = 0;
  uint8_t AggregateFuncs = 0;
  int FirstHourOfDay = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Returns the metric's description, or its refusal (ErrNoMetric).
  virtual std::expected<MetricDesc, uint16_t> DescribeMetric(uint32_t id) = 0;
  // Returns up to limit metrics with IDs from start up, in ID order; an empty list past the
  // last one.
  virtual std::expected<std::vector<MetricEntry>, uint16_t> ListMetrics(uint32_t start,
                                                                        uint32_t limit) = 0;
  virtual uint16_t CreateMetric(const proto::AddMetricReq& req) = 0;
  virtual uint16_t RemoveMetric(uint32_t id) = 0;
  // Deletes every measure of the metric (since is carried as the wire carries it, and unused).
  virtual uint16_t RemoveMeasures(uint32_t id, uint32_t since) = 0;
  // Appends at most 65535 measures, oldest first.
  virtual AppendOutcome Append(uint32_t id, std::vector<proto::Measure> measures) = 0;

  // The lists write the binary protocol's record stream (transform/raw.h, aggregate.h) to
  // dst, newest first, as the binary connection task does; dst must outlive the call. A
  // refusal writes nothing.
  virtual ListOutcome Measures(uint32_t id, zolt::MetricType type, const MeasuresQuery& q,
                               bin::Writer& dst) = 0;
  virtual ListOutcome Periods(uint32_t id, zolt::MetricType type, const PeriodsQuery& q,
                              bin::Writer& dst) = 0;
  // The current values (16-byte records) of the metrics among ids that exist, in ids' order.
  virtual ListOutcome CurrentValues(std::vector<uint32_t> ids, bin::Writer& dst) = 0;

  // The server's status, as the binary status request answers it.
  virtual proto::ServerStatus Status() = 0;

  // True once the server has begun to stop.
  virtual bool Stopping() const = 0;
};

}  // namespace zolt::httpapi
