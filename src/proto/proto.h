#pragma once
// The request half and the simple replies of the client/server protocol: the message-type
// byte that opens every request, the request records and the readers that take one request
// body off a connection, the reply kinds, the error codes with their texts, and the writers
// of the success, error and value replies. Record streams are built by transform's
// ChunkedResponder. Readers and reply helpers are used by one connection task at a time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "zolt/zolt.h"

namespace zolt::proto {

// ---- message types (first byte of a request) ----------------------------------------------

inline constexpr uint8_t TypeDeleteMeasures = 1;
inline constexpr uint8_t TypeListCurrentValues = 2;
inline constexpr uint8_t TypeListInstantMeasures = 3;
inline constexpr uint8_t TypeListInstantPeriods = 4;
inline constexpr uint8_t TypeGetMetric = 5;
inline constexpr uint8_t TypeAddMetric = 6;
inline constexpr uint8_t TypeListAllInstantMeasures = 8;
inline constexpr uint8_t TypeAppendMeasure = 10;  // reserved: served as an unknown type
inline constexpr uint8_t TypeAppendMeasures = 11;
inline constexpr uint8_t TypeDeleteMetric = 12;
inline constexpr uint8_t TypeListMetrics = 13;
inline constexpr uint8_t TypeGetStatus = 14;  // no body
inline constexpr uint8_t TypeListCumulativeMeasures = 33;
inline constexpr uint8_t TypeListCumulativePeriods = 44;
inline constexpr uint8_t TypeListAllCumulativeMeasures = 88;

// Fixed body sizes, in bytes after the message-type byte.
inline constexpr int GetMetricReqSize = 4;  // also delete metric and the two list-all bodies
inline constexpr int AddMetricReqSize = 6;
inline constexpr int DeleteMeasuresReqSize = 8;
inline constexpr int ListMeasuresReqSize = 12;  // instant and cumulative
inline constexpr int ListInstantPeriodsReqSize = 15;
inline constexpr int ListCumulativePeriodsReqSize = 14;
inline constexpr int AppendMeasuresPrefixSize = 6;
inline constexpr int MeasureSize = 12;  // 4 bytes timestamp, 8 bytes value
inline constexpr int ListMetricsReqSize = 7;

// ---- reply kinds (first byte of a reply) --------------------------------------------------

inline constexpr uint8_t RespValue = 251;
inline constexpr uint8_t RespSuccess = 252;
inline constexpr uint8_t RespError = 253;
inline constexpr uint8_t RespEndOfValue = 254;
inline constexpr uint8_t RespPartOfValue = 255;

inline constexpr std::array<uint8_t, 1> successMsg = {RespSuccess};
inline constexpr std::array<uint8_t, 1> endMsg = {RespEndOfValue};

// ---- error codes --------------------------------------------------------------------------

inline constexpr uint16_t ErrNoMetric = 1;
inline constexpr uint16_t ErrDuplicate = 2;
inline constexpr uint16_t ErrWrongMetricType = 3;
inline constexpr uint16_t ErrWrongFracDigits = 4;
inline constexpr uint16_t ErrExpiredMeasure = 5;     // only as the error byte of an append
inline constexpr uint16_t ErrNonMonotonicValue = 6;  // only as the error byte of an append
inline constexpr uint16_t ErrEmptyMetricID = 7;
inline constexpr uint16_t ErrInvalidRange = 8;
inline constexpr uint16_t ErrUnexpected = 9;
inline constexpr uint16_t ErrInvalidValue = 10;  // only as the error byte of an append
// A follower holds the primary's data but answers no request except the status: its state
// is the primary's files as they are shipped, not what its worker holds.
inline constexpr uint16_t ErrNotPrimary = 11;
// A primary in sync mode that no follower answered within its bound refuses changes.
inline constexpr uint16_t ErrNotReplicated = 12;

// Returns the name of an error code ("NoMetric" for 1 ...), or "" for any other code.
std::string_view ErrorCodeToText(uint16_t code);

// ---- request records ----------------------------------------------------------------------

struct Measure {
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const Measure&) const = default;
};

// A calendar date as a period request carries it; fields are not range-checked.
struct TimeBound {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  bool operator==(const TimeBound&) const = default;
};

struct GetMetricReq {
  uint32_t MetricID = 0;
  bool operator==(const GetMetricReq&) const = default;
};

struct DeleteMetricReq {
  uint32_t MetricID = 0;
  bool operator==(const DeleteMetricReq&) const = default;
};

