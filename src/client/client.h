#pragma once
// The client side of the protocol: a Connection writes one request at a time to a server and
// reads its whole reply (success, error, value or record stream) before returning. Server
// refusals come back as Error with the two code bytes consumed, so the connection stays in
// step; any other failure leaves the connection unusable. A Connection belongs to one task
// at a time; calls on it must not overlap. Trace lines go through zolt's trace switch.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/io/error.h"
#include "bufreader/bufreader.h"
#include "client/net.h"
#include "proto/proto.h"

namespace zolt::client {

// A protocol error reported by the server: its code and ErrorCodeToText of it.
struct Error {
  uint16_t Code = 0;
  std::string Message;

  // Returns the error for code, with its text from the protocol's table ("" when unknown).
  static Error FromCode(uint16_t code);
  // Returns "Code: Message", for example "2: Duplicate".
  std::string Text() const;
  bool operator==(const Error&) const = default;
};

// Why a call failed: either the server's Error (the connection can be used again) or a
// local error (the connection failed, ended, or sent a reply out of the protocol).
class CallError {
 public:
  CallError(Error server);      // NOLINT: implicit, as calls return either kind
  CallError(bin::Error local);  // NOLINT

  // Returns the error's text: "2: Duplicate" for a server error, the local error's text else.
  const std::string& Text() const { return asError.Text(); }
  // Returns the server's error, or nullptr when the call failed locally.
  const Error* ServerError() const { return server ? &*server : nullptr; }
  // Returns the error as the project's error value, kind and identity kept.
  const bin::Error& AsError() const { return asError; }
  bool IsEOF() const { return asError.IsEOF(); }

 private:
  std::optional<Error> server;
  bin::Error asError;
};

template <class T>
using Result = std::expected<T, CallError>;

// ---- records returned to the caller ------------------------------------------------------

struct AppendMeasuresResult {
  int WrittenCount = 0;   // measures stored, counted from the first
  uint8_t ErrorCode = 0;  // 0, or why storing stopped (ErrExpiredMeasure,
                          // ErrNonMonotonicValue, ErrInvalidValue)
  bool operator==(const AppendMeasuresResult&) const = default;
};

struct InstantMeasure {
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const InstantMeasure&) const = default;
};

struct CumulativeMeasure {
  uint32_t Timestamp = 0;
  double Value = 0;
  double Total = 0;  // increase over the next older measure of the answer; 0 for the oldest
  bool operator==(const CumulativeMeasure&) const = default;
};

struct CurrentValue {
  uint32_t MetricID = 0;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const CurrentValue&) const = default;
};

// One period of an instant metric. A blank period (no measures) has Start and End 0 and
// zero aggregates. Only the aggregates that the request asked for are set.
struct InstantPeriod {
  uint32_t Period = 0;  // first second of the period
  uint32_t Start = 0;
  uint32_t End = 0;  // newest measure of the period
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<double> Avg;
  bool operator==(const InstantPeriod&) const = default;
};

// One period of a cumulative metric; its increase is EndValue - StartValue. A blank period
// has every field but Period zero.
struct CumulativePeriod {
  uint32_t Period = 0;
  uint32_t Start = 0;  // the start reading: the newest one before the period, or its oldest
  uint32_t End = 0;
  double StartValue = 0;
  double EndValue = 0;
  bool operator==(const CumulativePeriod&) const = default;
};

// One metric of a metric list: its description and newest measure (Timestamp and Value 0
// when it holds none).
struct MetricInfo {
  uint32_t MetricID = 0;
  uint8_t MetricType = 0;  // Cumulative or Instant
  uint8_t FracDigits = 0;
  bool HasMeasures = false;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const MetricInfo&) const = default;
};

// The server's status: version, uptime, metrics held, log and snapshot, open connections.
using ServerStatus = proto::ServerStatus;

// Record sizes inside the record streams.
inline constexpr size_t InstantMeasureSize = 12;
inline constexpr size_t CumulativeMeasureSize = 20;
inline constexpr size_t CurrentValueSize = 16;
inline constexpr size_t CumulativePeriodSize = 28;
// Returns the size of an instant period record: 12 + 8 per aggregate flag set.
size_t InstantPeriodSize(uint8_t aggregateFuncs);

// The most measures an append, and the most IDs a current-value request, can carry.
inline constexpr size_t MaxRequestItems = 65535;
// Size of the reply buffer of a connection.
inline constexpr int64_t ReplyBufSize = 1500;

// The most records a walk hands to its sink at once.
inline constexpr size_t RecordsPerBatch = 4096;

// How a walk over a record stream ended: its end was read, or its sink stopped it.
enum class WalkEnd { Complete, Stopped };

