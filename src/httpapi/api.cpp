#include "httpapi/api.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "atree/atree.h"
#include "bin/little/little.h"
#include "httpapi/measures_in.h"
#include "httpapi/text.h"
#include "textfmt/numbers.h"
#include "textfmt/periods.h"
#include "textfmt/times.h"
#include "timeutil/timeutil.h"

namespace zolt::httpapi {

namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* jsonType = "application/json";
constexpr const char* csvType = "text/csv; charset=utf-8";

// The most IDs a current-value request names, and metrics a listing page holds.
constexpr size_t maxIDs = 65535;
constexpr uint32_t maxPage = 10000;
constexpr uint32_t defaultPage = 1000;
// The largest body a metric's description may come in.
constexpr size_t maxMetricBody = 4096;

// ---- errors -------------------------------------------------------------------------------

// Answers {"error": name, "code": code, "message": message} with the status.
void fail(Response& res, int status, std::string_view name, uint16_t code,
          std::string_view message) {
  std::string body = "{\"error\": ";
  textfmt::AppendJSONString(body, name);
  body += fmt::format(", \"code\": {}, \"message\": ", code);
  textfmt::AppendJSONString(body, message);
  body += "}\n";
  res.status = status;
  res.set_content(body, jsonType);
}

void badRequest(Response& res, std::string_view message) {
  fail(res, 400, "BadRequest", 0, message);
}

// The HTTP status of a refusal with the wire's error code.
int statusOf(uint16_t code) {
  switch (code) {
    case proto::ErrNoMetric:
      return 404;
    case proto::ErrDuplicate:
      return 409;
    case proto::ErrUnexpected:
      return 500;
    case proto::ErrNotPrimary:
    case proto::ErrNotReplicated:
      return 503;
    default:
      return 400;
  }
}

std::string_view nameOf(uint16_t code) {
  const std::string_view name = proto::ErrorCodeToText(code);
  return name.empty() ? std::string_view("Unexpected") : name;
}

void refuse(Response& res, uint16_t code, std::string_view message) {
  fail(res, statusOf(code), nameOf(code), code, message);
}

// Answers 503 when the server is stopping; true when it did.
bool stopping(const Backend& b, Response& res) {
  if (!b.Stopping()) return false;
  fail(res, 503, "Stopping", 0, "the server is stopping");
  return true;
}

// ---- request values -----------------------------------------------------------------------

std::optional<uint64_t> parseUnsigned(std::string_view s, uint64_t max) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// The metric ID of the path's first group; answers 400 when it is not one.
std::optional<uint32_t> pathID(const Request& req, Response& res) {
  const std::string s = req.matches[1].str();
  auto v = parseUnsigned(s, UINT32_MAX);
  if (!v) {
    badRequest(res, fmt::format("bad metric ID {}: want a number from 0 to 4294967295",
                                textfmt::JSONString(s)));
    return std::nullopt;
  }
  return static_cast<uint32_t>(*v);
}

// How a list answer is written: its format and how its times are shown.
struct Output {
  Format format = Format::JSON;
  bool unixTimes = false;
  const char* ContentType() const { return format == Format::CSV ? csvType : jsonType; }
  // Shows the times of one answer.
  textfmt::TimeFormatter Times() const {
    return textfmt::TimeFormatter(textfmt::Zone::Local,
                                  unixTimes ? textfmt::TimeStyle::Unix : textfmt::TimeStyle::ISO);
  }
};

// Reads ?format=json|csv (else Accept: text/csv) and ?times=iso|unix; answers 400 for
// other values.
std::optional<Output> output(const Request& req, Response& res) {
  Output o;
  if (req.has_param("format")) {
    const std::string f = req.get_param_value("format");
    if (f == "csv")
      o.format = Format::CSV;
    else if (f != "json") {
      badRequest(res, fmt::format("bad format {}: want json or csv", textfmt::JSONString(f)));
      return std::nullopt;
    }
  } else if (req.get_header_value("Accept").find("text/csv") != std::string::npos) {
    o.format = Format::CSV;
  }
  if (req.has_param("times")) {
    const std::string t = req.get_param_value("times");
    if (t == "unix")
      o.unixTimes = true;
    else if (t != "iso") {
      badRequest(res, fmt::format("bad times {}: want iso or unix", textfmt::JSONString(t)));
      return std::nullopt;
    }
  }
  return o;
}

// Reads the time parameter `name` (Unix seconds or an ISO date and time, in the server's
// zone without an offset) into t, left empty when the parameter is absent; false after
// answering 400 for a malformed one.
bool timeParam(const Request& req, Response& res, const char* name, std::optional<uint32_t>& t) {
  if (!req.has_param(name)) return true;
  auto parsed = textfmt::ParseTime(req.get_param_value(name), textfmt::Zone::Local);
  if (!parsed) {
    badRequest(res, fmt::format("{}: {}", name, parsed.error().Text()));
    return false;
  }
  t = *parsed;
  return true;
}

// ---- cells --------------------------------------------------------------------------------

void timeCell(Rows& rows, uint32_t ts, const Output& o, textfmt::TimeFormatter& times) {
  if (o.unixTimes) {
    times.Append(rows.Number(), ts);
    return;
  }
  times.Append(rows.BeginText(), ts);
  rows.EndText();
}

void periodCell(Rows& rows, uint32_t key, GroupBy g, const Output& o) {
  const std::string t =
      textfmt::FormatPeriod(key, g, textfmt::Zone::Local,
                            o.unixTimes ? textfmt::TimeStyle::Unix : textfmt::TimeStyle::ISO);
  if (o.unixTimes)
    rows.Number() += t;
  else
    rows.Text(t);
}

void fixedCell(Rows& rows, double v, int digits) {
  if (!std::isfinite(v)) {
    rows.Null();
    return;
  }
  textfmt::AppendFixed(rows.Number(), v, digits);
}

void freeCell(Rows& rows, double v) {
  if (!std::isfinite(v)) {
    rows.Null();
    return;
  }
  textfmt::AppendFree(rows.Number(), v);
}

void appendInt(std::string& out, uint64_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

double loadFloat(const uint8_t* p) {
  return std::bit_cast<double>(bin::little::LoadUint64(p));
}

// ---- streaming ----------------------------------------------------------------------------

// One list answer being set up: its columns, the size of its records, how a record becomes
// a row, and the backend call that writes the record stream.
struct List {
  Output out;
  std::vector<std::string> columns;
  size_t recordSize = 0;
  std::function<void(Rows&, const uint8_t*)> row;
  std::function<ListOutcome(bin::Writer&)> run;
};

// Streams the list as the backend produces it. A refusal or damage met after the answer has
// begun ends it without the chunked body's end, so the client sees it cut short.
void stream(Response& res, const Options& opts, List list) {
  auto l = std::make_shared<List>(std::move(list));
  const Options* o = &opts;
  res.set_chunked_content_provider(l->out.ContentType(), [l, o](size_t, httplib::DataSink& sink) {
    Rows rows(l->out.format, l->columns, [&sink, o](std::string_view b) {
      return !o->Server->Stopping() && sink.write(b.data(), b.size());
    });
    RecordText records(l->recordSize, [&](std::span<const uint8_t> r) {
      rows.Begin();
      l->row(rows, r.data());
      return rows.End();
    });
    const ListOutcome done = l->run(records);
    if (done.Code != 0 || !done.Failure.empty()) {
      if (o->Log)
        o->Log(fmt::format("http list cut short: {}",
                           done.Code != 0 ? std::string(nameOf(done.Code)) : done.Failure));
      return false;
    }
    if (!records.Ended() || !rows.Finish()) return false;
    sink.done();
    return true;
  });
}

// Answers a small list held whole.
void whole(Response& res, const Output& out, const std::vector<std::string>& columns,
           const std::function<void(Rows&)>& fill, bool single = false) {
  std::string body;
  Rows rows(
      out.format, columns,
      [&body](std::string_view b) {
        body += b;
        return true;
      },
      single);
  fill(rows);
  rows.Finish();
  res.set_content(body, out.ContentType());
}

// ---- handlers -----------------------------------------------------------------------------

// Returns the metric's description; nullopt after answering its refusal.
std::optional<MetricDesc> describe(const Options& opts, uint32_t id, Response& res) {
  auto m = opts.Server->DescribeMetric(id);
  if (m) return *m;
  refuse(res, m.error(), fmt::format("metric {} does not exist", id));
  return std::nullopt;
}

void getMeasures(const Options& opts, const Request& req, Response& res) {
  auto id = pathID(req, res);
  if (!id) return;
  auto out = output(req, res);
  if (!out) return;
  std::optional<uint32_t> since, until;
  if (!timeParam(req, res, "since", since) || !timeParam(req, res, "until", until)) return;
  if (stopping(*opts.Server, res)) return;
  MeasuresQuery q;
  if (since || until) {
    q.All = false;
    q.Since = since.value_or(0);
    q.Until = until.value_or(UINT32_MAX);
    if (q.Until < q.Since) return refuse(res, proto::ErrInvalidRange, "until is before since");
  }
  auto m = describe(opts, *id, res);
  if (!m) return;
  const int digits = m->FracDigits;
  List l;
  l.out = *out;
  if (m->Type == Cumulative) {
    l.columns = {"time", "value", "total"};
    l.recordSize = 20;
    l.row = [digits, o = *out, times = out->Times()](Rows& rows, const uint8_t* r) mutable {
      timeCell(rows, bin::little::LoadUint32(r), o, times);
      fixedCell(rows, loadFloat(r + 4), digits);
      fixedCell(rows, loadFloat(r + 12), digits);
    };
  } else {
    l.columns = {"time", "value"};
    l.recordSize = 12;
    l.row = [digits, o = *out, times = out->Times()](Rows& rows, const uint8_t* r) mutable {
      timeCell(rows, bin::little::LoadUint32(r), o, times);
      fixedCell(rows, loadFloat(r + 4), digits);
    };
  }
  Backend* b = opts.Server;
  l.run = [b, id = *id, type = m->Type, q](bin::Writer& dst) {
    return b->Measures(id, type, q, dst);
  };
  stream(res, opts, std::move(l));
}

// Reads ?agg=min,max,avg (all three when absent); 0 after answering 400.
uint8_t aggregates(const Request& req, Response& res) {
  if (!req.has_param("agg")) return AggregateMin | AggregateMax | AggregateAvg;
  const std::string all = req.get_param_value("agg");
  auto funcs = textfmt::ParseAggregates(all);
  if (funcs) return *funcs;
  badRequest(res, fmt::format("agg: bad aggregate {}: want min, max or avg",
                              textfmt::JSONString(funcs.error())));
  return 0;
}

std::optional<proto::TimeBound> dateParam(const Request& req, Response& res, const char* name) {
  if (!req.has_param(name)) {
    badRequest(res, fmt::format("{} YYYY-MM-DD is required", name));
    return std::nullopt;
  }
  auto d = textfmt::ParseDate(req.get_param_value(name));
  if (!d) {
    badRequest(res, fmt::format("{}: {}", name, d.error().Text()));
    return std::nullopt;
  }
  return *d;
}

void getPeriods(const Options& opts, const Request& req, Response& res) {
  auto id = pathID(req, res);
  if (!id) return;
  auto out = output(req, res);
  if (!out) return;
  const std::string by = req.get_param_value("by");
  const std::optional<GroupBy> grouping = textfmt::ParseGroupBy(by);
  if (!grouping)
    return badRequest(
        res, fmt::format("by: bad grouping {}: want hour, day or month", textfmt::JSONString(by)));
  const GroupBy groupBy = *grouping;
  auto from = dateParam(req, res, "from");
  if (!from) return;
  auto to = dateParam(req, res, "to");
  if (!to) return;
  int firstHour = 0;
  if (req.has_param("firstHour")) {
    auto h = parseUnsigned(req.get_param_value("firstHour"), 23);
    if (!h) return badRequest(res, "firstHour: want an hour from 0 to 23");
    firstHour = static_cast<int>(*h);
  }
  const uint8_t funcs = aggregates(req, res);
  if (funcs == 0) return;
  // The range runs from the start of the from day up to that of the to day, as the scan cuts
  // it; one that ends before it starts is refused before the answer begins.
  const timeutil::TimeRange bounds = timeutil::timeBoundsOfAggregation(
      timeutil::Date{from->Year, from->Month, from->Day},
      timeutil::Date{to->Year, to->Month, to->Day}, groupBy, firstHour);
  if (bounds.Since > bounds.Until)
    return refuse(res, proto::ErrInvalidRange, "to must be a later day than from");
  if (stopping(*opts.Server, res)) return;
  auto m = describe(opts, *id, res);
  if (!m) return;
  const int digits = m->FracDigits;
  List l;
  l.out = *out;
  if (m->Type == Cumulative) {
    if (req.has_param("agg"))
      return badRequest(
          res, fmt::format("agg applies to instant metrics; metric {} is cumulative", *id));
    l.columns = {"period", "start", "end", "start_value", "end_value", "increase"};
    l.recordSize = 28;
    l.row = [digits, groupBy, o = *out, times = out->Times()](Rows& rows,
                                                              const uint8_t* r) mutable {
      const uint32_t start = bin::little::LoadUint32(r + 4), end = bin::little::LoadUint32(r + 8);
      periodCell(rows, bin::little::LoadUint32(r), groupBy, o);
      if (start == 0 && end == 0) {
        for (int i = 0; i < 5; ++i) rows.Null();
        return;
      }
      const double first = loadFloat(r + 12), last = loadFloat(r + 20);
      timeCell(rows, start, o, times);
      timeCell(rows, end, o, times);
      fixedCell(rows, first, digits);
      fixedCell(rows, last, digits);
      fixedCell(rows, last - first, digits);
    };
  } else {
    l.columns = {"period", "start", "end"};
    l.recordSize = 12;
    for (auto [flag, name] : {std::pair{AggregateMin, "min"}, std::pair{AggregateMax, "max"},
                              std::pair{AggregateAvg, "avg"}}) {
      if (!(funcs & flag)) continue;
      l.columns.push_back(name);
      l.recordSize += 8;
    }
    l.row = [digits, groupBy, funcs, o = *out, times = out->Times()](Rows& rows,
                                                                     const uint8_t* r) mutable {
      const uint32_t start = bin::little::LoadUint32(r + 4), end = bin::little::LoadUint32(r + 8);
      const bool blank = start == 0 && end == 0;
      periodCell(rows, bin::little::LoadUint32(r), groupBy, o);
      if (blank) {
        rows.Null();
        rows.Null();
      } else {
        timeCell(rows, start, o, times);
        timeCell(rows, end, o, times);
      }
      const uint8_t* v = r + 12;
      for (uint8_t flag : {AggregateMin, AggregateMax, AggregateAvg}) {
        if (!(funcs & flag)) continue;
        // Averages get two decimals more than the metric keeps.
        if (blank)
          rows.Null();
        else
          fixedCell(rows, loadFloat(v), flag == AggregateAvg ? digits + 2 : digits);
        v += 8;
      }
    };
  }
  Backend* b = opts.Server;
  const PeriodsQuery q{*from, *to, groupBy, funcs, firstHour};
  l.run = [b, id = *id, type = m->Type, q](bin::Writer& dst) {
    return b->Periods(id, type, q, dst);
  };
  stream(res, opts, std::move(l));
}

// The current values the backend writes for ids, as records of (ID, timestamp, value).
std::vector<atree::CurrentValue> currentValues(Backend& b, std::vector<uint32_t> ids) {
  std::vector<atree::CurrentValue> values;
  RecordText records(16, [&values](std::span<const uint8_t> r) {
    values.push_back({bin::little::LoadUint32(r.data()), bin::little::LoadUint32(r.data() + 4),
                      loadFloat(r.data() + 8)});
    return true;
  });
  b.CurrentValues(std::move(ids), records);
  return values;
}

void getCurrent(const Options& opts, const Request& req, Response& res) {
  auto out = output(req, res);
  if (!out) return;
  const std::string all = req.get_param_value("ids");
  if (all.empty()) return badRequest(res, "ids: a comma-separated list of metric IDs is required");
  std::vector<uint32_t> ids;
  std::string_view rest = all;
  for (;;) {
    const size_t comma = rest.find(',');
    auto v = parseUnsigned(rest.substr(0, comma), UINT32_MAX);
    if (!v)
      return badRequest(
          res, fmt::format("ids: bad metric ID {}", textfmt::JSONString(rest.substr(0, comma))));
    if (ids.size() == maxIDs) return badRequest(res, fmt::format("ids: at most {} IDs", maxIDs));
    ids.push_back(static_cast<uint32_t>(*v));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (stopping(*opts.Server, res)) return;
  // At most 65535 records of 16 bytes: held whole, then shown at each metric's precision.
  const std::vector<atree::CurrentValue> values = currentValues(*opts.Server, std::move(ids));
  std::map<uint32_t, std::optional<int>> digits;
  for (const atree::CurrentValue& v : values) {
    if (digits.contains(v.MetricID)) continue;
    auto m = opts.Server->DescribeMetric(v.MetricID);
    digits[v.MetricID] = m ? std::optional<int>(m->FracDigits) : std::nullopt;
  }
  textfmt::TimeFormatter times = out->Times();
  whole(res, *out, {"metric", "time", "value"}, [&](Rows& rows) {
    for (const atree::CurrentValue& v : values) {
      rows.Begin();
      appendInt(rows.Number(), v.MetricID);
      // A metric without measures is reported at time 0.
      if (v.Timestamp == 0) {
        rows.Null();
        rows.Null();
      } else {
        timeCell(rows, v.Timestamp, *out, times);
        if (const std::optional<int> d = digits[v.MetricID])
          fixedCell(rows, v.Value, *d);
        else
          freeCell(rows, v.Value);
      }
      rows.End();
    }
  });
}

const std::vector<std::string> metricColumns = {"metric", "type", "digits", "time", "value"};

// One row of metricColumns.
void metricRow(Rows& rows, const MetricEntry& e, const Output& out, textfmt::TimeFormatter& times) {
  rows.Begin();
  appendInt(rows.Number(), e.Metric.ID);
  rows.Text(textfmt::MetricTypeName(e.Metric.Type));
  appendInt(rows.Number(), e.Metric.FracDigits);
  if (e.HasMeasures) {
    timeCell(rows, e.NewestTimestamp, out, times);
    fixedCell(rows, e.LastValue, e.Metric.FracDigits);
  } else {
    rows.Null();
    rows.Null();
  }
  rows.End();
}

void getMetric(const Options& opts, const Request& req, Response& res) {
  auto id = pathID(req, res);
  if (!id) return;
  auto out = output(req, res);
  if (!out) return;
  if (stopping(*opts.Server, res)) return;
  auto m = describe(opts, *id, res);
  if (!m) return;
  MetricEntry e{.Metric = *m};
  for (const atree::CurrentValue& v : currentValues(*opts.Server, {*id})) {
    if (v.MetricID != *id || v.Timestamp == 0) continue;
    e.HasMeasures = true;
    e.NewestTimestamp = v.Timestamp;
    e.LastValue = v.Value;
  }
  textfmt::TimeFormatter times = out->Times();
  whole(
      res, *out, metricColumns, [&](Rows& rows) { metricRow(rows, e, *out, times); }, true);
}

void getMetrics(const Options& opts, const Request& req, Response& res) {
  auto out = output(req, res);
  if (!out) return;
  uint32_t start = 0, limit = defaultPage;
  if (req.has_param("start")) {
    auto v = parseUnsigned(req.get_param_value("start"), UINT32_MAX);
    if (!v) return badRequest(res, "start: want a metric ID from 0 to 4294967295");
    start = static_cast<uint32_t>(*v);
  }
  if (req.has_param("limit")) {
    auto v = parseUnsigned(req.get_param_value("limit"), maxPage);
    if (!v || *v == 0) return badRequest(res, fmt::format("limit: want 1 to {}", maxPage));
    limit = static_cast<uint32_t>(*v);
  }
  if (stopping(*opts.Server, res)) return;
  auto page = opts.Server->ListMetrics(start, limit);
  if (!page) return refuse(res, page.error(), "the metrics cannot be listed");
  // A full page names where the next one starts.
  if (page->size() == limit && page->back().Metric.ID < UINT32_MAX)
    res.set_header("X-Next-Start", std::to_string(page->back().Metric.ID + 1));
  textfmt::TimeFormatter times = out->Times();
  whole(res, *out, metricColumns, [&](Rows& rows) {
    for (const MetricEntry& e : *page) metricRow(rows, e, *out, times);
  });
}

void getStatus(const Options& opts, const Request& req, Response& res) {
  auto out = output(req, res);
  if (!out) return;
  const proto::ServerStatus st = opts.Server->Status();
  whole(
      res, *out,
      {"uptime_seconds", "metrics", "log_number", "log_bytes", "snapshot", "connections",
       "version"},
      [&](Rows& rows) {
        rows.Begin();
        for (uint64_t v : {st.UptimeSeconds, st.Metrics, st.LogNumber, st.LogBytes})
          appendInt(rows.Number(), v);
        // No snapshot has been written yet.
        if (st.SnapshotNumber == 0)
          rows.Null();
        else
          appendInt(rows.Number(), st.SnapshotNumber);
        appendInt(rows.Number(), st.Connections);
        rows.Text(st.Version);
        rows.End();
      },
      true);
}

// ---- writes -------------------------------------------------------------------------------

// Answers 403 when writes are off; true when it did.
bool writesOff(const Options& opts, Response& res) {
  if (opts.Write) return false;
  fail(res, 403, "WritesOff", 0, "writes are off: set httpWrite = on in the configuration");
  return true;
}

// Reads a body of at most max bytes; nullopt after answering 413.
std::optional<std::string> smallBody(const httplib::ContentReader& reader, Response& res,
                                     size_t max) {
  std::string body;
  bool tooLarge = false;
  reader([&](const char* data, size_t n) {
    if (body.size() + n > max) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLarge) {
    res.set_header("Connection", "close");
    fail(res, 413, "PayloadTooLarge", 0, fmt::format("the body is larger than {} bytes", max));
    return std::nullopt;
  }
  return body;
}

void postMetric(const Options& opts, const Request&, Response& res,
                const httplib::ContentReader& reader) {
  if (writesOff(opts, res)) {
    res.set_header("Connection", "close");  // the body is not read
    return;
  }
  auto body = smallBody(reader, res, maxMetricBody);
  if (!body) return;
  auto desc = ParseMetricJSON(*body);
  if (!desc) return badRequest(res, desc.error());
  if (stopping(*opts.Server, res)) return;
  if (const uint16_t code = opts.Server->CreateMetric(*desc); code != 0)
    return refuse(res, code,
                  code == proto::ErrDuplicate
                      ? fmt::format("metric {} exists", desc->MetricID)
                      : fmt::format("metric {} refused: {}", desc->MetricID, nameOf(code)));
  res.status = 201;
  whole(
      res, Output{}, {"metric", "type", "digits"},
      [&](Rows& rows) {
        rows.Begin();
        appendInt(rows.Number(), desc->MetricID);
        rows.Text(textfmt::MetricTypeName(static_cast<zolt::MetricType>(desc->MetricType)));
        appendInt(rows.Number(), desc->FracDigits);
        rows.End();
      },
      true);
}

void postMeasures(const Options& opts, const Request& req, Response& res,
                  const httplib::ContentReader& reader) {
  // An answer given before the body is read closes the connection, which still holds it.
  res.set_header("Connection", "close");
  if (writesOff(opts, res)) return;
  auto id = pathID(req, res);
  if (!id) return;
  const std::string type = req.get_header_value("Content-Type");
  auto format = MeasuresFormatOf(type);
  if (!format)
    return fail(res, 415, "UnsupportedMediaType", 0,
                "send text/csv or JSON lines (application/x-ndjson)");
  if (stopping(*opts.Server, res)) return;
  // Asked first, so that a missing metric is reported whatever the body holds.
  auto m = describe(opts, *id, res);
  if (!m) return;

  Backend* b = opts.Server;
  MeasuresIn in(*format, [b, id = *id](std::vector<proto::Measure> batch) {
    return b->Append(id, std::move(batch));
  });
  // Once reading stops the rest of the body is not read: the connection closes after the
  // answer.
  reader([&in](const char* data, size_t n) { return in.Feed(std::string_view(data, n)); });
  const MeasuresIn::Result r = in.Finish();
  const bool tooLarge = in.TooLarge();
  std::string body = fmt::format("{{\"stored\": {}", r.Stored);
  res.status = 200;
  if (!r.Stopped) res.headers.erase("Connection");
  if (r.Stopped) {
    res.status = r.Code != 0 ? statusOf(r.Code) : tooLarge ? 413 : 400;
    body += ", \"error\": ";
    textfmt::AppendJSONString(body, r.Code != 0 ? nameOf(r.Code)
                                    : tooLarge  ? std::string_view("PayloadTooLarge")
                                                : std::string_view("BadRequest"));
    body += fmt::format(", \"code\": {}, \"line\": {}, \"message\": ", r.Code, r.Line);
    textfmt::AppendJSONString(body, r.Message);
  }
  body += "}\n";
  res.set_content(body, jsonType);
}

void deleteMetric(const Options& opts, const Request& req, Response& res) {
  if (writesOff(opts, res)) return;
  auto id = pathID(req, res);
  if (!id) return;
  if (stopping(*opts.Server, res)) return;
  if (const uint16_t code = opts.Server->RemoveMetric(*id); code != 0)
    return refuse(res, code, fmt::format("metric {} does not exist", *id));
  res.status = 204;
}

void deleteMeasures(const Options& opts, const Request& req, Response& res) {
  if (writesOff(opts, res)) return;
  auto id = pathID(req, res);
  if (!id) return;
  if (stopping(*opts.Server, res)) return;
  // Every measure of the metric goes, as a deletion of measures does on the wire.
  if (const uint16_t code = opts.Server->RemoveMeasures(*id, 0); code != 0)
    return refuse(res, code, fmt::format("metric {} does not exist", *id));
  res.status = 204;
}

// Whether the request comes with a body.
bool hasBody(const Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

// Whether the request is one of the writes that read their body as it arrives.
bool takesBody(const Request& req) {
  static const std::regex measures(R"(/api/v1/metrics/[^/]+/measures)");
  return req.method == "POST" &&
         (req.path == "/api/v1/metrics" || std::regex_match(req.path, measures));
}

// The Accept-Encoding list without brotli: the listener's brotli runs at its slowest level,
// about a second per 300 KB of answer, where gzip takes a twentieth of that.
std::string withoutBrotli(std::string_view accepted) {
  std::string kept;
  while (!accepted.empty()) {
    const size_t comma = accepted.find(',');
    std::string_view coding = accepted.substr(0, comma);
    accepted = comma == std::string_view::npos ? std::string_view() : accepted.substr(comma + 1);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    const std::string_view name = coding.substr(0, coding.find_first_of("; "));
    if (name.empty() || name == "br") continue;
    if (!kept.empty()) kept += ", ";
    kept += coding;
  }
  return kept;
}

void notFound(const Request& req, Response& res) {
  fail(res, 404, "NotFound", 0, fmt::format("no such endpoint: {} {}", req.method, req.path));
}

}  // namespace

void Register(httplib::Server& s, Options options) {
  // The listener's routes keep the options for as long as it lives.
  auto opts = std::make_shared<const Options>(std::move(options));
  auto get = [opts](void (*h)(const Options&, const Request&, Response&)) {
    return [opts, h](const Request& req, Response& res) { h(*opts, req, res); };
  };
  auto withBody =
      [opts](void (*h)(const Options&, const Request&, Response&, const httplib::ContentReader&)) {
        return [opts, h](const Request& req, Response& res, const httplib::ContentReader& r) {
          h(*opts, req, res, r);
        };
      };
  // Only the writes read a body, piece by piece; any other request with one is refused before
  // a byte of it is read, so that no body is ever held whole.
  s.set_payload_max_length(MeasuresIn::maxBody);
  s.set_pre_routing_handler([](const Request& req, Response& res) {
    // Every answer of the listener is compressed with gzip, never brotli, where the client
    // takes it. The request is the listener's own object, handed over as const; the coding
    // is chosen from its header once the handlers have answered.
    if (auto h = req.headers.find("Accept-Encoding"); h != req.headers.end())
      const_cast<std::string&>(h->second) = withoutBrotli(h->second);
    if (!hasBody(req) || takesBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    fail(res, 413, "PayloadTooLarge", 0, "this request takes no body");
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/api/v1/openapi.json", [](const Request&, Response& res) {
    const std::string_view doc = OpenAPIDocument();
    res.set_content(doc.data(), doc.size(), jsonType);
  });
  s.Get("/api/v1/metrics", get(getMetrics));
  s.Get(R"(/api/v1/metrics/([^/]+))", get(getMetric));
  s.Get(R"(/api/v1/metrics/([^/]+)/measures)", get(getMeasures));
  s.Get(R"(/api/v1/metrics/([^/]+)/periods)", get(getPeriods));
  s.Get("/api/v1/current", get(getCurrent));
  s.Get("/api/v1/status", get(getStatus));
  s.Post("/api/v1/metrics", withBody(postMetric));
  s.Post(R"(/api/v1/metrics/([^/]+)/measures)", withBody(postMeasures));
  s.Delete(R"(/api/v1/metrics/([^/]+))", get(deleteMetric));
  s.Delete(R"(/api/v1/metrics/([^/]+)/measures)", get(deleteMeasures));
  s.Get(R"(/api/v1(/.*)?)", notFound);
  s.Post(R"(/api/v1(/.*)?)", [](const Request& req, Response& res, const httplib::ContentReader&) {
    notFound(req, res);
  });
  s.Delete(R"(/api/v1(/.*)?)", notFound);
}

}  // namespace zolt::httpapi
