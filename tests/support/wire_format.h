#pragma once
// The client's side of the wire, written out byte by byte for the tests: the request
// messages, the reply kinds, the error codes and the records of the streams. It is kept apart
// from the server's own protocol package on purpose: a test whose requests came from that
// package would still pass if both sides changed the same way. Header only, the standard
// library only, so that the fuzz build (which builds no test) shares it. Any thread may use it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <vector>

namespace testsupport::wire {

using Bytes = std::vector<uint8_t>;

// The first byte of each request.
inline constexpr uint8_t kDeleteMeasures = 1;
inline constexpr uint8_t kListCurrentValues = 2;
inline constexpr uint8_t kListInstantMeasures = 3;
inline constexpr uint8_t kListInstantPeriods = 4;
inline constexpr uint8_t kGetMetric = 5;
inline constexpr uint8_t kAddMetric = 6;
inline constexpr uint8_t kListAllInstantMeasures = 8;
inline constexpr uint8_t kAppendMeasures = 11;
inline constexpr uint8_t kDeleteMetric = 12;
inline constexpr uint8_t kListMetrics = 13;
inline constexpr uint8_t kGetStatus = 14;
inline constexpr uint8_t kListCumulativeMeasures = 33;
inline constexpr uint8_t kListCumulativePeriods = 44;
inline constexpr uint8_t kListAllCumulativeMeasures = 88;
// Every request type the server knows; any other first byte ends the connection.
inline constexpr uint8_t kRequestTypes[] = {1, 2, 3, 4, 5, 6, 8, 11, 12, 13, 14, 33, 44, 88};

// The first byte of each reply.
inline constexpr uint8_t kValue = 251;    // a fixed-size value follows
inline constexpr uint8_t kSuccess = 252;  // nothing follows
inline constexpr uint8_t kError = 253;    // a 16-bit error code follows
inline constexpr uint8_t kEnd = 254;      // the end of a record stream
inline constexpr uint8_t kChunk = 255;    // a 32-bit record count and the records follow

// The error codes of error replies and the error byte of an append's value reply.
inline constexpr uint16_t kErrNoMetric = 1;
inline constexpr uint16_t kErrDuplicate = 2;
inline constexpr uint16_t kErrWrongMetricType = 3;
inline constexpr uint16_t kErrWrongFracDigits = 4;
inline constexpr uint16_t kErrExpiredMeasure = 5;
inline constexpr uint16_t kErrNonMonotonicValue = 6;
inline constexpr uint16_t kErrEmptyMetricID = 7;
inline constexpr uint16_t kErrInvalidRange = 8;
inline constexpr uint16_t kErrUnexpected = 9;
inline constexpr uint16_t kErrInvalidValue = 10;

// Metric types, groupings and aggregate bits as the requests carry them.
inline constexpr uint8_t kCumulative = 1;
inline constexpr uint8_t kInstant = 2;
inline constexpr uint8_t kByHour = 1;
inline constexpr uint8_t kByDay = 2;
inline constexpr uint8_t kByMonth = 3;
inline constexpr uint8_t kMin = 1;
inline constexpr uint8_t kMax = 2;
inline constexpr uint8_t kAvg = 4;

// Record sizes of the streams.
inline constexpr size_t kInstantRecord = 12;       // timestamp, value
inline constexpr size_t kCumulativeRecord = 20;    // timestamp, value, total
inline constexpr size_t kCurrentValueRecord = 16;  // metric ID, timestamp, value
// A metric of a metric list: ID, type, digits, flags (bit 0: it holds measures), newest
// timestamp, last value.
inline constexpr size_t kMetricRecord = 19;
// A period: its start, first and last timestamp, then one value per aggregate asked for (36
// with all three); cumulative periods carry their first and last value (28).
inline constexpr size_t kPeriodHeader = 12;
inline constexpr size_t kCumulativePeriodRecord = 28;

// Little-endian numbers appended one after the other; the first byte is given at the start
// (a request's type, a record's flags).
class Message {
 public:
  explicit Message(uint8_t first) { bytes.push_back(first); }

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

  Bytes bytes;
};

// Numbers read back from bytes at `off`; the caller makes sure they are there.
inline uint16_t U16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}
inline uint32_t U32(std::span<const uint8_t> b, size_t off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
         uint32_t{b[off + 3]} << 24;
}
inline double F64(std::span<const uint8_t> b, size_t off) {
  return std::bit_cast<double>(uint64_t{U32(b, off)} | uint64_t{U32(b, off + 4)} << 32);
}

struct Measure {
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const Measure&) const = default;
};
struct CumulativeMeasure {
  uint32_t Timestamp = 0;
  double Value = 0;
  double Total = 0;  // the increase over the measure before
  bool operator==(const CumulativeMeasure&) const = default;
};
struct CurrentValue {
  uint32_t MetricID = 0;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const CurrentValue&) const = default;
};
// As a failed expectation shows them.
inline std::ostream& operator<<(std::ostream& os, const Measure& m) {
  return os << "(" << m.Timestamp << ", " << m.Value << ")";
}
inline std::ostream& operator<<(std::ostream& os, const CumulativeMeasure& m) {
  return os << "(" << m.Timestamp << ", " << m.Value << ", " << m.Total << ")";
}
inline std::ostream& operator<<(std::ostream& os, const CurrentValue& v) {
  return os << "(metric " << v.MetricID << ": " << v.Timestamp << ", " << v.Value << ")";
}