// Takes one batch of a walk's records; returns false to stop the walk.
template <class Rec>
using RecordSink = std::function<bool(std::span<const Rec>)>;

// The requests of the protocol, as a program calls them: over one Connection, or routed by
// metric ID over the shards of a cluster (client::Cluster). Code written against Client runs
// on either; each implementation says which tasks may call it.
class Client {
 public:
  virtual ~Client() = default;

  // Adds a metric; the server refuses duplicates (2), ID 0 (7), more than 7 digits (4) and
  // unknown types (3).
  virtual Result<void> AddMetric(const proto::AddMetricReq& req) = 0;
  // Returns the metric's description, or none (and no error) when it does not exist.
  virtual Result<std::optional<proto::Metric>> GetMetric(uint32_t metricID) = 0;
  // Appends the measures in one request; more than 65535 are refused before anything is sent.
  virtual Result<AppendMeasuresResult> AppendMeasures(const proto::AppendMeasuresReq& req) = 0;
  // Deletes a metric and all its measures.
  virtual Result<void> DeleteMetric(uint32_t metricID) = 0;
  // Deletes the metric's measures (see the server for which ones `since` selects).
  virtual Result<void> DeleteMeasures(uint32_t metricID, uint32_t since) = 0;

  // The lists return records newest first, as the server sends them. `Until` of a range is
  // exclusive. Each holds the whole answer; the Walk forms below hold one batch at a time.
  virtual Result<std::vector<InstantMeasure>> ListAllInstantMeasures(uint32_t metricID) = 0;
  virtual Result<std::vector<InstantMeasure>> ListInstantMeasures(
      const proto::ListInstantMeasuresReq& req) = 0;
  virtual Result<std::vector<CumulativeMeasure>> ListAllCumulativeMeasures(uint32_t metricID) = 0;
  virtual Result<std::vector<CumulativeMeasure>> ListCumulativeMeasures(
      const proto::ListCumulativeMeasuresReq& req) = 0;
  virtual Result<std::vector<InstantPeriod>> ListInstantPeriods(
      const proto::ListInstantPeriodsReq& req) = 0;
  virtual Result<std::vector<CumulativePeriod>> ListCumulativePeriods(
      const proto::ListCumulativePeriodsReq& req) = 0;
  // Returns the current values of the metrics that exist, in request order; at most 65535 IDs.
  virtual Result<std::vector<CurrentValue>> ListCurrentValues(
      std::span<const uint32_t> metricIDs) = 0;

  // The streaming forms of the lists: each hands the records to sink as they arrive, newest
  // first, in batches of at most RecordsPerBatch (a chunk, or a part of a large one), in a
  // span that is valid only during the call; nothing more than one batch is held. The sink
  // returns true to go on or false to stop: a stop leaves the rest of the answer unread, so
  // the walk closes the connection it read (a Connection's later calls fail: dial again to go
  // on; a Cluster dials the shard again on its next request). A cumulative measure's Total
  // comes computed from the server, so batch and chunk edges leave it whole. Returns Complete
  // when the end of the answer was read, Stopped when the sink stopped it; an error after
  // some batches leaves the batches already handed over as they were.
  virtual Result<WalkEnd> WalkAllInstantMeasures(uint32_t metricID,
                                                 const RecordSink<InstantMeasure>& sink) = 0;
  virtual Result<WalkEnd> WalkInstantMeasures(const proto::ListInstantMeasuresReq& req,
                                              const RecordSink<InstantMeasure>& sink) = 0;
  virtual Result<WalkEnd> WalkAllCumulativeMeasures(uint32_t metricID,
                                                    const RecordSink<CumulativeMeasure>& sink) = 0;
  virtual Result<WalkEnd> WalkCumulativeMeasures(const proto::ListCumulativeMeasuresReq& req,
                                                 const RecordSink<CumulativeMeasure>& sink) = 0;
  virtual Result<WalkEnd> WalkInstantPeriods(const proto::ListInstantPeriodsReq& req,
                                             const RecordSink<InstantPeriod>& sink) = 0;
  virtual Result<WalkEnd> WalkCumulativePeriods(const proto::ListCumulativePeriodsReq& req,
                                                const RecordSink<CumulativePeriod>& sink) = 0;

