/*
 * Speaks the client side of a binary request and response protocol over one TCP connection. A
 * request is packed into a little-endian byte array, written, and its reply read from the one
 * buffered reader, so calls must run one after another and each reply be read to its end before
 * the next request. List replies arrive in chunks, which walkRecords decodes and passes to a sink
 * in batches; most List methods are the matching Walk method with a sink that fills a vector. A
 * failure is a CallError, made from a server error or a local one.
 */
#include "client/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>

#include "bin/little/little.h"
#include "log/log.h"

namespace zolt::client {

namespace {

using bin::little::LoadUint32;
using bin::little::LoadUint64;
using bin::little::PutIntAsUint16;
using bin::little::PutUint16;
using bin::little::PutUint32;

// Reinterprets the eight bytes as a double instead of converting the integer's value:
// 0x3FF0000000000000 loads as 1.0.
double LoadFloat64(const uint8_t* p) {
  return std::bit_cast<double>(LoadUint64(p));
}

void PutFloat(uint8_t* p, double v) {
  bin::little::PutUint64(std::span<uint8_t>(p, 8), std::bit_cast<uint64_t>(v));
}

// The length of what follows an unexpected code is not known, so callers stop reading the reply
// here.
std::unexpected<CallError> Unknown(uint8_t code) {
  return std::unexpected<CallError>(bin::Error(fmt::format("unknown reponse code {}", code)));
}

// Carries an error from one Result type to another: std::unexpected holds just the error, so a
// failed Result<void> can be returned as a failed Result<WalkEnd>.
std::unexpected<CallError> Failed(CallError e) {
  return std::unexpected<CallError>(std::move(e));
}

// The type byte, then the ID with its lowest byte first: metric 258 goes out as type, 2, 1, 0, 0.
std::array<uint8_t, 5> MetricIDRequest(uint8_t type, uint32_t metricID) {
  std::array<uint8_t, 5> b{type};
  PutUint32(std::span(b).subspan(1), metricID);
  return b;
}

// Checks that a field fits the bytes the request gives it.
bin::Result<void> Fits(std::string_view name, int64_t v, int64_t max) {
  // Without this check a cast to the field's width would silently wrap: a year of 65537 would be
  // sent as 1.
  if (v < 0 || v > max) return bin::Fail(fmt::format("wrong {}: {}", name, v));
  return {};
}

// Writes four bytes, the year in two and the month and day in one each, after all three have
// passed. The limits are those of the field widths, not of the calendar, so month 13 passes.
bin::Result<void> PutTimeBound(uint8_t* p, std::string_view name, const proto::TimeBound& t) {
  if (auto r = Fits(fmt::format("{}.Year", name), t.Year, 0xFFFF); !r) return r;
  if (auto r = Fits(fmt::format("{}.Month", name), t.Month, 0xFF); !r) return r;
  if (auto r = Fits(fmt::format("{}.Day", name), t.Day, 0xFF); !r) return r;
  PutIntAsUint16(std::span<uint8_t>(p, 2), t.Year);
  p[2] = static_cast<uint8_t>(t.Month);
  p[3] = static_cast<uint8_t>(t.Day);
  return {};
}

}  // namespace

// The number is kept beside its text so that callers can match on it, as onMaybeError does.
Error Error::FromCode(uint16_t code) {
  return Error{code, std::string(proto::ErrorCodeToText(code))};
}

std::string Error::Text() const {
  return fmt::format("{}: {}", Code, Message);
}

// Both constructors fill asError, so there is an error to show whichever side failed; this one
// also sets server.
CallError::CallError(Error server) : server(server), asError(server.Text()) {}
CallError::CallError(bin::Error local) : asError(std::move(local)) {}

// A record has three 4-byte fields, then 8 bytes per aggregate asked for: min and avg give 12 + 2
// * 8 = 28. Other bits are masked out and add nothing, in step with InstantPeriodDecoder, which
// ignores them too.
size_t InstantPeriodSize(uint8_t aggregateFuncs) {
  return 12 + 8 * static_cast<size_t>(std::popcount(static_cast<unsigned>(
                      aggregateFuncs & (AggregateMin | AggregateMax | AggregateAvg))));
}

bin::Result<std::unique_ptr<Connection>> Connect(std::string_view address, Timeouts timeouts) {
  auto c = TCPConn::Dial(address, timeouts);
  if (!c) return bin::Fail(c.error());
  return std::unique_ptr<Connection>(new Connection(std::move(*c)));
}

// src is built over *conn, so conn must be initialised first, which the members' declaration order
// decides.
Connection::Connection(std::unique_ptr<TCPConn> c)
    : conn(std::move(c)), src(bufreader::New(*conn, ReplyBufSize)) {}

void Connection::Close() {
  conn->Close();
}

std::string Connection::String() const {
  return conn->String();
}

Result<void> Connection::write(std::span<const uint8_t> req) {
  bin::IoResult res = conn->Write(req);
  if (res.err) return Failed(*res.err);
  return {};
}

// Reads the reply to a request that returns no data. Callers pass src as reader, the same stream
// from which onError then takes the error code.
Result<void> Connection::mustSuccess(bufreader::BufferedReader& reader) {
  auto code = reader.ReadByte();
  if (!code) return Failed(code.error());
  switch (*code) {
    case proto::RespSuccess:
      ZOLT_TRACE("SUCCESS");
      return {};
    case proto::RespError:
      return Failed(onError());
    default:
      return Unknown(*code);
  }
}

// Call it right after reading RespError, when the next two bytes are the code. If they cannot be
// read, that local failure is returned in place of a server error.
CallError Connection::onError() {
  auto code = bin::little::ReadUint16(src);
  if (!code) return code.error().Wrap("read error code");
  return Error::FromCode(*code);
}

// Turns the server's ErrNoMetric into nullopt, so that GetMetric can report a missing metric as a
// value. A failure to read the code is no server error and is passed on.
std::optional<CallError> Connection::onMaybeError() {
  CallError err = onError();
  if (const Error* e = err.ServerError(); e != nullptr && e->Code == proto::ErrNoMetric)
    return std::nullopt;
  return err;
}

// Reads a streamed answer: chunks of a record count and that many fixed-size records, until
// RespEndOfValue. An error code may also come after some chunks; records the sink has taken by
// then are not withdrawn. batch and scratch are reused from round to round, so a sink must copy
// what it wants to keep.
template <class Rec, class Decode>
Result<WalkEnd> Connection::walkRecords(size_t recordSize, Decode decode,
                                        const RecordSink<Rec>& sink) {
  std::vector<Rec> batch;
  std::vector<uint8_t> scratch;
  for (;;) {
    auto code = src.ReadByte();
    if (!code) return Failed(code.error().Wrap("read response code"));
    ZOLT_TRACE("code {}", *code);
    switch (*code) {
      case proto::RespError:
        ZOLT_TRACE("RespError");
        return Failed(onError());
      case proto::RespEndOfValue:
        ZOLT_TRACE("RespEndOfValue");
        return WalkEnd::Complete;
      case proto::RespPartOfValue: {
        ZOLT_TRACE("RespPartOfValue");
        auto qty = bin::little::ReadUint32(src);
        if (!qty) return Failed(qty.error().Wrap("read records qty"));
        // A chunk is read a batch at a time, so that its count never sizes an allocation
        // beyond what has arrived.
        size_t remaining = *qty;
        while (remaining > 0) {
          const size_t n = std::min(remaining, RecordsPerBatch);
          // recordSize must match the record's length on the wire exactly; otherwise everything
          // after it, response codes included, would be read from the wrong place.
          scratch.resize(n * recordSize);
          if (auto r = bin::little::ReadNInto(src, scratch); !r) return Failed(r.error());
          batch.clear();
          for (size_t i = 0; i < n; ++i) batch.push_back(decode(scratch.data() + i * recordSize));
          remaining -= n;
          // A sink that stops on the very last batch closes the connection too, as RespEndOfValue
          // is still unread.
          if (!sink(std::span<const Rec>(batch))) {
            // The rest of the answer is still on its way: the connection is out of step.
            conn->Close();
            return WalkEnd::Stopped;
          }
        }
        break;
      }
      default:
        return Unknown(*code);
    }
  }
}

namespace {

// Returns a sink that appends every batch to list, which must outlive the walk.
template <class Rec>
RecordSink<Rec> Into(std::vector<Rec>& list) {
  // Returning true each time keeps the walk going, so a collected list never ends as Stopped.
  return [&list](std::span<const Rec> b) {
    list.insert(list.end(), b.begin(), b.end());
    return true;
  };
}

// list is taken by reference because the walk that fills it is the other argument: a copy could be
// made before the walk had run. On failure the records gathered so far are not returned, so the
// caller gets the whole answer or an error.
template <class Rec>
Result<std::vector<Rec>> Collected(Result<WalkEnd> walked, std::vector<Rec>& list) {
  if (!walked) return Failed(walked.error());
  // The move is needed because list is a reference, and a plain return would copy it.
  return std::move(list);
}

// The decoders read at fixed offsets without checking a length, so the record size given to
// walkRecords must cover them: here 4 + 8 = 12 bytes.
InstantMeasure DecodeInstantMeasure(const uint8_t* p) {
  return InstantMeasure{LoadUint32(p), LoadFloat64(p + 4)};
}

// One more 8-byte value than an instant measure, at 4 + 8 = 12, makes 20 bytes.
CumulativeMeasure DecodeCumulativeMeasure(const uint8_t* p) {
  return CumulativeMeasure{LoadUint32(p), LoadFloat64(p + 4), LoadFloat64(p + 12)};
}

// Three 4-byte fields and two 8-byte values, 28 bytes in all; the second value starts at 12 + 8 =
// 20.
CumulativePeriod DecodeCumulativePeriod(const uint8_t* p) {
  return CumulativePeriod{LoadUint32(p), LoadUint32(p + 4), LoadUint32(p + 8), LoadFloat64(p + 12),
                          LoadFloat64(p + 20)};
}

// Returns the decoder of instant period records with the aggregates of funcs.
auto InstantPeriodDecoder(uint8_t funcs) {
  return [funcs](const uint8_t* p) {
    InstantPeriod rec;
    rec.Period = LoadUint32(p);
    rec.Start = LoadUint32(p + 4);
    rec.End = LoadUint32(p + 8);
    // Aggregates not asked for take no bytes, so agg moves on only past those present: Max is read
    // at offset 12 when asked for alone and at 20 when min comes before it. The order of the tests
    // is the order on the wire.
    const uint8_t* agg = p + 12;
    if (funcs & AggregateMin) {
      rec.Min = LoadFloat64(agg);
      agg += 8;
    }
    if (funcs & AggregateMax) {
      rec.Max = LoadFloat64(agg);
      agg += 8;
    }
    if (funcs & AggregateAvg) rec.Avg = LoadFloat64(agg);
    return rec;
  };
}

// The type and three 4-byte fields, 1 + 3 * 4 = 13 bytes, for both kinds of measures. The order of
// since and until is not checked here.
std::array<uint8_t, 13> RangeRequest(uint8_t type, uint32_t metricID, uint32_t since,
                                     uint32_t until) {
  std::array<uint8_t, 13> arr{type};
  PutUint32(std::span(arr).subspan(1), metricID);
  PutUint32(std::span(arr).subspan(5), since);
  PutUint32(std::span(arr).subspan(9), until);
  return arr;
}

// Returns the bytes of a period request: type, metric, the two dates, then the tail bytes.
template <size_t N>
bin::Result<std::array<uint8_t, N>> PeriodsRequest(uint8_t type, uint32_t metricID,
                                                   const proto::TimeBound& since,
                                                   const proto::TimeBound& until,
                                                   int firstHourOfDay,
                                                   std::array<uint8_t, N - 13> tail) {
  // The fixed part is 1 + 4 + 4 + 4 = 13 bytes, so N is 13 plus the tail: 16 for instant periods,
  // which add an aggregate mask, and 15 for cumulative ones.
  std::array<uint8_t, N> arr{type};
  PutUint32(std::span(arr).subspan(1), metricID);
  if (auto r = PutTimeBound(arr.data() + 5, "Since", since); !r) return bin::Fail(r.error());
  if (auto r = PutTimeBound(arr.data() + 9, "Until", until); !r) return bin::Fail(r.error());
  // The hour itself is sent from tail, where the caller has already cast it to a byte. Checking
  // the original int catches 256, which that cast turned into 0.
  if (auto r = Fits("FirstHourOfDay", firstHourOfDay, 0xFF); !r) return bin::Fail(r.error());
  std::copy(tail.begin(), tail.end(), arr.begin() + 13);
  return arr;
}

}  // namespace

// Callers must name Rec, as no argument reveals it.
template <class Rec, class Decode>
Result<std::vector<Rec>> Connection::readRecords(size_t recordSize, Decode decode) {
  std::vector<Rec> list;
  return Collected(walkRecords<Rec>(recordSize, decode, Into(list)), list);
}

Result<void> Connection::AddMetric(const proto::AddMetricReq& req) {
  std::array<uint8_t, 7> arr{proto::TypeAddMetric};
  PutUint32(std::span(arr).subspan(1), req.MetricID);
  arr[5] = req.MetricType;
  arr[6] = req.FracDigits;
  ZOLT_TRACE("arr [{}]", fmt::join(arr, " "));
  if (auto r = write(arr); !r) return r;
  // Reading the reply, even one without data, leaves the stream at the start of the next answer.
  return mustSuccess(src);
}

Result<std::optional<proto::Metric>> Connection::GetMetric(uint32_t metricID) {
  if (auto r = write(MetricIDRequest(proto::TypeGetMetric, metricID)); !r) return Failed(r.error());
  auto code = src.ReadByte();
  if (!code) return Failed(code.error());
  switch (*code) {
    // The fields are read in wire order, four bytes of ID and one byte each of type and digits; a
    // failure partway returns no metric.
    case proto::RespValue: {
      auto id = bin::little::ReadUint32(src);
      if (!id) return Failed(id.error());
      auto type = src.ReadByte();
      if (!type) return Failed(type.error());
      auto digits = src.ReadByte();
      if (!digits) return Failed(digits.error());
      return proto::Metric{*id, static_cast<MetricType>(*type), *digits};
    }
    case proto::RespError:
      if (auto err = onMaybeError()) return Failed(std::move(*err));
      return std::nullopt;
    default:
      return Unknown(*code);
  }
}

// A successful call does not mean that every measure was stored: the result pairs the number
// written with an error code, and the caller has to look at both.
Result<AppendMeasuresResult> Connection::AppendMeasures(const proto::AppendMeasuresReq& req) {
  const size_t count = req.Measures.size();
  // This comes before the buffer is sized and before the count is cast to its two bytes on the
  // wire, where 65536 would become 0.
  if (count > MaxRequestItems)
    return Failed(bin::Error(fmt::format("wrong measures qty: {}", count)));
  // The header takes 1 byte of type, 4 of metric ID and 2 of count, so the first measure starts at
  // 7 and the next ones MeasureSize apart.
  std::vector<uint8_t> arr(7 + proto::MeasureSize * count);
  arr[0] = proto::TypeAppendMeasures;
  PutUint32(std::span(arr).subspan(1), req.MetricID);
  PutUint16(std::span(arr).subspan(5), static_cast<uint16_t>(count));
  uint8_t* p = arr.data() + 7;
  for (const proto::Measure& m : req.Measures) {
    PutUint32(std::span<uint8_t>(p, 4), m.Timestamp);
    PutFloat(p + 4, m.Value);
    p += proto::MeasureSize;
  }
  if (auto r = write(arr); !r) return Failed(r.error());

  auto code = src.ReadByte();
  if (!code) return Failed(code.error());
  switch (*code) {
    case proto::RespValue: {
      auto written = bin::little::ReadUint16(src);
      if (!written) return Failed(written.error());
      auto errCode = src.ReadByte();
      if (!errCode) return Failed(errCode.error());
      return AppendMeasuresResult{*written, *errCode};
    }
    case proto::RespError:
      return Failed(onError());
    default:
      return Unknown(*code);
  }
}

Result<void> Connection::DeleteMetric(uint32_t metricID) {
  if (auto r = write(MetricIDRequest(proto::TypeDeleteMetric, metricID)); !r) return r;
  return mustSuccess(src);
}

// The request carries a start time and no end.
Result<void> Connection::DeleteMeasures(uint32_t metricID, uint32_t since) {
  std::array<uint8_t, 9> arr{proto::TypeDeleteMeasures};
  PutUint32(std::span(arr).subspan(1), metricID);
  PutUint32(std::span(arr).subspan(5), since);
  if (auto r = write(arr); !r) return r;
  return mustSuccess(src);
}

// The request must have been written before walkRecords runs, which waits for the reply; a failed
// write therefore returns at once.
Result<WalkEnd> Connection::WalkAllInstantMeasures(uint32_t metricID,
                                                   const RecordSink<InstantMeasure>& sink) {
  if (auto r = write(MetricIDRequest(proto::TypeListAllInstantMeasures, metricID)); !r)
    return Failed(r.error());
  // The record type is deduced from sink, while the size and decoder must be chosen by hand to fit
  // it.
  return walkRecords(InstantMeasureSize, DecodeInstantMeasure, sink);
}

Result<WalkEnd> Connection::WalkInstantMeasures(const proto::ListInstantMeasuresReq& req,
                                                const RecordSink<InstantMeasure>& sink) {
  if (auto r =
          write(RangeRequest(proto::TypeListInstantMeasures, req.MetricID, req.Since, req.Until));
      !r)
    return Failed(r.error());
  return walkRecords(InstantMeasureSize, DecodeInstantMeasure, sink);
}

Result<WalkEnd> Connection::WalkAllCumulativeMeasures(uint32_t metricID,
                                                      const RecordSink<CumulativeMeasure>& sink) {
  if (auto r = write(MetricIDRequest(proto::TypeListAllCumulativeMeasures, metricID)); !r)
    return Failed(r.error());
  // Request type, record size and decoder change together: a cumulative record is 8 bytes longer
  // than an instant one.
  return walkRecords(CumulativeMeasureSize, DecodeCumulativeMeasure, sink);
}

Result<WalkEnd> Connection::WalkCumulativeMeasures(const proto::ListCumulativeMeasuresReq& req,
                                                   const RecordSink<CumulativeMeasure>& sink) {
  if (auto r = write(
          RangeRequest(proto::TypeListCumulativeMeasures, req.MetricID, req.Since, req.Until));
      !r)
    return Failed(r.error());
  return walkRecords(CumulativeMeasureSize, DecodeCumulativeMeasure, sink);
}

Result<WalkEnd> Connection::WalkInstantPeriods(const proto::ListInstantPeriodsReq& req,
                                               const RecordSink<InstantPeriod>& sink) {
  // The server's layout fixes this order: grouping, aggregate mask, first hour. The hour is cast
  // here and checked in PeriodsRequest before anything is sent.
  const std::array<uint8_t, 3> tail = {req.GroupBy, req.AggregateFuncs,
                                       static_cast<uint8_t>(req.FirstHourOfDay)};
  auto arr = PeriodsRequest<16>(proto::TypeListInstantPeriods, req.MetricID, req.Since, req.Until,
                                req.FirstHourOfDay, tail);
  if (!arr) return Failed(arr.error());
  if (auto r = write(*arr); !r) return Failed(r.error());
  // One mask yields both the record size and the decoder, which keeps them in agreement: for max
  // alone, records are 12 + 8 = 20 bytes and Max is read at 12.
  return walkRecords(InstantPeriodSize(req.AggregateFuncs),
                     InstantPeriodDecoder(req.AggregateFuncs), sink);
}

Result<WalkEnd> Connection::WalkCumulativePeriods(const proto::ListCumulativePeriodsReq& req,
                                                  const RecordSink<CumulativePeriod>& sink) {
  // There is no aggregate mask here, so the records have one fixed size.
  const std::array<uint8_t, 2> tail = {req.GroupBy, static_cast<uint8_t>(req.FirstHourOfDay)};
  auto arr = PeriodsRequest<15>(proto::TypeListCumulativePeriods, req.MetricID, req.Since,
                                req.Until, req.FirstHourOfDay, tail);
  if (!arr) return Failed(arr.error());
  if (auto r = write(*arr); !r) return Failed(r.error());
  return walkRecords(CumulativePeriodSize, DecodeCumulativePeriod, sink);
}

// Holds the whole answer in memory, whatever its length; the Walk form holds one batch at a time.
Result<std::vector<InstantMeasure>> Connection::ListAllInstantMeasures(uint32_t metricID) {
  std::vector<InstantMeasure> list;
  return Collected(WalkAllInstantMeasures(metricID, Into(list)), list);
}

Result<std::vector<InstantMeasure>> Connection::ListInstantMeasures(
    const proto::ListInstantMeasuresReq& req) {
  std::vector<InstantMeasure> list;
  return Collected(WalkInstantMeasures(req, Into(list)), list);
}

Result<std::vector<CumulativeMeasure>> Connection::ListAllCumulativeMeasures(uint32_t metricID) {
  std::vector<CumulativeMeasure> list;
  return Collected(WalkAllCumulativeMeasures(metricID, Into(list)), list);
}

Result<std::vector<CumulativeMeasure>> Connection::ListCumulativeMeasures(
    const proto::ListCumulativeMeasuresReq& req) {
  std::vector<CumulativeMeasure> list;
  return Collected(WalkCumulativeMeasures(req, Into(list)), list);
}

Result<std::vector<InstantPeriod>> Connection::ListInstantPeriods(
    const proto::ListInstantPeriodsReq& req) {
  std::vector<InstantPeriod> list;
  // A date or hour that does not fit its field fails inside the walk before anything is sent, and
  // Collected passes that error on.
  return Collected(WalkInstantPeriods(req, Into(list)), list);
}

Result<std::vector<CumulativePeriod>> Connection::ListCumulativePeriods(
    const proto::ListCumulativePeriodsReq& req) {
  std::vector<CumulativePeriod> list;
  return Collected(WalkCumulativePeriods(req, Into(list)), list);
}

Result<std::vector<CurrentValue>> Connection::ListCurrentValues(
    std::span<const uint32_t> metricIDs) {
  const size_t count = metricIDs.size();
  if (count > MaxRequestItems)
    return Failed(bin::Error(fmt::format("wrong metric IDs qty: {}", count)));
  std::vector<uint8_t> arr(3 + 4 * count);
  arr[0] = proto::TypeListCurrentValues;
  PutUint16(std::span(arr).subspan(1), static_cast<uint16_t>(count));
  // IDs follow the type byte and the two-byte count, so the third one starts at 3 + 4 * 2 = 11.
  for (size_t i = 0; i < count; ++i) PutUint32(std::span(arr).subspan(3 + 4 * i), metricIDs[i]);
  if (auto r = write(arr); !r) return Failed(r.error());
  return readRecords<CurrentValue>(CurrentValueSize, [](const uint8_t* p) {
    return CurrentValue{LoadUint32(p), LoadUint32(p + 4), LoadFloat64(p + 8)};
  });
}

// ---- discovery ------------------------------------------------------------------------------

Result<std::vector<MetricInfo>> Connection::ListMetrics(uint32_t startID, uint16_t limit,
                                                        uint8_t type) {
  // Fetches one page of metrics. It reads the chunks itself instead of through walkRecords,
  // because each record is checked against the one before it and the total against the page size.
  std::array<uint8_t, 8> arr{proto::TypeListMetrics};
  PutUint32(std::span(arr).subspan(1), startID);
  PutUint16(std::span(arr).subspan(5), limit);
  arr[7] = type;
  if (auto r = write(arr); !r) return Failed(r.error());
  // A limit of 0 stands for MaxListMetrics, so most is the real bound in both cases.
  const size_t most = limit == 0 ? proto::MaxListMetrics : limit;
  std::vector<MetricInfo> list;
  std::array<uint8_t, proto::MetricInfoRecordSize> rec;
  for (;;) {
    auto code = src.ReadByte();
    if (!code) return Failed(code.error().Wrap("read response code"));
    if (*code == proto::RespError) return Failed(onError());
    if (*code == proto::RespEndOfValue) return list;
    if (*code != proto::RespPartOfValue) return Unknown(*code);
    auto qty = bin::little::ReadUint32(src);
    if (!qty) return Failed(qty.error().Wrap("read records qty"));
    // list never outgrows most, so the subtraction cannot wrap. With 100 asked for and 60 in hand,
    // a chunk of 41 is refused before its records are read.
    if (*qty > most - list.size())
      return Failed(bin::Error(fmt::format("metric list: more than the {} metrics asked", most)));
    for (uint32_t i = 0; i < *qty; ++i) {
      if (auto r = bin::little::ReadNInto(src, rec); !r) return Failed(r.error());
      const uint8_t* p = rec.data();
      MetricInfo m{
          LoadUint32(p),      p[4], p[5], (p[6] & proto::MetricHasMeasures) != 0, LoadUint32(p + 7),
          LoadFloat64(p + 11)};
      // IDs must rise strictly: after metric 7 the least allowed is 8, so a repeated 7 is refused.
      // After UINT32_MAX the sum wraps to 0 and would let any ID through, hence the separate test
      // for that case.
      const uint32_t least = list.empty() ? startID : list.back().MetricID + 1;
      if (m.MetricID < least || (!list.empty() && list.back().MetricID == UINT32_MAX))
        return Failed(bin::Error(fmt::format("metric list: metric {} out of order", m.MetricID)));
      list.push_back(m);
    }
  }
}

// Walks all metrics from startID upwards, a page at a time. Each page is read to its end before
// its metrics are handed out, so the callback may use this connection itself, and stopping early
// leaves it in step. The count includes the metric at which the callback stopped.
Result<uint64_t> Connection::ForEachMetric(uint32_t startID, uint8_t type, uint16_t pageSize,
                                           const std::function<bool(const MetricInfo&)>& each) {
  const size_t page = pageSize == 0 ? proto::MaxListMetrics : pageSize;
  uint64_t count = 0;
  for (uint32_t from = startID;;) {
    auto list = ListMetrics(from, static_cast<uint16_t>(page), type);
    if (!list) return Failed(list.error());
    for (const MetricInfo& m : *list) {
      ++count;
      if (!each(m)) return count;
    }
    // A page that is not full is the last: 250 metrics in pages of 100 come as 100, 100 and 50,
    // while 200 take a third, empty page. The size test must come first, as it keeps back() from
    // an empty list. After UINT32_MAX, adding 1 would wrap to 0 and start the walk over.
    if (list->size() < page || list->back().MetricID == UINT32_MAX) return count;
    from = list->back().MetricID + 1;
  }
}

Result<ServerStatus> Connection::GetStatus() {
  const std::array<uint8_t, 1> arr{proto::TypeGetStatus};
  if (auto r = write(arr); !r) return Failed(r.error());
  auto code = src.ReadByte();
  if (!code) return Failed(code.error());
  if (*code == proto::RespError) return Failed(onError());
  if (*code != proto::RespValue) return Unknown(*code);
  auto size = bin::little::ReadUint16(src);
  if (!size) return Failed(size.error().Wrap("read status size"));
  // The announced size is checked before it sizes the buffer.
  if (*size > proto::MaxStatusSize)
    return Failed(
        bin::Error(fmt::format("status of {} bytes: more than {}", *size, proto::MaxStatusSize)));
  std::vector<uint8_t> body(*size);
  if (auto r = bin::little::ReadNInto(src, body); !r) return Failed(r.error().Wrap("read status"));
  // The body has been read in full by now, so a status that fails to unpack still leaves the
  // connection ready for the next request.
  auto status = proto::UnpackServerStatus(body);
  if (!status) return Failed(status.error());
  return *status;
}

}  // namespace zolt::client