struct MetricInfo {
  uint32_t MetricID = 0;
  uint8_t Type = 0;
  uint8_t Digits = 0;
  uint8_t Flags = 0;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const MetricInfo&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const MetricInfo& m) {
  return os << "(metric " << m.MetricID << " type " << int(m.Type) << " digits " << int(m.Digits)
            << " flags " << int(m.Flags) << ": " << m.Timestamp << ", " << m.Value << ")";
}

// A calendar day of the period requests.
struct Date {
  int Year = 0, Month = 0, Day = 0;
};

// ---- requests ------------------------------------------------------------------------------

inline Bytes AddMetric(uint32_t id, uint8_t type, uint8_t digits) {
  return Message(kAddMetric).U32(id).U8(type).U8(digits).bytes;
}
inline Bytes GetMetric(uint32_t id) {
  return Message(kGetMetric).U32(id).bytes;
}
inline Bytes DeleteMetric(uint32_t id) {
  return Message(kDeleteMetric).U32(id).bytes;
}
inline Bytes DeleteMeasures(uint32_t id, uint32_t since) {
  return Message(kDeleteMeasures).U32(id).U32(since).bytes;
}
// The count is the list's size cut to 16 bits, as a client that lies about it would send.
inline Bytes AppendMeasures(uint32_t id, std::span<const Measure> ms) {
  Message m(kAppendMeasures);
  m.U32(id).U16(static_cast<uint16_t>(ms.size()));
  for (const Measure& x : ms) m.U32(x.Timestamp).F64(x.Value);
  return m.bytes;
}
inline Bytes AppendMeasures(uint32_t id, std::initializer_list<Measure> ms) {
  return AppendMeasures(id, std::span<const Measure>(ms.begin(), ms.size()));
}
inline Bytes ListAllInstant(uint32_t id) {
  return Message(kListAllInstantMeasures).U32(id).bytes;
}
inline Bytes ListAllCumulative(uint32_t id) {
  return Message(kListAllCumulativeMeasures).U32(id).bytes;
}
// The measures of [since, until).
inline Bytes ListInstant(uint32_t id, uint32_t since, uint32_t until) {
  return Message(kListInstantMeasures).U32(id).U32(since).U32(until).bytes;
}
inline Bytes ListCumulative(uint32_t id, uint32_t since, uint32_t until) {
  return Message(kListCumulativeMeasures).U32(id).U32(since).U32(until).bytes;
}
inline Message& PutDate(Message& m, const Date& d) {
  return m.U16(static_cast<uint16_t>(d.Year))
      .U8(static_cast<uint8_t>(d.Month))
      .U8(static_cast<uint8_t>(d.Day));
}
inline Bytes ListInstantPeriods(uint32_t id, const Date& since, const Date& until, uint8_t groupBy,
                                uint8_t aggregates, uint8_t firstHour) {
  Message m(kListInstantPeriods);
  PutDate(PutDate(m.U32(id), since), until).U8(groupBy).U8(aggregates).U8(firstHour);
  return m.bytes;
}
inline Bytes ListCumulativePeriods(uint32_t id, const Date& since, const Date& until,
                                   uint8_t groupBy, uint8_t firstHour) {
  Message m(kListCumulativePeriods);
  PutDate(PutDate(m.U32(id), since), until).U8(groupBy).U8(firstHour);
  return m.bytes;
}
// The count is the list's size cut to 16 bits, as a client that lies about it would send.
inline Bytes ListCurrentValues(std::span<const uint32_t> ids) {
  Message m(kListCurrentValues);
  m.U16(static_cast<uint16_t>(ids.size()));
  for (uint32_t id : ids) m.U32(id);
  return m.bytes;
}
inline Bytes ListCurrentValues(std::initializer_list<uint32_t> ids) {
  return ListCurrentValues(std::span<const uint32_t>(ids.begin(), ids.size()));
}

// The metrics from startID on, at most limit of them (0: 65535), of one type (0: every type).
inline Bytes ListMetrics(uint32_t startID, uint16_t limit, uint8_t type) {
  return Message(kListMetrics).U32(startID).U16(limit).U8(type).bytes;
}
inline Bytes GetStatus() {
  return Message(kGetStatus).bytes;
}

// ---- records -------------------------------------------------------------------------------

inline Measure InstantOf(std::span<const uint8_t> r) {
  return {U32(r, 0), F64(r, 4)};
}
inline CumulativeMeasure CumulativeOf(std::span<const uint8_t> r) {
  return {U32(r, 0), F64(r, 4), F64(r, 12)};
}
inline CurrentValue CurrentValueOf(std::span<const uint8_t> r) {
  return {U32(r, 0), U32(r, 4), F64(r, 8)};
}
inline MetricInfo MetricInfoOf(std::span<const uint8_t> r) {
  return {U32(r, 0), r[4], r[5], r[6], U32(r, 7), F64(r, 11)};
}

// Returns each record decoded by `of`, in order.
template <class Of>
auto Decode(const std::vector<Bytes>& records, Of of) {
  std::vector<decltype(of(std::span<const uint8_t>{}))> out;
  out.reserve(records.size());
  for (const Bytes& r : records) out.push_back(of(r));
  return out;
}

}  // namespace testsupport::wire
