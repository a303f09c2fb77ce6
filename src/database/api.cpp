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
#include "version/version.h"
#include "zolt/abort.h"

namespace zolt::database {

namespace {

// Being noreturn, it lets wireCode end its default branch without a value.
[[noreturn]] void wrongResultCode() {
  Abort(WrongResultCodeBug, "bug: wrong result code");
}

// The one place where the worker's result codes become the wire's error codes: returns the
// code to answer with, 0 for success. Accepted lists the answers the worker gives to the
// request at hand; any other code is a bug and stops the server.
template <uint8_t... Accepted>
uint16_t wireCode(uint8_t code) {
  // The fold is true when code differs from each accepted value. With Succeed and MetricDuplicate
  // accepted, NoMetric stops the server here although the switch below could translate it.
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
    // Reached when a caller accepts a code that has no wire counterpart, such as QueryDone.
    default:
      wrongResultCode();
  }
}

// Pushes the request into the worker inbox and blocks until its one answer arrives.
template <class Result, class Req>
Result ask(worker::WorkerInbox& inbox, Req req) {
  // The channel is copied out first because the request, with its own copy, is moved into the
  // inbox on the next line.
  inbox::ResultCh<Result> ch = req.ResultCh;
  inbox.Push(std::move(req));
  return ch->Receive();
}

// A period request's bound as the scan takes it: Unix seconds within the 32-bit range.
uint32_t toScanBound(timeutil::Instant t) {
  // Without the clamp the cast would wrap: 5000000000 would become 705032704 instead of the
  // largest bound, 4294967295.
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
  // Keeps a reference, so dst must outlive this object.
  explicit StreamConn(bin::Writer& dst) : dst(dst) {}
  bin::IoResult Write(std::span<const uint8_t> p) override {
    bin::IoResult r = dst.Write(p);
    // Bytes are counted even when the write ended in an error: a partly written answer has started
    // too, and an error reply can no longer take its place.
    if (r.n > 0) sent += r.n;
    return r;
  }
  // True once any byte of the answer has been written.
  bool Started() const { return sent > 0; }

 private:
  bin::Writer& dst;
  int64_t sent = 0;
};

// Serves one connection to its end, one request at a time: the next message type is read after the
// previous request was answered. The loop has one exit, so the count of open connections raised
// here is lowered exactly once, after Close.
void Database::handleTCPConn(std::unique_ptr<TCPConn> conn) {
  const std::string& peer = conn->Remote();
  stats.connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  stats.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  log::Line(log::Level::Info, fmt::format("client connected from {}", peer));
  // One reader serves the whole connection, since bytes it has buffered beyond one request are the
  // start of the next.
  bufreader::BufferedReader reader(*conn, ConnBufSize);
  int64_t requests = 0;
  for (;;) {
    bin::Result<bool> served = processRequest(*conn, reader);
    // True goes on to the next request. False, a close between requests, and an error both end the
    // loop, and logEnd tells them apart.
    if (served && *served) {
      ++requests;
      continue;
    }
    logEnd(peer, requests, served, conn->PeerGone());
    break;
  }
  conn->Close();
  stats.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
}

// A value in why means that the client closed between two requests; an error is the reason the
// connection ended. The level of an error line depends on peerGone, which the caller reads before
// it closes the connection itself.
void Database::logEnd(const std::string& peer, int64_t requests, const bin::Result<bool>& why,
                      bool peerGone) const {
  if (why)
    log::Line(log::Level::Info, fmt::format("client {} disconnected after {} requests: closed "
                                            "by the client",
                                            peer, requests));
  else
    // A client that resets its connection, as one that has read enough of a list does, has
    // gone away: no fault of the server.
    logger.Print(peerGone ? log::Level::Info : log::Level::Error,
                 fmt::format("client {} disconnected after {} requests: {}", peer, requests,
                             why.error().Text()));
}

// One request kind: its message type, its name in the server log (which also wraps the errors
// of its operation), the name that wraps the errors of its reader, and the function that reads
// and answers it.
struct Database::Route {
  uint8_t type;
  const char* name;
  const char* readerName;
  // A plain function pointer, so that the table can be constexpr. The row is passed back to the
  // function, which takes the names for errors and logs from it.
  bin::Result<void> (*serve)(Database&, bin::Writer&, bufreader::BufferedReader&, const Route&);
};

// One request as its connection task serves it: the connection, what the request is (for the
// log) and the refusal it was answered with.
struct Database::Exchange {
  // The members are references, so an Exchange must not outlive the request it was made for.
  const log::Logger& logger;
  stats::Stats& stats;
  bin::Writer& conn;
  const Route& route;
  // Stays 0 for requests that carry no single metric ID; the log then shows metric 0, an ID that
  // AddMetric refuses.
  uint32_t metricID = 0;
  // Set by Refused and read by account, which counts the request as refused instead of ok.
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

// Serves one request kind: Read takes the request from the connection and Handle carries it out. A
// Handle called with the request alone returns a wire code that is sent as the reply; one that
// also takes the Exchange writes its own answer. Each path counts the request once, by outcome.
template <auto Read, auto Handle>
bin::Result<void> Database::serve(Database& db, bin::Writer& conn,
                                  bufreader::BufferedReader& reader, const Route& route) {
  auto req = Read(reader);
  if (!req) [[unlikely]] {
    // A request that cannot be read gets no reply: the error goes up through processRequest and
    // ends the connection.
    db.stats.Request(route.type, stats::Outcome::Failed);
    return bin::Fail(req.error().Wrap(route.readerName));
  }
  Exchange ex{.logger = db.logger, .stats = db.stats, .conn = conn, .route = route};
  // Compiled only for request types that have a MetricID; the others keep 0.
  if constexpr (requires { req->MetricID; }) ex.metricID = req->MetricID;
  // A follower's worker holds the state it started with while the shipped log rewrites the
  // files under it, so it answers nothing but its status.
  if (db.follower && route.type != proto::TypeGetStatus) [[unlikely]] {
    // The request has already been read from the connection, so after this refusal the connection
    // goes on with the next one.
    ex.Reply(proto::ErrNotPrimary);
    db.stats.Request(route.type, stats::Outcome::Refused);
    return {};
  }
  bin::Result<void> served;
  // The signature of Handle picks the branch at compile time, so changing a handler's parameters
  // also changes who writes its answer.
  if constexpr (std::is_invocable_v<decltype(Handle), Database&, decltype(std::move(*req))>) {
    ex.Reply(std::invoke(Handle, db, std::move(*req)));
  } else {
    served = std::invoke(Handle, db, ex, std::move(*req));
  }
  return db.account(ex, std::move(served));
}

// Ends a request that serve or finishAppend has carried out. A failure takes precedence over a
// refusal in the count and is returned, which ends the connection; a refusal has been answered and
// returns success, so the connection stays open. The error is wrapped with a text such as
// "GetMetric metric 7".
bin::Result<void> Database::account(Exchange& ex, bin::Result<void> served) {
  if (!served) [[unlikely]] {
    stats.Request(ex.route.type, stats::Outcome::Failed);
    return bin::Fail(served.error().Wrap(fmt::format("{} metric {}", ex.route.name, ex.metricID)));
  }
  stats.Request(ex.route.type, ex.refused ? stats::Outcome::Refused : stats::Outcome::Ok);
  return {};
}

// The table has static storage, so the returned span and pointers to its rows stay valid; routeOf
// and PendingAppend keep such pointers. The order of the rows does not matter, because lookups go
// by type.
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
      {proto::TypeListMetrics, "ListMetrics", "proto.ReadListMetricsReq",
       &serve<proto::ReadListMetricsReq, &Database::ListMetricPage>},
      {proto::TypeGetStatus, "GetStatus", "proto.ReadGetStatusReq",
       &serve<proto::ReadGetStatusReq, &Database::GetStatus>},
  };
  return routes;
}