struct ListAllInstantMetricMeasuresReq {
  uint32_t MetricID = 0;
  bool operator==(const ListAllInstantMetricMeasuresReq&) const = default;
};

struct ListAllCumulativeMeasuresReq {
  uint32_t MetricID = 0;
  bool operator==(const ListAllCumulativeMeasuresReq&) const = default;
};

struct AddMetricReq {
  uint32_t MetricID = 0;
  uint8_t MetricType = 0;  // not checked here: any byte is read
  uint8_t FracDigits = 0;
  bool operator==(const AddMetricReq&) const = default;
};

struct DeleteMeasuresReq {
  uint32_t MetricID = 0;
  uint32_t Since = 0;
  bool operator==(const DeleteMeasuresReq&) const = default;
};

struct ListInstantMeasuresReq {
  uint32_t MetricID = 0;
  uint32_t Since = 0;  // first second included
  uint32_t Until = 0;  // first second excluded
  bool operator==(const ListInstantMeasuresReq&) const = default;
};

struct ListCumulativeMeasuresReq {
  uint32_t MetricID = 0;
  uint32_t Since = 0;
  uint32_t Until = 0;
  bool operator==(const ListCumulativeMeasuresReq&) const = default;
};

struct ListInstantPeriodsReq {
  uint32_t MetricID = 0;
  TimeBound Since;
  TimeBound Until;
  uint8_t GroupBy = 0;
  uint8_t AggregateFuncs = 0;
  int FirstHourOfDay = 0;
  bool operator==(const ListInstantPeriodsReq&) const = default;
};

struct ListCumulativePeriodsReq {
  uint32_t MetricID = 0;
  TimeBound Since;
  TimeBound Until;
  uint8_t GroupBy = 0;
  int FirstHourOfDay = 0;
  bool operator==(const ListCumulativePeriodsReq&) const = default;
};

// Lists the metrics with an ID at or above StartID, in increasing ID order, at most Limit of
// them (0 stands for 65535); Type 0 lists every metric, any other only the metrics of that
// type.
struct ListMetricsReq {
  uint32_t StartID = 0;
  uint16_t Limit = 0;
  uint8_t Type = 0;  // not checked here: any byte is read
  bool operator==(const ListMetricsReq&) const = default;
};

// The status request carries nothing after its type.
struct GetStatusReq {
  bool operator==(const GetStatusReq&) const = default;
};

struct ListCurrentValuesReq {
  std::vector<uint32_t> MetricIDs;
  bool operator==(const ListCurrentValuesReq&) const = default;
};

struct AppendMeasuresReq {
  uint32_t MetricID = 0;
  std::vector<Measure> Measures;
  bool operator==(const AppendMeasuresReq&) const = default;
};

// A metric's description as the client receives it in a get-metric value reply.
struct Metric {
  uint32_t MetricID = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  int FracDigits = 0;
  bool operator==(const Metric&) const = default;
};

// ---- metric list records and the status value ---------------------------------------------

// A metric list record: ID u32, type u8, fractional digits u8, flags u8 (MetricHasMeasures,
// the other bits 0), newest timestamp u32 (0 when none), last value f64 (0 when none).
inline constexpr size_t MetricInfoRecordSize = 19;
inline constexpr uint8_t MetricHasMeasures = 1;
// The records a metric list answers at most, and what a Limit of 0 stands for.
inline constexpr uint16_t MaxListMetrics = 65535;

// What the status value reply carries. The reply is 251, a u16 byte count N, then the fields
// in this order (numbers little-endian, the version as a u8 length and its bytes). A reader
// takes the fields it knows and skips the rest of the N bytes: later fields go at the end.
struct ServerStatus {
  uint64_t UptimeSeconds = 0;
  uint64_t Metrics = 0;
  uint64_t LogNumber = 0;
  uint64_t LogBytes = 0;
  uint64_t SnapshotNumber = 0;  // 0 when none was written
  uint32_t Connections = 0;
  std::string Version;  // "1.0 (revision ...)"; at most 255 bytes are sent
  bool operator==(const ServerStatus&) const = default;
};
// The bytes of the fixed fields, before the version's length.
inline constexpr size_t StatusFixedSize = 5 * 8 + 4;
// The most bytes a status body may announce; a reader refuses a longer one.
inline constexpr size_t MaxStatusSize = 1024;

