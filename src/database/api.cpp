// The connection task and the operations that turn requests into work for the worker.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "database/database.h"
#include "storage/page_reader.h"
#include "timeutil/timeutil.h"
#include "transform/aggregate.h"
#include "transform/raw.h"
#include "zolt/abort.h"

namespace zolt::database {

namespace {

constexpr int64_t connBufSize = 128;

[[noreturn]] void wrongResultCode() {
  Abort(WrongResultCodeBug, "bug: wrong result code");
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
  log::Line(log::Level::Info, "client connected");
  bufreader::BufferedReader reader(*conn, connBufSize);
  for (;;) {
    bin::Result<void> r = processRequest(*conn, reader);
    if (r) continue;
    // A client that closes between requests ends its connection quietly.
    const bool betweenRequests = r.error().IsEOF() && r.error().Text() == bin::ErrEOF.Text();
    if (!betweenRequests) logger.Print(log::Level::Error, r.error().Text());
    break;
  }
  conn->Close();
}

bin::Result<void> Database::processRequest(bin::Writer& conn, bufreader::BufferedReader& reader) {
  auto typeByte = reader.ReadByte();
  if (!typeByte) {
    if (typeByte.error().IsEOF()) return bin::Fail(typeByte.error());
    return bin::Fail(typeByte.error().Wrap("read messageType"));
  }

  switch (*typeByte) {
    case proto::TypeDeleteMeasures: {
      auto req = proto::ReadDeleteMeasuresReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadDeleteMeasuresReq"));
      proto::reply(conn, DeleteMeasures(*req));
      return {};
    }
    case proto::TypeListCurrentValues: {
      auto req = proto::ReadListCurrentValuesReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ListCurrentValuesReq"));
      if (auto r = ListCurrentValues(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListCurrentValues"));
      return {};
    }
    case proto::TypeListInstantMeasures: {
      auto req = proto::ReadListInstantMeasuresReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadListInstantMeasuresReq"));
      if (auto r = ListInstantMeasures(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListInstantMeasures"));
      return {};
    }
    case proto::TypeListInstantPeriods: {
      auto req = proto::ReadListInstantPeriodsReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadListInstantPeriodsReq"));
      if (auto r = ListInstantPeriods(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListInstantPeriods"));
      return {};
    }
    case proto::TypeGetMetric: {
      auto req = proto::ReadGetMetricReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadGetMetricReq"));
      if (auto r = GetMetric(conn, *req); !r) return bin::Fail(r.error().Wrap("GetMetric"));
      return {};
    }
    case proto::TypeAddMetric: {
      auto req = proto::ReadAddMetricReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadAddMetricReq"));
      log::Line(log::Level::Info, fmt::format("ReadAddMetricReq: {{{} {} {}}}", req->MetricID,
                                              req->MetricType, req->FracDigits));
      proto::reply(conn, AddMetric(*req));
      return {};
    }
    case proto::TypeListAllInstantMeasures: {
      auto req = proto::ReadListAllInstantMeasuresReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadListAllInstantMeasuresReq"));
      if (auto r = ListAllInstantMeasures(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListAllInstantMeasures"));
      return {};
    }
    case proto::TypeAppendMeasures: {
      auto req = proto::ReadAppendMeasuresReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadAppendMeasuresReq"));
      if (auto r = AppendMeasures(conn, std::move(*req)); !r)
        return bin::Fail(r.error().Wrap("AppendMeasures"));
      return {};
    }
    case proto::TypeDeleteMetric: {
      auto req = proto::ReadDeleteMetricReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadDeleteMetricReq"));
      proto::reply(conn, DeleteMetric(*req));
      return {};
    }
    case proto::TypeListCumulativeMeasures: {
      auto req = proto::ReadListCumulativeMeasuresReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadListCumulativeMeasuresReq"));
      if (auto r = ListCumulativeMeasures(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListCumulativeMeasures"));
      return {};
    }
    case proto::TypeListCumulativePeriods: {
      auto req = proto::ReadListCumulativePeriodsReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadListCumulativePeriodsReq"));
      if (auto r = ListCumulativePeriods(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListCumulativePeriods"));
      return {};
    }
    case proto::TypeListAllCumulativeMeasures: {
      auto req = proto::ReadListAllCumulativeMeasuresReq(reader);
      if (!req) return bin::Fail(req.error().Wrap("proto.ReadListAllCumulativeMeasuresReq"));
      if (auto r = ListAllCumulativeMeasures(conn, *req); !r)
        return bin::Fail(r.error().Wrap("ListAllCumulativeMeasures"));
      return {};
    }
    default:
      log::Line(log::Level::Error, fmt::format("unknown messageType: {}", *typeByte));
      return bin::Fail(fmt::format("unknown messageType: {}", *typeByte));
  }
}

// ---- metrics ------------------------------------------------------------------------------

uint16_t Database::AddMetric(const proto::AddMetricReq& req) {
  if (req.MetricID == 0) return proto::ErrEmptyMetricID;
  if (req.FracDigits > MaxFracDigits) return proto::ErrWrongFracDigits;
  if (!IsValidMetricType(req.MetricType)) return proto::ErrWrongMetricType;

  log::Line(log::Level::Info, "add job");
  worker::AddMetricReq wreq{req.MetricID, static_cast<MetricType>(req.MetricType), req.FracDigits,
                            inbox::NewResultCh<uint8_t>()};
  inbox::ResultCh<uint8_t> ch = wreq.ResultCh;
  workerInbox->Push(std::move(wreq));
  log::Line(log::Level::Info, "job added");
  switch (ch->Receive()) {
    case worker::MetricDuplicate:
      return proto::ErrDuplicate;
    case worker::Succeed:
      log::Line(log::Level::Info, "OK");
      return 0;
    default:
      wrongResultCode();
  }
}

bin::Result<void> Database::GetMetric(bin::Writer& conn, const proto::GetMetricReq& req) {
  const worker::GetMetricResult res = ask<worker::GetMetricResult>(
      *workerInbox,
      worker::GetMetricReq{req.MetricID, inbox::NewResultCh<worker::GetMetricResult>()});
  switch (res.ResultCode) {
    case worker::NoMetric:
      proto::reply(conn, proto::ErrNoMetric);
      return {};
    case worker::Succeed:
      return proto::WriteMetricValue(conn, req.MetricID, res.MetricType, res.FracDigits);
    default:
      wrongResultCode();
  }
}

uint16_t Database::DeleteMetric(const proto::DeleteMetricReq& req) {
  const worker::DeleteMetricResult res = ask<worker::DeleteMetricResult>(
      *workerInbox,
      worker::DeleteMetricReq{req.MetricID, inbox::NewResultCh<worker::DeleteMetricResult>()});
  switch (res.ResultCode) {
    case worker::NoMetric:
      return proto::ErrNoMetric;
    case worker::Succeed:
      return 0;
    default:
      wrongResultCode();
  }
}

uint16_t Database::DeleteMeasures(const proto::DeleteMeasuresReq& req) {
  const worker::DeleteMeasuresResult res = ask<worker::DeleteMeasuresResult>(
      *workerInbox, worker::DeleteMeasuresReq{req.MetricID, req.Since,
                                              inbox::NewResultCh<worker::DeleteMeasuresResult>()});
  switch (res.ResultCode) {
    case worker::NoMetric:
      return proto::ErrNoMetric;
    case worker::NoMeasuresToDelete:
      return 0;
    default:
      wrongResultCode();
  }
}

bin::Result<void> Database::AppendMeasures(bin::Writer& conn, proto::AppendMeasuresReq&& req) {
  const storage::MeasuresAppendResult res = ask<storage::MeasuresAppendResult>(
      *workerInbox, worker::AppendMeasuresReq{req.MetricID, std::move(req.Measures),
                                              inbox::NewResultCh<storage::MeasuresAppendResult>()});
  uint8_t errByte = 0;
  switch (res.ResultCode) {
    case worker::NoMetric:
      proto::reply(conn, proto::ErrNoMetric);
      return {};
    case worker::Succeed:
      errByte = 0;
      break;
    case worker::ExpiredMeasure:
      errByte = static_cast<uint8_t>(proto::ErrExpiredMeasure);
      break;
    case worker::NonMonotonicValue:
      errByte = static_cast<uint8_t>(proto::ErrNonMonotonicValue);
      break;
    default:
      wrongResultCode();
  }
  return proto::WriteAppendMeasuresValue(conn, static_cast<uint16_t>(res.WrittenCount), errByte);
}

// ---- lists --------------------------------------------------------------------------------

bin::Result<void> Database::ListAllInstantMeasures(
    bin::Writer& conn, const proto::ListAllInstantMetricMeasuresReq& req) {
  StreamConn stream(conn);
  auto writer = transform::NewInstantMeasureWriter(stream, 0);
  writer->SetSendSize(storedChunkSize);
  return fullScan(req.MetricID, Instant, stream, *writer);
}

bin::Result<void> Database::ListAllCumulativeMeasures(
    bin::Writer& conn, const proto::ListAllCumulativeMeasuresReq& req) {
  StreamConn stream(conn);
  auto writer = transform::NewCumulativeMeasureWriter(stream, 0);
  writer->SetSendSize(storedChunkSize);
  return fullScan(req.MetricID, Cumulative, stream, *writer);
}

bin::Result<void> Database::ListInstantMeasures(bin::Writer& conn,
                                                const proto::ListInstantMeasuresReq& req) {
  if (req.Until < req.Since) {
    proto::reply(conn, proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(conn);
  auto writer = transform::NewInstantMeasureWriter(stream, req.Since);
  writer->SetSendSize(storedChunkSize);
  if (req.Until == req.Since) {
    // An empty range: Until - 1 would wrap below Since.
    (void)writer->Close();
    return {};
  }
  return rangeScan(req.MetricID, Instant, req.Since, req.Until - 1, false, stream, *writer);
}

bin::Result<void> Database::ListCumulativeMeasures(bin::Writer& conn,
                                                   const proto::ListCumulativeMeasuresReq& req) {
  if (req.Until < req.Since) {
    proto::reply(conn, proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(conn);
  auto writer = transform::NewCumulativeMeasureWriter(stream, req.Since);
  writer->SetSendSize(storedChunkSize);
  if (req.Until == req.Since) {
    (void)writer->Close();
    return {};
  }
  // The newest measure before the range gives the oldest listed one its real total.
  return rangeScan(req.MetricID, Cumulative, req.Since, req.Until - 1, true, stream, *writer);
}

bin::Result<void> Database::ListInstantPeriods(bin::Writer& conn,
                                               const proto::ListInstantPeriodsReq& req) {
  const timeutil::TimeRange bounds = timeutil::timeBoundsOfAggregation(
      toDate(req.Since), toDate(req.Until), req.GroupBy, req.FirstHourOfDay);
  if (bounds.Since > bounds.Until) {
    proto::reply(conn, proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(conn);
  auto writer = transform::NewInstantPeriodsWriter(transform::InstantPeriodsWriterOptions{
      &stream, req.GroupBy, req.AggregateFuncs, req.FirstHourOfDay});
  if (!writer) {
    proto::reply(conn, proto::ErrUnexpected);
    return {};
  }
  (*writer)->SetSendSize(storedChunkSize);
  return rangeScan(req.MetricID, Instant, toScanBound(bounds.Since), toScanBound(bounds.Until),
                   false, stream, **writer);
}

bin::Result<void> Database::ListCumulativePeriods(bin::Writer& conn,
                                                  const proto::ListCumulativePeriodsReq& req) {
  const timeutil::TimeRange bounds = timeutil::timeBoundsOfAggregation(
      toDate(req.Since), toDate(req.Until), req.GroupBy, req.FirstHourOfDay);
  if (bounds.Since > bounds.Until) {
    proto::reply(conn, proto::ErrInvalidRange);
    return {};
  }
  StreamConn stream(conn);
  auto writer = transform::NewCumulativePeriodsWriter(
      transform::CumulativePeriodsWriterOptions{&stream, req.GroupBy, req.FirstHourOfDay});
  if (!writer) {
    proto::reply(conn, proto::ErrUnexpected);
    return {};
  }
  (*writer)->SetSendSize(storedChunkSize);
  return rangeScan(req.MetricID, Cumulative, toScanBound(bounds.Since), toScanBound(bounds.Until),
                   false, stream, **writer);
}

bin::Result<void> Database::ListCurrentValues(bin::Writer& conn,
                                              const proto::ListCurrentValuesReq& req) {
  auto writer = transform::NewCurrentValueWriter(conn);
  ask<worker::ListCurrentValuesDone>(
      *workerInbox,
      worker::ListCurrentValuesReq{req.MetricIDs, writer.get(),
                                   inbox::NewResultCh<worker::ListCurrentValuesDone>()});
  (void)writer->Close();
  return {};
}

bin::Result<void> Database::rangeScan(uint32_t metricID, zolt::MetricType metricType,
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
        return continueScan(metricID, r, conn, writer);
      }
      auto hit = pages->FindDataPage(res.IndexLevelTails, until);
      if (!hit) return continueScan(metricID, bin::Fail(hit.error()), conn, writer);
      r.StartPageNo = hit->PageNo;
      r.StartSince = hit->Since;
      return continueScan(metricID, r, conn, writer);
    }
    case worker::NoMetric:
      proto::reply(conn, proto::ErrNoMetric);
      return {};
    case worker::WrongMetricType:
      proto::reply(conn, proto::ErrWrongMetricType);
      return {};
    default:
      wrongResultCode();
  }
}

bin::Result<void> Database::fullScan(uint32_t metricID, zolt::MetricType metricType,
                                     StreamConn& conn, atree::PeriodsWriter& writer) {
  const worker::FullScanResult res = ask<worker::FullScanResult>(
      *workerInbox, worker::FullScanReq{metricID, metricType, &writer,
                                        inbox::NewResultCh<worker::FullScanResult>()});
  switch (res.ResultCode) {
    case worker::QueryDone:
      log::Text(log::Level::Info, "query done");
      (void)writer.Close();
      return {};
    case worker::UntilFound: {
      storage::ScanRange r;
      r.StartPageNo = res.LastPageNo;
      r.MetricType = metricType;
      r.FracDigits = res.FracDigits;
      return continueScan(metricID, r, conn, writer);
    }
    case worker::NoMetric:
      proto::reply(conn, proto::ErrNoMetric);
      return {};
    case worker::WrongMetricType:
      proto::reply(conn, proto::ErrWrongMetricType);
      return {};
    default:
      wrongResultCode();
  }
}

bin::Result<void> Database::continueScan(uint32_t metricID, bin::Result<storage::ScanRange> r,
                                         StreamConn& conn, atree::PeriodsWriter& writer) {
  storage::ScanResult scanned;
  if (!r)
    scanned = std::unexpected(storage::ScanFailure{r.error()});
  else if (r->StartPageNo != 0)
    scanned = pages->Scan(*r, writer);
  workerInbox->Push(worker::ScanDone{metricID});

  if (scanned || scanned.error().ByWriter) {
    // A failed connection is met again by the next read on it.
    (void)writer.Close();
    return {};
  }
  const std::string text =
      fmt::format("read stored pages of metric {}: {}", metricID, scanned.error().Error.Text());
  if (!conn.Started()) {
    // What the writer holds is dropped: the error reply takes the place of the stream.
    logger.Print(log::Level::Error, text);
    proto::reply(conn, proto::ErrUnexpected);
    return {};
  }
  return bin::Fail(text);
}

}  // namespace zolt::database