void Database::nameRequests() {
  for (const Route& r : routes()) stats.requestNames[r.type] = r.name;
  // Starts at 1 because code 0 means success and is never counted as a refusal.
  for (size_t code = 1; code < stats.refusalNames.size(); ++code)
    stats.refusalNames[code] = proto::ErrorCodeToText(static_cast<uint16_t>(code));
}

const Database::Route* Database::routeOf(uint8_t type) {
  // Built once by the first caller; the language makes the other threads wait for it. With 256
  // slots any byte is a valid index, and a type without a row finds nullptr.
  static const std::array<const Route*, 256> byType = [] {
    std::array<const Route*, 256> a{};
    for (const Route& r : routes()) a[r.type] = &r;
    return a;
  }();
  return byType[type];
}

// Returns true after a served request, refused ones included, false when the client closed before
// a new request, and an error when the connection cannot go on.
bin::Result<bool> Database::processRequest(bin::Writer& conn, bufreader::BufferedReader& reader) {
  auto typeByte = reader.ReadByte();
  if (!typeByte) {
    // An end of stream at the type byte falls between two requests, so it is a normal close and
    // not an error.
    if (typeByte.error().Is(bin::ErrEOF)) return false;
    if (typeByte.error().IsEOF()) return bin::Fail(typeByte.error());
    return bin::Fail(typeByte.error().Wrap("read messageType"));
  }
  if (const Route* route = routeOf(*typeByte)) [[likely]] {
    if (auto r = route->serve(*this, conn, reader, *route); !r) [[unlikely]]
      return bin::Fail(r.error());
    return true;
  }
  // Without a reader for this type there is no telling where its request ends and the next begins,
  // so the connection has to end.
  std::string unknown = fmt::format("unknown messageType: {}", *typeByte);
  log::Line(log::Level::Error, unknown);
  return bin::Fail(std::move(unknown));
}