// ---- readers ------------------------------------------------------------------------------
// Each reader takes one request body from r, which must be positioned just after the
// message-type byte (the server passes its connection's BufferedReader). It returns the
// record, or an error after which the connection is out of step and must be closed. Only the
// body's bytes are ever asked of r. Nothing in a body is validated here.

bin::Result<GetMetricReq> ReadGetMetricReq(bin::Reader& r);
bin::Result<DeleteMetricReq> ReadDeleteMetricReq(bin::Reader& r);
bin::Result<ListAllInstantMetricMeasuresReq> ReadListAllInstantMeasuresReq(bin::Reader& r);
bin::Result<ListAllCumulativeMeasuresReq> ReadListAllCumulativeMeasuresReq(bin::Reader& r);
bin::Result<AddMetricReq> ReadAddMetricReq(bin::Reader& r);
bin::Result<DeleteMeasuresReq> ReadDeleteMeasuresReq(bin::Reader& r);
bin::Result<ListInstantMeasuresReq> ReadListInstantMeasuresReq(bin::Reader& r);
bin::Result<ListCumulativeMeasuresReq> ReadListCumulativeMeasuresReq(bin::Reader& r);
bin::Result<ListInstantPeriodsReq> ReadListInstantPeriodsReq(bin::Reader& r);
bin::Result<ListCumulativePeriodsReq> ReadListCumulativePeriodsReq(bin::Reader& r);
bin::Result<ListMetricsReq> ReadListMetricsReq(bin::Reader& r);
// Reads nothing: the request has no body.
bin::Result<GetStatusReq> ReadGetStatusReq(bin::Reader& r);
// Errors: "read req: ..." for the count, "read metricID (#i): ..." inside the list.
bin::Result<ListCurrentValuesReq> ReadListCurrentValuesReq(bin::Reader& r);
// Errors: "read prefix: ...", "read timestamp (#i): ...", "read value (#i): ...".
bin::Result<AppendMeasuresReq> ReadAppendMeasuresReq(bin::Reader& r);

// ---- unpacking ----------------------------------------------------------------------------
// Each decodes a body at the fixed offsets of its layout from the first bytes of b. They read
// nothing; a b shorter than the body gives an error instead of reading past its end.

bin::Result<AddMetricReq> UnpackAddMetricReq(std::span<const uint8_t> b);
bin::Result<DeleteMeasuresReq> UnpackDeleteMeasuresReq(std::span<const uint8_t> b);
bin::Result<ListInstantMeasuresReq> UnpackListInstantMeasuresReq(std::span<const uint8_t> b);
bin::Result<ListCumulativeMeasuresReq> UnpackListCumulativeMeasuresReq(std::span<const uint8_t> b);
bin::Result<ListInstantPeriodsReq> UnpackListInstantPeriodsReq(std::span<const uint8_t> b);
bin::Result<ListCumulativePeriodsReq> UnpackListCumulativePeriodsReq(std::span<const uint8_t> b);
bin::Result<ListMetricsReq> UnpackListMetricsReq(std::span<const uint8_t> b);
// Decodes a status body (the N bytes after the reply's count): the fixed fields and the
// version; bytes after the version are skipped. Fails on a body too short for what it holds.
bin::Result<ServerStatus> UnpackServerStatus(std::span<const uint8_t> b);

// ---- replies ------------------------------------------------------------------------------

// Writes the success reply (252) when errcode is 0, else the error reply 253 and the 16-bit
// code. A failed write is not reported: the next read on the connection meets it.
void reply(bin::Writer& conn, uint16_t errcode);

// Writes the get-metric value reply (251, metric ID, type, digits: 7 bytes) in one write;
// returns the write error, or "incomplete write ..." when fewer bytes were taken.
bin::Result<void> WriteMetricValue(bin::Writer& conn, uint32_t metricID, uint8_t metricType,
                                   uint8_t fracDigits);

// Writes the append value reply (251, 16-bit written count, error byte: 4 bytes) in one
// write; returns the write error as WriteMetricValue does.
bin::Result<void> WriteAppendMeasuresValue(bin::Writer& conn, uint16_t writtenCount,
                                           uint8_t errcode);

// Writes the status value reply (251, N, the body) in one write; a version longer than 255
// bytes is cut. Returns the write error as WriteMetricValue does.
bin::Result<void> WriteStatusValue(bin::Writer& conn, const ServerStatus& status);

}  // namespace zolt::proto
