// The connection task, the request table that it and the event front serve requests
// through, and the operations that turn requests into work for the worker.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "database/database.h"
#include "storage/page_reader.h"
#include "timeutil/timeutil.h"
#include "transform/aggregate.h"
#include "transform/raw.h"
#include "zolt/abort.h"

namespace zolt::database {

namespace {

[[noreturn]] void wrongResultCode() {
  Abort(WrongResultCodeBug, "bug: wrong result code");
}

// The one place where the worker's result codes become the wire's error codes: returns the
// code to answer with, 0 for success. Accepted lists the answers the worker gives to the
// request at hand; any other code is a bug and stops the server.
template <uint8_t... Accepted>
uint16_t wireCode(uint8_t code) {
  if (((code != Accepted) && ...)) wrongResultCode();
  switch (code) {
    case worker::Succeed:
    case worker::NoMeasuresToDelete:  // a deletion of measures: they are gone
      return 0;
    case worker::NoMetric:
      return proto::ErrNoMetric;
    case worker::MetricDuplicate:
      return proto::ErrDuplicate;
    case worker::WrongMetricType:
      return proto::ErrWrongMetricType;
    case worker::ExpiredMeasure:
      return proto::ErrExpiredMeasure;
    case worker::NonMonotonicValue:
      return proto::ErrNonMonotonicValue;
    case worker::InvalidValue:
      return proto::ErrInvalidValue;
    default:
      wrongResultCode();
  }
}

// Pushes the request into the worker inbox and blocks until its one answer arrives.
template <class Result, class Req>
Result ask(worker::WorkerInbox& inbox, Req req) {
  inbox::ResultCh<Result> ch = req.ResultCh;
  inbox.Push(std::move(req));
  return ch->Receive();
}

// A period request's bound as the scan takes it: Unix seconds within the 32-bit range.
uint32_t toScanBound(timeutil::Instant t) {
  return static_cast<uint32_t>(std::clamp<timeutil::Instant>(t, 0, UINT32_MAX));
}

// A period request's date as the calendar helpers take it.
timeutil::Date toDate(const proto::TimeBound& b) {
  return timeutil::Date{b.Year, b.Month, b.Day};
}

// Stored pages are fed in bulk: their records go out in chunks of up to this many bytes.
constexpr size_t storedChunkSize = 64 * 1024;

}  // namespace

// The connection as a list answer writes to it, counting what reached the client.
class StreamConn final : public bin::Writer {
 public:
  explicit StreamConn(bin::Writer& dst) : dst(dst) {}
  bin::IoResult Write(std::span<const uint8_t> p) override {
    bin::IoResult r = dst.Write(p);
    if (r.n > 0) sent += r.n;
    return r;
  }
  // True once any byte of the answer has been written.
  bool Started() const { return sent > 0; }

 private:
  bin::Writer& dst;
  int64_t sent = 0;
};

void Database::handleTCPConn(std::unique_ptr<TCPConn> conn) {
  const std::string& peer = conn->Remote();
  stats.connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  stats.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  log::Line(log::Level::Info, fmt::format("client connected from {}", peer));
  bufreader::BufferedReader reader(*conn, ConnBufSize);
  int64_t requests = 0;
  for (;;) {
    bin::Result<bool> served = processRequest(*conn, reader);
    if (served && *served) {
      ++requests;
      continue;
    }
    logEnd(peer, requests, served);
    break;
  }
  conn->Close();
  stats.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
}

void Database::logEnd(const std::string& peer, int64_t requests,
                      const bin::Result<bool>& why) const {
  if (why)
    log::Line(log::Level::Info, fmt::format("client {} disconnected after {} requests: closed "
                                            "by the client",
                                            peer, requests));
  else
    logger.Print(log::Level::Error, fmt::format("client {} disconnected after {} requests: {}",
                                                peer, requests, why.error().Text()));
}

// One request kind: its message type, its name in the server log (which also wraps the errors
// of its operation), the name that wraps the errors of its reader, and the function that reads
// and answers it.
struct Database::Route {
  uint8_t type;
  const char* name;
  const char* readerName;
  bin::Result<void> (*serve)(Database&, bin::Writer&, bufreader::BufferedReader&, const Route&);
};

// One request as its connection task serves it: the connection, what the request is (for the
// log) and the refusal it was answered with.
struct Database::Exchange {
  const log::Logger& logger;
  stats::Stats& stats;
  bin::Writer& conn;
  const Route& route;
  uint32_t metricID = 0;
  bool refused = false;