// ---- metrics ------------------------------------------------------------------------------

uint16_t Database::AddMetric(const proto::AddMetricReq& req) {
  // The checks run in a fixed order and the first that fails gives the answer: metric ID 0 with a
  // wrong type is answered ErrEmptyMetricID. Nothing reaches the worker until all of them pass.
  if (requestLog)
    log::Line(log::Level::Info, fmt::format("ReadAddMetricReq: {{{} {} {}}}", req.MetricID,
                                            req.MetricType, req.FracDigits));
  if (req.MetricID == 0) return proto::ErrEmptyMetricID;
  if (const uint16_t refused = changeRefused()) return refused;
  if (req.FracDigits > MaxFracDigits) return proto::ErrWrongFracDigits;
  // Checked before the cast to MetricType below, so the worker is given known types only.
  if (!IsValidMetricType(req.MetricType)) return proto::ErrWrongMetricType;

  if (requestLog) log::Line(log::Level::Info, "add job");
  worker::AddMetricReq wreq{req.MetricID, static_cast<MetricType>(req.MetricType), req.FracDigits,
                            inbox::NewResultCh<uint8_t>()};
  // The same steps as ask, written out so that the log line can come between the push and the
  // wait.
  inbox::ResultCh<uint8_t> ch = wreq.ResultCh;
  workerInbox->Push(std::move(wreq));
  if (requestLog) log::Line(log::Level::Info, "job added");
  const uint16_t code = wireCode<worker::Succeed, worker::MetricDuplicate>(ch->Receive());
  if (code == 0 && requestLog) log::Line(log::Level::Info, "OK");
  return code;
}

// Returns the metric's description or the wire code of the refusal. Success is handled before
// wireCode, which then accepts NoMetric alone, so the error is never 0.
std::expected<httpapi::MetricDesc, uint16_t> Database::describeMetric(uint32_t id) {
  const worker::GetMetricResult res = ask<worker::GetMetricResult>(
      *workerInbox, worker::GetMetricReq{id, inbox::NewResultCh<worker::GetMetricResult>()});
  if (res.ResultCode != worker::Succeed)
    return std::unexpected(wireCode<worker::NoMetric>(res.ResultCode));
  return httpapi::MetricDesc{id, res.MetricType, res.FracDigits};
}

bin::Result<void> Database::GetMetric(Exchange& ex, const proto::GetMetricReq& req) {
  const auto m = describeMetric(req.MetricID);
  // A known metric is answered with a value message; the error reply below is for refusals.
  if (m) return proto::WriteMetricValue(ex.conn, req.MetricID, m->Type, m->FracDigits);
  ex.Reply(m.error());
  return {};
}

// Blocks until the worker has answered, so a success reply means that the worker has handled the
// deletion.
uint16_t Database::DeleteMetric(const proto::DeleteMetricReq& req) {
  if (const uint16_t refused = changeRefused()) return refused;
  const worker::DeleteMetricResult res = ask<worker::DeleteMetricResult>(
      *workerInbox,
      worker::DeleteMetricReq{req.MetricID, inbox::NewResultCh<worker::DeleteMetricResult>()});
  return wireCode<worker::Succeed, worker::NoMetric>(res.ResultCode);
}