  // Returns the metrics with an ID at or above startID, in increasing ID order, at most limit
  // of them (0 asks for 65535); type 0 lists every metric, Cumulative or Instant only those
  // (the server refuses any other with 3). Fewer than asked means the list has ended. A reply
  // with more records than asked, or out of order, is a local error.
  virtual Result<std::vector<MetricInfo>> ListMetrics(uint32_t startID, uint16_t limit,
                                                      uint8_t type) = 0;
  // Calls each(m) for every metric from startID on (of one type, or every type for 0), in
  // increasing ID order, asking pageSize metrics at a time (0: 65535), so that memory holds
  // one page (per shard, for a Cluster) whatever the database holds. Stops early, without an
  // error, once each returns false. Returns the count of metrics passed to each.
  virtual Result<uint64_t> ForEachMetric(uint32_t startID, uint8_t type, uint16_t pageSize,
                                         const std::function<bool(const MetricInfo&)>& each) = 0;
  // Returns the server's status (a Cluster's sums its shards'). A status body longer than
  // proto::MaxStatusSize, or too short for its fields, is a local error; fields after the
  // known ones are skipped.
  virtual Result<ServerStatus> GetStatus() = 0;
};

class Connection final : public Client {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The requests of Client, each written and its whole reply read before it returns. A walk
  // that its sink stops closes this connection, so later calls fail: dial again to go on.
  Result<void> AddMetric(const proto::AddMetricReq& req) override;
  Result<std::optional<proto::Metric>> GetMetric(uint32_t metricID) override;
  Result<AppendMeasuresResult> AppendMeasures(const proto::AppendMeasuresReq& req) override;
  Result<void> DeleteMetric(uint32_t metricID) override;
  Result<void> DeleteMeasures(uint32_t metricID, uint32_t since) override;

  Result<std::vector<InstantMeasure>> ListAllInstantMeasures(uint32_t metricID) override;
  Result<std::vector<InstantMeasure>> ListInstantMeasures(
      const proto::ListInstantMeasuresReq& req) override;
  Result<std::vector<CumulativeMeasure>> ListAllCumulativeMeasures(uint32_t metricID) override;
  Result<std::vector<CumulativeMeasure>> ListCumulativeMeasures(
      const proto::ListCumulativeMeasuresReq& req) override;
  Result<std::vector<InstantPeriod>> ListInstantPeriods(
      const proto::ListInstantPeriodsReq& req) override;
  Result<std::vector<CumulativePeriod>> ListCumulativePeriods(
      const proto::ListCumulativePeriodsReq& req) override;
  Result<std::vector<CurrentValue>> ListCurrentValues(std::span<const uint32_t> metricIDs) override;

  Result<WalkEnd> WalkAllInstantMeasures(uint32_t metricID,
                                         const RecordSink<InstantMeasure>& sink) override;
  Result<WalkEnd> WalkInstantMeasures(const proto::ListInstantMeasuresReq& req,
                                      const RecordSink<InstantMeasure>& sink) override;
  Result<WalkEnd> WalkAllCumulativeMeasures(uint32_t metricID,
                                            const RecordSink<CumulativeMeasure>& sink) override;
  Result<WalkEnd> WalkCumulativeMeasures(const proto::ListCumulativeMeasuresReq& req,
                                         const RecordSink<CumulativeMeasure>& sink) override;
  Result<WalkEnd> WalkInstantPeriods(const proto::ListInstantPeriodsReq& req,
                                     const RecordSink<InstantPeriod>& sink) override;
  Result<WalkEnd> WalkCumulativePeriods(const proto::ListCumulativePeriodsReq& req,
                                        const RecordSink<CumulativePeriod>& sink) override;

  // Closes the connection; later calls fail.
  void Close();
  // Returns "local->remote", or "closed".
  std::string String() const;

 private:
  friend bin::Result<std::unique_ptr<Connection>> Connect(std::string_view address,
                                                          Timeouts timeouts);
  explicit Connection(std::unique_ptr<TCPConn> c);

  Result<void> write(std::span<const uint8_t> req);
  Result<void> mustSuccess(bufreader::BufferedReader& reader);
  CallError onError();
  std::optional<CallError> onMaybeError();
  template <class Rec, class Decode>
  Result<WalkEnd> walkRecords(size_t recordSize, Decode decode, const RecordSink<Rec>& sink);
  template <class Rec, class Decode>
  Result<std::vector<Rec>> readRecords(size_t recordSize, Decode decode);

  const std::unique_ptr<TCPConn> conn;
  bufreader::BufferedReader src;

 public:
  Result<std::vector<MetricInfo>> ListMetrics(uint32_t startID, uint16_t limit,
                                              uint8_t type) override;
  Result<uint64_t> ForEachMetric(uint32_t startID, uint8_t type, uint16_t pageSize,
                                 const std::function<bool(const MetricInfo&)>& each) override;
  Result<ServerStatus> GetStatus() override;
};

// Dials the server at address ("host:port"; ":12345" is port 12345 on this machine) and
// returns the connection, or the dial error unchanged. The timeouts bound the wait for the
// server to accept and for the next bytes of each reply (see TCPConn).
bin::Result<std::unique_ptr<Connection>> Connect(std::string_view address, Timeouts timeouts = {});

}  // namespace zolt::client