  // Logs the refusal `code` (nothing for 0), with `detail` saying why when the code alone does
  // not. Called before the answer is written, so that a client that has read the answer finds
  // the line in the log.
  void Refused(uint16_t code, std::string_view detail = {}) {
    if (code == 0) [[likely]]
      return;
    refused = true;
    stats.Refusal(code);
    logger.Print(log::Level::Warn,
                 fmt::format("{} metric {} refused: {}{}{}", route.name, metricID,
                             proto::ErrorCodeToText(code), detail.empty() ? "" : ": ", detail));
  }
  // Answers the error reply `code` (0: success), logging a refusal first.
  void Reply(uint16_t code, std::string_view detail = {}) {
    Refused(code, detail);
    proto::reply(conn, code);
  }
};

template <auto Read, auto Handle>
bin::Result<void> Database::serve(Database& db, bin::Writer& conn,
                                  bufreader::BufferedReader& reader, const Route& route) {
  auto req = Read(reader);
  if (!req) [[unlikely]] {
    db.stats.Request(route.type, stats::Outcome::Failed);
    return bin::Fail(req.error().Wrap(route.readerName));
  }
  Exchange ex{.logger = db.logger, .stats = db.stats, .conn = conn, .route = route};
  if constexpr (requires { req->MetricID; }) ex.metricID = req->MetricID;
  bin::Result<void> served;
  if constexpr (std::is_invocable_v<decltype(Handle), Database&, decltype(std::move(*req))>) {
    ex.Reply(std::invoke(Handle, db, std::move(*req)));
  } else {
    served = std::invoke(Handle, db, ex, std::move(*req));
  }
  return db.account(ex, std::move(served));
}

bin::Result<void> Database::account(Exchange& ex, bin::Result<void> served) {
  if (!served) [[unlikely]] {
    stats.Request(ex.route.type, stats::Outcome::Failed);
    return bin::Fail(served.error().Wrap(fmt::format("{} metric {}", ex.route.name, ex.metricID)));
  }
  stats.Request(ex.route.type, ex.refused ? stats::Outcome::Refused : stats::Outcome::Ok);
  return {};
}

std::span<const Database::Route> Database::routes() {
  static constexpr Route routes[] = {
      {proto::TypeDeleteMeasures, "DeleteMeasures", "proto.ReadDeleteMeasuresReq",
       &serve<proto::ReadDeleteMeasuresReq, &Database::DeleteMeasures>},
      {proto::TypeListCurrentValues, "ListCurrentValues", "proto.ListCurrentValuesReq",
       &serve<proto::ReadListCurrentValuesReq, &Database::ListCurrentValues>},
      {proto::TypeListInstantMeasures, "ListInstantMeasures", "proto.ReadListInstantMeasuresReq",
       &serve<proto::ReadListInstantMeasuresReq, &Database::ListInstantMeasures>},
      {proto::TypeListInstantPeriods, "ListInstantPeriods", "proto.ReadListInstantPeriodsReq",
       &serve<proto::ReadListInstantPeriodsReq, &Database::ListInstantPeriods>},
      {proto::TypeGetMetric, "GetMetric", "proto.ReadGetMetricReq",
       &serve<proto::ReadGetMetricReq, &Database::GetMetric>},
      {proto::TypeAddMetric, "AddMetric", "proto.ReadAddMetricReq",
       &serve<proto::ReadAddMetricReq, &Database::AddMetric>},
      {proto::TypeListAllInstantMeasures, "ListAllInstantMeasures",
       "proto.ReadListAllInstantMeasuresReq",
       &serve<proto::ReadListAllInstantMeasuresReq, &Database::ListAllInstantMeasures>},
      {proto::TypeAppendMeasures, "AppendMeasures", "proto.ReadAppendMeasuresReq",
       &serve<proto::ReadAppendMeasuresReq, &Database::AppendMeasures>},
      {proto::TypeDeleteMetric, "DeleteMetric", "proto.ReadDeleteMetricReq",
       &serve<proto::ReadDeleteMetricReq, &Database::DeleteMetric>},
      {proto::TypeListCumulativeMeasures, "ListCumulativeMeasures",
       "proto.ReadListCumulativeMeasuresReq",
       &serve<proto::ReadListCumulativeMeasuresReq, &Database::ListCumulativeMeasures>},
      {proto::TypeListCumulativePeriods, "ListCumulativePeriods",
       "proto.ReadListCumulativePeriodsReq",
       &serve<proto::ReadListCumulativePeriodsReq, &Database::ListCumulativePeriods>},
      {proto::TypeListAllCumulativeMeasures, "ListAllCumulativeMeasures",
       "proto.ReadListAllCumulativeMeasuresReq",
       &serve<proto::ReadListAllCumulativeMeasuresReq, &Database::ListAllCumulativeMeasures>},
  };
  return routes;
}

void Database::nameRequests() {
  for (const Route& r : routes()) stats.requestNames[r.type] = r.name;
  for (size_t code = 1; code < stats.refusalNames.size(); ++code)
    stats.refusalNames[code] = proto::ErrorCodeToText(static_cast<uint16_t>(code));
}

const Database::Route* Database::routeOf(uint8_t type) {
  static const std::array<const Route*, 256> byType = [] {
    std::array<const Route*, 256> a{};
    for (const Route& r : routes()) a[r.type] = &r;
    return a;
  }();
  return byType[type];
}

bin::Result<bool> Database::processRequest(bin::Writer& conn, bufreader::BufferedReader& reader) {
  auto typeByte = reader.ReadByte();
  if (!typeByte) {
    if (typeByte.error().Is(bin::ErrEOF)) return false;
    if (typeByte.error().IsEOF()) return bin::Fail(typeByte.error());
    return bin::Fail(typeByte.error().Wrap("read messageType"));
  }
  if (const Route* route = routeOf(*typeByte)) [[likely]] {
    if (auto r = route->serve(*this, conn, reader, *route); !r) [[unlikely]]
      return bin::Fail(r.error());
    return true;
  }
  std::string unknown = fmt::format("unknown messageType: {}", *typeByte);
  log::Line(log::Level::Error, unknown);
  return bin::Fail(std::move(unknown));
}

// ---- metrics ------------------------------------------------------------------------------

uint16_t Database::AddMetric(const proto::AddMetricReq& req) {
  if (requestLog)
    log::Line(log::Level::Info, fmt::format("ReadAddMetricReq: {{{} {} {}}}", req.MetricID,
                                            req.MetricType, req.FracDigits));
  if (req.MetricID == 0) return proto::ErrEmptyMetricID;
  if (req.FracDigits > MaxFracDigits) return proto::ErrWrongFracDigits;
  if (!IsValidMetricType(req.MetricType)) return proto::ErrWrongMetricType;

  if (requestLog) log::Line(log::Level::Info, "add job");
  worker::AddMetricReq wreq{req.MetricID, static_cast<MetricType>(req.MetricType), req.FracDigits,
                            inbox::NewResultCh<uint8_t>()};
  inbox::ResultCh<uint8_t> ch = wreq.ResultCh;
  workerInbox->Push(std::move(wreq));
  if (requestLog) log::Line(log::Level::Info, "job added");
  const uint16_t code = wireCode<worker::Succeed, worker::MetricDuplicate>(ch->Receive());
  if (code == 0 && requestLog) log::Line(log::Level::Info, "OK");
  return code;
}

bin::Result<void> Database::GetMetric(Exchange& ex, const proto::GetMetricReq& req) {
  const worker::GetMetricResult res = ask<worker::GetMetricResult>(
      *workerInbox,
      worker::GetMetricReq{req.MetricID, inbox::NewResultCh<worker::GetMetricResult>()});
  if (res.ResultCode == worker::Succeed)
    return proto::WriteMetricValue(ex.conn, req.MetricID, res.MetricType, res.FracDigits);
  ex.Reply(wireCode<worker::NoMetric>(res.ResultCode));
  return {};
}

uint16_t Database::DeleteMetric(const proto::DeleteMetricReq& req) {
  const worker::DeleteMetricResult res = ask<worker::DeleteMetricResult>(
      *workerInbox,
      worker::DeleteMetricReq{req.MetricID, inbox::NewResultCh<worker::DeleteMetricResult>()});
  return wireCode<worker::Succeed, worker::NoMetric>(res.ResultCode);
}

uint16_t Database::DeleteMeasures(const proto::DeleteMeasuresReq& req) {
  const worker::DeleteMeasuresResult res = ask<worker::DeleteMeasuresResult>(
      *workerInbox, worker::DeleteMeasuresReq{req.MetricID, req.Since,
                                              inbox::NewResultCh<worker::DeleteMeasuresResult>()});
  return wireCode<worker::NoMeasuresToDelete, worker::NoMetric>(res.ResultCode);
}

bin::Result<void> Database::AppendMeasures(Exchange& ex, proto::AppendMeasuresReq&& req) {
  const worker::MeasuresAppendResult res = ask<worker::MeasuresAppendResult>(
      *workerInbox, worker::AppendMeasuresReq{req.MetricID, std::move(req.Measures),
                                              inbox::NewResultCh<worker::MeasuresAppendResult>()});
  return answerAppend(ex, res);
}

bin::Result<void> Database::startAppend(const Route& route, bufreader::BufferedReader& reader,
                                        inbox::Waker* waker, std::vector<worker::WorkerItem>& batch,
                                        PendingAppend& pending) {
  auto req = proto::ReadAppendMeasuresReq(reader);
  if (!req) [[unlikely]] {
    stats.Request(route.type, stats::Outcome::Failed);
    return bin::Fail(req.error().Wrap(route.readerName));
  }
  pending.route = &route;
  pending.metricID = req->MetricID;
  pending.ch = inbox::NewResultCh<worker::MeasuresAppendResult>(waker);
  batch.emplace_back(
      worker::AppendMeasuresReq{req->MetricID, std::move(req->Measures), pending.ch});
  return {};
}

bin::Result<void> Database::finishAppend(PendingAppend& pending, bin::Writer& out) {
  Exchange ex{.logger = logger,
              .stats = stats,
              .conn = out,
              .route = *pending.route,
              .metricID = pending.metricID};
  std::optional<worker::MeasuresAppendResult> res = pending.ch->TryReceive();
  if (!res) Abort(WrongResultCodeBug, "bug: an append woke its front without a result");
  return account(ex, answerAppend(ex, *res));
}

bin::Result<void> Database::answerAppend(Exchange& ex, const worker::MeasuresAppendResult& res) {
  const uint16_t code = wireCode<worker::Succeed, worker::ExpiredMeasure, worker::NonMonotonicValue,
                                 worker::InvalidValue, worker::NoMetric>(res.ResultCode);
  // An unknown metric refuses the whole request; the value reply carries the other refusals
  // beside the count of measures taken before them.
  if (code == proto::ErrNoMetric) {
    ex.Reply(code);
    return {};
  }
  ex.Refused(code);
  stats.measuresAppended.fetch_add(static_cast<uint64_t>(res.WrittenCount),
                                   std::memory_order_relaxed);
  return proto::WriteAppendMeasuresValue(ex.conn, static_cast<uint16_t>(res.WrittenCount),
                                         static_cast<uint8_t>(code));
}

// ---- lists --------------------------------------------------------------------------------

bin::Result<void> Database::ListAllInstantMeasures(Exchange& ex,
                                                   const proto::ListAllInstantMetricMeasuresReq&) {
  StreamConn stream(ex.conn);
  auto writer = transform::NewInstantMeasureWriter(stream, 0);
  writer->SetSendSize(storedChunkSize);
  return fullScan(ex, Instant, stream, *writer);
}

bin::Result<void> Database::ListAllCumulativeMeasures(Exchange& ex,
                                                      const proto::ListAllCumulativeMeasuresReq&) {
  StreamConn stream(ex.conn);
  auto writer = transform::NewCumulativeMeasureWriter(stream, 0);
  writer->SetSendSize(storedChunkSize);
  return fullScan(ex, Cumulative, stream, *writer);
}

bin::Result<void> Database::ListInstantMeasures(Exchange& ex,
                                                const proto::ListInstantMeasuresReq& req) {
  if (req.Until < req.Since) {
    ex.Reply(proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(ex.conn);
  auto writer = transform::NewInstantMeasureWriter(stream, req.Since);
  writer->SetSendSize(storedChunkSize);
  if (req.Until == req.Since) {
    // An empty range: Until - 1 would wrap below Since.
    (void)writer->Close();
    return {};
  }
  return rangeScan(ex, Instant, req.Since, req.Until - 1, false, stream, *writer);
}

bin::Result<void> Database::ListCumulativeMeasures(Exchange& ex,
                                                   const proto::ListCumulativeMeasuresReq& req) {
  if (req.Until < req.Since) {
    ex.Reply(proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(ex.conn);
  auto writer = transform::NewCumulativeMeasureWriter(stream, req.Since);
  writer->SetSendSize(storedChunkSize);
  if (req.Until == req.Since) {
    (void)writer->Close();
    return {};
  }
  // The newest measure before the range gives the oldest listed one its real total.
  return rangeScan(ex, Cumulative, req.Since, req.Until - 1, true, stream, *writer);
}

bin::Result<void> Database::ListInstantPeriods(Exchange& ex,
                                               const proto::ListInstantPeriodsReq& req) {
  const timeutil::TimeRange bounds = timeutil::timeBoundsOfAggregation(
      toDate(req.Since), toDate(req.Until), req.GroupBy, req.FirstHourOfDay);
  if (bounds.Since > bounds.Until) {
    ex.Reply(proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(ex.conn);
  auto writer = transform::NewInstantPeriodsWriter(transform::InstantPeriodsWriterOptions{
      &stream, req.GroupBy, req.AggregateFuncs, req.FirstHourOfDay});
  if (!writer) {
    ex.Reply(proto::ErrUnexpected);
    return {};
  }
  (*writer)->SetSendSize(storedChunkSize);
  return rangeScan(ex, Instant, toScanBound(bounds.Since), toScanBound(bounds.Until), false, stream,
                   **writer);
}

bin::Result<void> Database::ListCumulativePeriods(Exchange& ex,
                                                  const proto::ListCumulativePeriodsReq& req) {
  const timeutil::TimeRange bounds = timeutil::timeBoundsOfAggregation(
      toDate(req.Since), toDate(req.Until), req.GroupBy, req.FirstHourOfDay);
  if (bounds.Since > bounds.Until) {
    ex.Reply(proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(ex.conn);
  auto writer = transform::NewCumulativePeriodsWriter(
      transform::CumulativePeriodsWriterOptions{&stream, req.GroupBy, req.FirstHourOfDay});
  if (!writer) {
    ex.Reply(proto::ErrUnexpected);
    return {};
  }
  (*writer)->SetSendSize(storedChunkSize);
  return rangeScan(ex, Cumulative, toScanBound(bounds.Since), toScanBound(bounds.Until), false,
                   stream, **writer);
}

bin::Result<void> Database::ListCurrentValues(Exchange& ex,
                                              const proto::ListCurrentValuesReq& req) {
  auto writer = transform::NewCurrentValueWriter(ex.conn);
  ask<worker::ListCurrentValuesDone>(
      *workerInbox,
      worker::ListCurrentValuesReq{req.MetricIDs, writer.get(),
                                   inbox::NewResultCh<worker::ListCurrentValuesDone>()});
  (void)writer->Close();
  return {};
}

bin::Result<void> Database::rangeScan(Exchange& ex, zolt::MetricType metricType, uint32_t since,
                                      uint32_t until, bool reference, StreamConn& conn,
                                      atree::PeriodsWriter& writer) {
  const uint32_t metricID = ex.metricID;
  worker::RangeScanReq wreq{metricID,   since,   until,
                            metricType, &writer, inbox::NewResultCh<worker::RangeScanResult>()};
  wreq.FeedReference = reference;
  const worker::RangeScanResult res = ask<worker::RangeScanResult>(*workerInbox, std::move(wreq));
  switch (res.ResultCode) {
    case worker::QueryDone:
      (void)writer.Close();
      return {};
    case worker::UntilFound:
    case worker::UntilNotFound: {
      storage::ScanRange r;
      r.Since = since;
      r.Until = until;
      r.Reference = reference;
      r.MetricType = metricType;
      r.FracDigits = res.FracDigits;
      if (res.ResultCode == worker::UntilFound) {
        // Memory holds measures down into the range: it continues on the newest stored page.
        r.StartPageNo = res.LastPageNo;
        return continueScan(ex, res.Scan, r, conn, writer);
      }
      auto hit = pages->FindDataPage(res.IndexLevelTails, until);
      if (!hit) return continueScan(ex, res.Scan, bin::Fail(hit.error()), conn, writer);
      r.StartPageNo = hit->PageNo;
      r.StartSince = hit->Since;
      return continueScan(ex, res.Scan, r, conn, writer);
    }
    default:
      ex.Reply(wireCode<worker::NoMetric, worker::WrongMetricType>(res.ResultCode));
      return {};
  }
}

bin::Result<void> Database::fullScan(Exchange& ex, zolt::MetricType metricType, StreamConn& conn,
                                     atree::PeriodsWriter& writer) {
  const uint32_t metricID = ex.metricID;
  const worker::FullScanResult res = ask<worker::FullScanResult>(
      *workerInbox, worker::FullScanReq{metricID, metricType, &writer,
                                        inbox::NewResultCh<worker::FullScanResult>()});
  switch (res.ResultCode) {
    case worker::QueryDone:
      if (requestLog) log::Line(log::Level::Info, "query done");
      (void)writer.Close();
      return {};
    case worker::UntilFound: {
      storage::ScanRange r;
      r.StartPageNo = res.LastPageNo;
      r.MetricType = metricType;
      r.FracDigits = res.FracDigits;
      return continueScan(ex, res.Scan, r, conn, writer);
    }
    default:
      ex.Reply(wireCode<worker::NoMetric, worker::WrongMetricType>(res.ResultCode));
      return {};
  }
}

bin::Result<void> Database::continueScan(Exchange& ex, uint64_t scan,
                                         bin::Result<storage::ScanRange> r, StreamConn& conn,
                                         atree::PeriodsWriter& writer) {
  const uint32_t metricID = ex.metricID;
  storage::ScanResult scanned;
  if (!r)
    scanned = std::unexpected(storage::ScanFailure{r.error()});
  else if (r->StartPageNo != 0)
    scanned = pages->Scan(*r, writer);
  workerInbox->Push(worker::ScanDone{metricID, scan});

  if (scanned || scanned.error().ByWriter) {
    // A failed connection is met again by the next read on it.
    (void)writer.Close();
    return {};
  }
  const std::string text =
      fmt::format("read stored pages of metric {}: {}", metricID, scanned.error().Error.Text());
  if (!conn.Started()) {
    // What the writer holds is dropped: the error reply takes the place of the stream.
    ex.Reply(proto::ErrUnexpected, text);
    return {};
  }
  return bin::Fail(text);
}

}  // namespace zolt::database