uint16_t Database::DeleteMeasures(const proto::DeleteMeasuresReq& req) {
  if (const uint16_t refused = changeRefused()) return refused;
  const worker::DeleteMeasuresResult res = ask<worker::DeleteMeasuresResult>(
      *workerInbox, worker::DeleteMeasuresReq{req.MetricID, req.Since,
                                              inbox::NewResultCh<worker::DeleteMeasuresResult>()});
  // NoMeasuresToDelete is the worker's success here and becomes 0. Succeed is not in the list, so
  // that answer would stop the server.
  return wireCode<worker::NoMeasuresToDelete, worker::NoMetric>(res.ResultCode);
}

// Translates the worker's answer to an append and counts the measures taken, for both the blocking
// path and finishAppend. A refusal can follow some accepted measures: WrittenCount 3 with
// NonMonotonicValue adds 3 to the counter and returns ErrNonMonotonicValue with 3.
httpapi::AppendOutcome Database::appendOutcome(const worker::MeasuresAppendResult& res) {
  const uint16_t code = wireCode<worker::Succeed, worker::ExpiredMeasure, worker::NonMonotonicValue,
                                 worker::InvalidValue, worker::NoMetric>(res.ResultCode);
  // For an unknown metric the count is reported as 0 and the counter is left alone.
  if (code == proto::ErrNoMetric) return {code, 0};
  stats.measuresAppended.fetch_add(static_cast<uint64_t>(res.WrittenCount),
                                   std::memory_order_relaxed);
  return {code, res.WrittenCount};
}

// The blocking form of an append: the calling task waits in ask until the worker has answered. A
// refused change returns before the measures are queued.
httpapi::AppendOutcome Database::appendMeasures(uint32_t id, std::vector<proto::Measure> measures) {
  if (const uint16_t refused = changeRefused()) return {refused, 0};
  return appendOutcome(ask<worker::MeasuresAppendResult>(
      *workerInbox, worker::AppendMeasuresReq{id, std::move(measures),
                                              inbox::NewResultCh<worker::MeasuresAppendResult>()}));
}

// The first half of an append that does not block: it reads the request, adds the job to batch and
// notes in pending what finishAppend needs. The caller has to get the batch to the worker and keep
// pending until the result has come.
bin::Result<void> Database::startAppend(const Route& route, bufreader::BufferedReader& reader,
                                        inbox::Waker* waker, std::vector<worker::WorkerItem>& batch,
                                        PendingAppend& pending) {
  auto req = proto::ReadAppendMeasuresReq(reader);
  if (!req) [[unlikely]] {
    stats.Request(route.type, stats::Outcome::Failed);
    return bin::Fail(req.error().Wrap(route.readerName));
  }
  // Keeps the address of the row, so route must outlive pending; the rows of routes() do.
  pending.route = &route;
  pending.metricID = req->MetricID;
  // The waker goes with the channel so that the waiting front is woken when the result arrives.
  // The job below and pending share this channel.
  pending.ch = inbox::NewResultCh<worker::MeasuresAppendResult>(waker);
  batch.emplace_back(
      worker::AppendMeasuresReq{req->MetricID, std::move(req->Measures), pending.ch});
  return {};
}

// The second half of startAppend, to be called once the result has arrived. It rebuilds the
// Exchange from pending, then answers and counts the request with the same functions as the
// blocking path.
bin::Result<void> Database::finishAppend(PendingAppend& pending, bin::Writer& out) {
  Exchange ex{.logger = logger,
              .stats = stats,
              .conn = out,
              .route = *pending.route,
              .metricID = pending.metricID};
  // Does not wait: an empty channel here means a wake-up without a result, which is treated as a
  // bug.
  std::optional<worker::MeasuresAppendResult> res = pending.ch->TryReceive();
  if (!res) Abort(WrongResultCodeBug, "bug: an append woke its front without a result");
  return account(ex, answerAppend(ex, appendOutcome(*res)));
}

bin::Result<void> Database::answerAppend(Exchange& ex, const httpapi::AppendOutcome& res) {
  // An unknown metric refuses the whole request; the value reply carries the other refusals
  // beside the count of measures taken before them.
  if (res.Code == proto::ErrNoMetric || res.Code == proto::ErrNotPrimary ||
      res.Code == proto::ErrNotReplicated) {
    ex.Reply(res.Code);
    return {};
  }
  // Logs and counts the refusal without writing a reply, because the value message below carries
  // the code. Code 0 does nothing here.
  ex.Refused(res.Code);
  return proto::WriteAppendMeasuresValue(ex.conn, static_cast<uint16_t>(res.Written),
                                         static_cast<uint8_t>(res.Code));
}

// Takes the request as an rvalue so that its measures are moved to the worker instead of copied.
bin::Result<void> Database::AppendMeasures(Exchange& ex, proto::AppendMeasuresReq&& req) {
  return answerAppend(ex, appendMeasures(req.MetricID, std::move(req.Measures)));
}

// ---- lists --------------------------------------------------------------------------------

namespace {

// Builds the measures writer of a metric type over dst, sending stored pages in bulk.
std::unique_ptr<atree::PeriodsWriter> measuresWriter(zolt::MetricType type, bin::Writer& dst,
                                                     uint32_t since) {
  // Each branch sets the send size on the concrete writer before returning it as a PeriodsWriter.
  if (type == Cumulative) {
    auto w = transform::NewCumulativeMeasureWriter(dst, since);
    w->SetSendSize(storedChunkSize);
    return w;
  }
  auto w = transform::NewInstantMeasureWriter(dst, since);
  w->SetSendSize(storedChunkSize);
  return w;
}

}  // namespace

// Turns the outcome of a list into the end of the request. A code means that nothing was sent yet,
// so an error reply still fits. A failure text means that the answer broke off midway: the error
// ends the connection, which is how the client learns that the list is incomplete. With neither,
// the list is done.
bin::Result<void> Database::answerList(Exchange& ex, const httpapi::ListOutcome& o) {
  if (o.Code != 0) {
    ex.Reply(o.Code, o.Detail);
    return {};
  }
  if (!o.Failure.empty()) return bin::Fail(o.Failure);
  return {};
}

httpapi::ListOutcome Database::listMeasures(uint32_t id, zolt::MetricType type,
                                            const httpapi::MeasuresQuery& q, bin::Writer& dst) {
  if (!q.All && q.Until < q.Since) return httpapi::ListOutcome::Refused(proto::ErrInvalidRange);
  StreamConn stream(dst);
  // The writer sends through stream, so stream is declared first and destroyed last.
  auto writer = measuresWriter(type, stream, q.All ? 0 : q.Since);
  if (q.All) return fullScan(id, type, stream, *writer);
  // Until is exclusive here while rangeScan takes an inclusive bound: Since 10 and Until 20 scan
  // 10 to 19.
  if (q.Until == q.Since) {
    // An empty range: Until - 1 would wrap below Since.
    (void)writer->Close();
    return {};
  }
  // The newest measure before the range gives the oldest listed cumulative one its real total.
  return rangeScan(id, type, q.Since, q.Until - 1, type == Cumulative, stream, *writer);
}

httpapi::ListOutcome Database::listPeriods(uint32_t id, zolt::MetricType type,
                                           const httpapi::PeriodsQuery& q, bin::Writer& dst) {
  // The dates become inclusive bounds in seconds, passed on without the - 1 of listMeasures; equal
  // bounds are therefore a valid range of one second.
  const timeutil::TimeRange bounds = timeutil::timeBoundsOfAggregation(
      toDate(q.Since), toDate(q.Until), q.GroupBy, q.FirstHourOfDay);
  if (bounds.Since > bounds.Until) return httpapi::ListOutcome::Refused(proto::ErrInvalidRange);
  StreamConn stream(dst);
  std::unique_ptr<atree::PeriodsWriter> writer;
  // The writer is made before the worker is asked, so when the options are turned down nothing has
  // been sent and a plain refusal is possible.
  if (type == Cumulative) {
    auto w = transform::NewCumulativePeriodsWriter(
        transform::CumulativePeriodsWriterOptions{&stream, q.GroupBy, q.FirstHourOfDay});
    if (!w) return httpapi::ListOutcome::Refused(proto::ErrUnexpected);
    (*w)->SetSendSize(storedChunkSize);
    writer = std::move(*w);
  } else {
    auto w = transform::NewInstantPeriodsWriter(transform::InstantPeriodsWriterOptions{
        &stream, q.GroupBy, q.AggregateFuncs, q.FirstHourOfDay});
    if (!w) return httpapi::ListOutcome::Refused(proto::ErrUnexpected);
    (*w)->SetSendSize(storedChunkSize);
    writer = std::move(*w);
  }
  // Periods are scanned without the reference measure that cumulative measure lists ask for.
  return rangeScan(id, type, toScanBound(bounds.Since), toScanBound(bounds.Until), false, stream,
                   *writer);
}

void Database::listCurrentValues(std::vector<uint32_t> ids, bin::Writer& dst) {
  auto writer = transform::NewCurrentValueWriter(dst);
  // The worker fills the writer through a raw pointer. That holds because ask returns only after
  // the worker's answer, while writer is still alive; closing it comes after that.
  ask<worker::ListCurrentValuesDone>(
      *workerInbox,
      worker::ListCurrentValuesReq{std::move(ids), writer.get(),
                                   inbox::NewResultCh<worker::ListCurrentValuesDone>()});
  (void)writer->Close();
}

bin::Result<void> Database::ListAllInstantMeasures(
    Exchange& ex, const proto::ListAllInstantMetricMeasuresReq& req) {
  return answerList(ex, listMeasures(req.MetricID, Instant, {}, ex.conn));
}

bin::Result<void> Database::ListAllCumulativeMeasures(
    Exchange& ex, const proto::ListAllCumulativeMeasuresReq& req) {
  return answerList(ex, listMeasures(req.MetricID, Cumulative, {}, ex.conn));
}

bin::Result<void> Database::ListInstantMeasures(Exchange& ex,
                                                const proto::ListInstantMeasuresReq& req) {
  return answerList(ex,
                    listMeasures(req.MetricID, Instant,
                                 {.All = false, .Since = req.Since, .Until = req.Until}, ex.conn));
}

bin::Result<void> Database::ListCumulativeMeasures(Exchange& ex,
                                                   const proto::ListCumulativeMeasuresReq& req) {
  return answerList(ex,
                    listMeasures(req.MetricID, Cumulative,
                                 {.All = false, .Since = req.Since, .Until = req.Until}, ex.conn));
}

bin::Result<void> Database::ListInstantPeriods(Exchange& ex,
                                               const proto::ListInstantPeriodsReq& req) {
  return answerList(
      ex, listPeriods(req.MetricID, Instant,
                      {req.Since, req.Until, req.GroupBy, req.AggregateFuncs, req.FirstHourOfDay},
                      ex.conn));
}

bin::Result<void> Database::ListCumulativePeriods(Exchange& ex,
                                                  const proto::ListCumulativePeriodsReq& req) {
  // The 0 stands in the place of the aggregate functions, which listPeriods reads for instant
  // metrics only.
  return answerList(
      ex, listPeriods(req.MetricID, Cumulative,
                      {req.Since, req.Until, req.GroupBy, 0, req.FirstHourOfDay}, ex.conn));
}

bin::Result<void> Database::ListCurrentValues(Exchange& ex,
                                              const proto::ListCurrentValuesReq& req) {
  listCurrentValues(req.MetricIDs, ex.conn);
  return {};
}

bin::Result<void> Database::ListMetricPage(Exchange& ex, const proto::ListMetricsReq& req) {
  // Type 0 skips the check and goes to the worker as it is; any other value must be a valid metric
  // type.
  if (req.Type != 0 && !IsValidMetricType(req.Type)) {
    ex.Reply(proto::ErrWrongMetricType);
    return {};
  }
  auto writer = transform::MetricListWriter(ex.conn);
  ask<worker::ListMetricsDone>(
      *workerInbox,
      worker::ListMetricsReq{req.StartID, req.Limit == 0 ? proto::MaxListMetrics : req.Limit,
                             req.Type, &writer, inbox::NewResultCh<worker::ListMetricsDone>()});
  (void)writer.Close();
  return {};
}

// Reads each counter on its own with relaxed order, so the figures may belong to slightly
// different moments.
proto::ServerStatus Database::Status() {
  // Negative values become 0. If the system clock was set back before startTime, the uptime reads
  // 0 instead of a huge unsigned number.
  const auto count = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
  const auto load = [&](const std::atomic<int64_t>& a) {
    return count(a.load(std::memory_order_relaxed));
  };
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - startTime);
  return proto::ServerStatus{
      .UptimeSeconds = count(up.count()),
      .Metrics = load(stats.metrics),
      .LogNumber = load(stats.logNumber),
      .LogBytes = load(stats.logSize),
      .SnapshotNumber = load(stats.snapshotNumber),
      .Connections =
          static_cast<uint32_t>(std::min<uint64_t>(load(stats.connectionsOpen), UINT32_MAX)),
      .Version = fmt::format("{} (revision {})", version::Version(), version::Revision()),
  };
}

bin::Result<void> Database::GetStatus(Exchange& ex, const proto::GetStatusReq&) {
  // Status reads counters and never asks the worker, which is why a follower can answer this
  // request too.
  return proto::WriteStatusValue(ex.conn, Status());
}

// Lists the measures from since to until, both inclusive. The worker first feeds the writer from
// memory, then says whether that was all or where the stored pages go on; this task reads those
// pages itself, so the worker is free meanwhile. Newer measures come first, and the pages must
// follow what memory gave.
httpapi::ListOutcome Database::rangeScan(uint32_t metricID, zolt::MetricType metricType,
                                         uint32_t since, uint32_t until, bool reference,
                                         StreamConn& conn, atree::PeriodsWriter& writer) {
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
        return continueScan(metricID, res.Scan, r, conn, writer);
      }
      // Memory did not reach into the range, so the index is searched for the page where until
      // falls.
      auto hit = pages->FindDataPage(res.IndexLevelTails, until);
      // A failed search still goes through continueScan, because the worker has to be told that
      // the scan is over.
      if (!hit) return continueScan(metricID, res.Scan, bin::Fail(hit.error()), conn, writer);
      r.StartPageNo = hit->PageNo;
      r.StartSince = hit->Since;
      return continueScan(metricID, res.Scan, r, conn, writer);
    }
    default:
      return httpapi::ListOutcome::Refused(
          wireCode<worker::NoMetric, worker::WrongMetricType>(res.ResultCode));
  }
}

// Lists all measures of a metric in the same two steps as rangeScan. Without an upper bound there
// is no page to search for: the stored part starts at the last page.
httpapi::ListOutcome Database::fullScan(uint32_t metricID, zolt::MetricType metricType,
                                        StreamConn& conn, atree::PeriodsWriter& writer) {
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
      return continueScan(metricID, res.Scan, r, conn, writer);
    }
    default:
      return httpapi::ListOutcome::Refused(
          wireCode<worker::NoMetric, worker::WrongMetricType>(res.ResultCode));
  }
}

// Feeds the stored pages to the writer after the worker's part and ends the list. r may hold an
// error from the page search, so that this case takes the same way out as a failed read.
httpapi::ListOutcome Database::continueScan(uint32_t metricID, uint64_t scan,
                                            bin::Result<storage::ScanRange> r, StreamConn& conn,
                                            atree::PeriodsWriter& writer) {
  // Starts out as a success, which stands when StartPageNo is 0 and there is no stored page to
  // read.
  storage::ScanResult scanned;
  if (!r)
    scanned = std::unexpected(storage::ScanFailure{r.error()});
  else if (r->StartPageNo != 0)
    scanned = pages->Scan(*r, writer);
  // Sent on every path, failed ones included, and only after the last page read: it tells the
  // worker that the scan it numbered no longer uses stored pages. An early return above this line
  // would leave that scan open.
  workerInbox->Push(worker::ScanDone{metricID, scan});

  // ByWriter marks a failure to write to the client, as opposed to a failure to read pages, which
  // goes on below.
  if (scanned || scanned.error().ByWriter) {
    // A failed connection is met again by the next read on it.
    (void)writer.Close();
    return {};
  }
  std::string text =
      fmt::format("read stored pages of metric {}: {}", metricID, scanned.error().Error.Text());
  // Before anything reached the client, what the writer holds is dropped: the error reply
  // takes the place of the stream.
  if (!conn.Started()) return httpapi::ListOutcome::Refused(proto::ErrUnexpected, std::move(text));
  // Part of the list has reached the client, so answerList turns this text into an error that ends
  // the connection.
  return httpapi::ListOutcome::CutShort(std::move(text));
}

}  // namespace zolt::database
