// The HTTP API of the real server: every endpoint's answer and errors, the formats, writes
// refused unless the configuration turns them on, and lists equal to what the binary protocol
// answers for the same data, across stored pages.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server_harness.h"

namespace itest {
namespace {

using nlohmann::json;

// A server with the HTTP listener on a free port, writes on unless told otherwise.
struct HttpServer {
  // Picks a free port first, then writes that same number into the server's configuration, so
  // Client() and the server agree on it. The server is only configured here; a test still has to
  // call server.Start() before it sends requests.
  explicit HttpServer(bool write = true) : httpPort(FreePort()), server(config(httpPort, write)) {}
  // Static because it runs while the object is still being constructed, so it may use only its
  // arguments. Each setting is a line of its own and needs its line end.
  static Server::Config config(int port, bool write) {
    Server::Config cfg;
    cfg.extra = fmt::format("httpPort = {}\nhttpWrite = {}\n", port, write ? "on" : "off");
    return cfg;
  }
  // Returns a new client each time, aimed at the local listener. The read timeout of 60 seconds
  // leaves room for slow answers, such as an append of 70000 lines.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", httpPort);
    c.set_read_timeout(60);
    return c;
  }
  // Must stay declared before server: members are initialized in declaration order, and the
  // server's configuration is built from this value.
  int httpPort;
  Server server;
};

// 2023-11-14 22:13:20 UTC.
constexpr uint32_t kT0 = 1700000000;

// The measures of the fixtures below: an instant metric 1 with two digits, a cumulative
// metric 2 with one digit, and metric 3 without measures.
void LoadSmallFixture(int port) {
  // Loads over the binary protocol, so it works with HTTP writes off too. The times are chosen for
  // the period tests: kT0 and kT0 + 60 lie in the hour from 22:00, kT0 + 7200 is 00:13:20 of the
  // next day, and the hour from 23:00 stays empty. A failed ASSERT leaves only this function, not
  // the test that called it.
  WireClient k(port);
  ASSERT_EQ(k.Status(AddMetric(1, kInstant, 2)), 0);
  ASSERT_EQ(k.Status(AddMetric(2, kCumulative, 1)), 0);
  ASSERT_EQ(k.Status(AddMetric(3, kInstant, 0)), 0);
  ASSERT_EQ(k.Append(1, {{kT0, 1.5}, {kT0 + 60, 2.25}, {kT0 + 7200, -3}}).Written, 3);
  ASSERT_EQ(k.Append(2, {{kT0, 10}, {kT0 + 3600, 15.5}}).Written, 2);
}

// Runs a table of GET requests against the small fixture and compares each body byte for byte, so
// spaces, field order, line ends and the number of digits are all part of what is checked.
// Afterwards it checks the paging header and the API description.
TEST(HttpApi, EndpointsAnswerTheirMainPaths) {
  HttpServer h;
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  LoadSmallFixture(h.server.Port());
  // The headers matter where the path has no format parameter: an Accept header of text/csv then
  // selects CSV.
  struct Case {
    std::string path;
    httplib::Headers headers;
    std::string contentType;
    std::string body;
  };
  const std::string jsonType = "application/json", csv = "text/csv; charset=utf-8";
  // Lists run from newest to oldest, and until and to are exclusive: until=2023-11-15T00:13:20Z is
  // 1700007200, so the measure at that second is left out. A total counts from the metric's first
  // measure, 15.5 - 10 = 5.5. An average has two digits more than the metric, (1.5 + 2.25) / 2 =
  // 1.8750. The day 1699920000 is kT0 less 80000 seconds, its midnight. The current values keep
  // the order of the ids asked for and leave out the unknown 9.
  const Case cases[] = {
      {"/api/v1/metrics/1",
       {},
       jsonType,
       R"({"metric": 1, "type": "instant", "digits": 2, "time": "2023-11-15T00:13:20+00:00", "value": -3.00})"
       "\n"},
      {"/api/v1/metrics/3?times=unix",
       {},
       jsonType,
       R"({"metric": 3, "type": "instant", "digits": 0, "time": null, "value": null})"
       "\n"},
      {"/api/v1/metrics/2?format=csv",
       {},
       csv,
       "metric,type,digits,time,value\n2,cumulative,1,2023-11-14T23:13:20+00:00,15.5\n"},
      {"/api/v1/metrics/1/measures",
       {},
       jsonType,
       "[\n"
       R"(  {"time": "2023-11-15T00:13:20+00:00", "value": -3.00},)"
       "\n"
       R"(  {"time": "2023-11-14T22:14:20+00:00", "value": 2.25},)"
       "\n"
       R"(  {"time": "2023-11-14T22:13:20+00:00", "value": 1.50})"
       "\n]\n"},
      {"/api/v1/metrics/1/measures?since=1700000060&until=2023-11-15T00:13:20Z&times=unix",
       {},
       jsonType,
       "[\n  {\"time\": 1700000060, \"value\": 2.25}\n]\n"},
      {"/api/v1/metrics/1/measures?since=1700000061&until=1700000062", {}, jsonType, "[]\n"},
      {"/api/v1/metrics/2/measures?times=unix",
       {{"Accept", "text/csv"}},
       csv,
       "time,value,total\n1700003600,15.5,5.5\n1700000000,10.0,0.0\n"},
      // The measure before the range gives the oldest listed one its total.
      {"/api/v1/metrics/2/measures?since=1700003600&times=unix&format=csv",
       {},
       csv,
       "time,value,total\n1700003600,15.5,5.5\n"},
      {"/api/v1/metrics/3/measures?format=csv", {}, csv, "time,value\n"},
      // An hour without measures between two with measures is a blank period; a period's
      // start is the newest measure before it, as the binary answer gives it.
      {"/api/v1/metrics/1/periods?by=hour&from=2023-11-14&to=2023-11-16&format=csv",
       {},
       csv,
       "period,start,end,min,max,avg\n"
       "2023-11-15T00:00:00+00:00,2023-11-14T22:14:20+00:00,2023-11-15T00:13:20+00:00,-3.00,"
       "-3.00,-3.0000\n"
       "2023-11-14T23:00:00+00:00,,,,,\n"
       "2023-11-14T22:00:00+00:00,2023-11-14T22:13:20+00:00,2023-11-14T22:14:20+00:00,1.50,2.25,"
       "1.8750\n"},
      {"/api/v1/metrics/1/periods?by=day&from=2023-11-14&to=2023-11-15&agg=max&times=unix",
       {},
       jsonType,
       "[\n  {\"period\": 1699920000, \"start\": 1700000000, \"end\": 1700000060, \"max\": "
       "2.25}\n]\n"},
      {"/api/v1/metrics/2/periods?by=day&from=2023-11-01&to=2023-11-30&format=csv",
       {},
       csv,
       "period,start,end,start_value,end_value,increase\n"
       "2023-11-14T00:00:00+00:00,2023-11-14T22:13:20+00:00,2023-11-14T23:13:20+00:00,10.0,15.5,"
       "5.5\n"},
      {"/api/v1/current?ids=2,9,1,3&times=unix",
       {},
       jsonType,
       "[\n  {\"metric\": 2, \"time\": 1700003600, \"value\": 15.5},\n"
       "  {\"metric\": 1, \"time\": 1700007200, \"value\": -3.00},\n"
       "  {\"metric\": 3, \"time\": null, \"value\": null}\n]\n"},
      {"/api/v1/metrics?times=unix",
       {},
       jsonType,
       "[\n  {\"metric\": 1, \"type\": \"instant\", \"digits\": 2, \"time\": 1700007200, "
       "\"value\": -3.00},\n"
       "  {\"metric\": 2, \"type\": \"cumulative\", \"digits\": 1, \"time\": 1700003600, "
       "\"value\": 15.5},\n"
       "  {\"metric\": 3, \"type\": \"instant\", \"digits\": 0, \"time\": null, \"value\": "
       "null}\n]\n"},
      {"/api/v1/metrics?start=2&limit=1&times=unix&format=csv",
       {},
       csv,
       "metric,type,digits,time,value\n2,cumulative,1,1700003600,15.5\n"},
      {"/api/v1/metrics?start=4", {}, jsonType, "[]\n"},
  };
  httplib::Client c = h.Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Get(tc.path, tc.headers);
    // A result without a response must not be dereferenced, so this stops the test and prints the
    // transport error instead.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), tc.contentType);
    EXPECT_EQ(r->body, tc.body);
  }
  // A full page names where the next one starts; the last one does not.
  auto first = c.Get("/api/v1/metrics?limit=2");
  ASSERT_TRUE(first);
  // Metrics 1 and 2 fill the limit of 2, so the header names 3. The next request passes that
  // number as start, gets the one metric left and must see no header.
  EXPECT_EQ(first->get_header_value("X-Next-Start"), "3");
  auto last = c.Get("/api/v1/metrics?start=3&limit=2");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->has_header("X-Next-Start"));
  auto doc = c.Get("/api/v1/openapi.json");
  ASSERT_TRUE(doc);
  // The last argument turns exceptions off: text that is no JSON gives a discarded value, which
  // the next line turns into a test failure.
  const json api = json::parse(doc->body, nullptr, false);
  ASSERT_FALSE(api.is_discarded());
  EXPECT_EQ(api["openapi"], "3.0.3");
  for (const char* p : {"/api/v1/metrics", "/api/v1/metrics/{id}", "/api/v1/metrics/{id}/measures",
                        "/api/v1/metrics/{id}/periods", "/api/v1/current", "/api/v1/status"})
    EXPECT_TRUE(api["paths"].contains(p)) << p;
  EXPECT_EQ(h.server.Stop(), 0);
}

// Checks that each refused request gets the right HTTP status and a JSON body with an error name,
// a number and a message. None of the requests succeeds, so the fixture stays as loaded and the
// order of the cases does not matter.
TEST(HttpApi, ErrorsMapToStatuses) {
  HttpServer h;
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  LoadSmallFixture(h.server.Port());
  // The body is sent only when the method is POST; GET and DELETE cases leave it empty.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
    // Zero for BadRequest, NotFound and PayloadTooLarge; the errors about metrics and ranges have
    // a number of their own, such as 1 for NoMetric.
    int code;
  };
  // Several cases sit just past a limit: 4294967296 is one more than 32 bits hold, and
  // firstHour=24 follows the last hour, 23. Equal from and to are an InvalidRange because to is
  // exclusive, which leaves no day between them. Metric 2 is cumulative, so agg=min is refused for
  // it although metric 1 would take it. Metric 5 is never created, as each attempt has another
  // fault in its body.
  const Case cases[] = {
      {"GET", "/api/v1/metrics/9", "", 404, "NoMetric", 1},
      {"GET", "/api/v1/metrics/9/measures", "", 404, "NoMetric", 1},
      {"GET", "/api/v1/metrics/9/periods?by=day&from=2023-11-01&to=2023-11-02", "", 404, "NoMetric",
       1},
      {"GET", "/api/v1/metrics/x1", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/metrics/4294967296/measures", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/metrics/1/measures?since=yesterday", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/metrics/1/measures?since=20&until=10", "", 400, "InvalidRange", 8},
      {"GET", "/api/v1/metrics/1/measures?format=xml", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/metrics/1/periods?by=week&from=2023-11-01&to=2023-11-02", "", 400,
       "BadRequest", 0},
      {"GET", "/api/v1/metrics/1/periods?by=day&from=2023-11-01", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/metrics/1/periods?by=day&from=2023-11-05&to=2023-11-02", "", 400,
       "InvalidRange", 8},
      {"GET", "/api/v1/metrics/1/periods?by=day&from=2023-11-05&to=2023-11-05", "", 400,
       "InvalidRange", 8},
      {"GET", "/api/v1/metrics/1/periods?by=day&from=2023-11-01&to=2023-11-02&agg=sum", "", 400,
       "BadRequest", 0},
      {"GET", "/api/v1/metrics/1/periods?by=day&from=2023-11-01&to=2023-11-02&firstHour=24", "",
       400, "BadRequest", 0},
      {"GET", "/api/v1/metrics/2/periods?by=day&from=2023-11-01&to=2023-11-02&agg=min", "", 400,
       "BadRequest", 0},
      {"GET", "/api/v1/current", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/current?ids=1,,2", "", 400, "BadRequest", 0},
      {"GET", "/api/v1/nothing", "", 404, "NotFound", 0},
      {"POST", "/api/v1/metrics", R"({"metric": 1, "type": "instant", "digits": 2})", 409,
       "Duplicate", 2},
      {"POST", "/api/v1/metrics", R"({"metric": 5, "type": "instant", "digits": 8})", 400,
       "WrongFracDigits", 4},
      {"POST", "/api/v1/metrics", R"({"metric": 0, "type": "instant", "digits": 1})", 400,
       "EmptyMetricID", 7},
      {"POST", "/api/v1/metrics", R"({"metric": 5, "type": "gauge", "digits": 1})", 400,
       "BadRequest", 0},
      {"POST", "/api/v1/metrics", "{\"metric\": 5,", 400, "BadRequest", 0},
      {"POST", "/api/v1/metrics", std::string(5000, ' '), 413, "PayloadTooLarge", 0},
      {"POST", "/api/v1/metrics/9/measures", "1700000000,1\n", 404, "NoMetric", 1},
      // Only the writes take a body; any other request with one is refused unread.
      {"POST", "/api/v1/current", "1", 413, "PayloadTooLarge", 0},
      {"POST", "/metrics", std::string(100000, 'x'), 413, "PayloadTooLarge", 0},
      {"DELETE", "/api/v1/metrics/9", "", 404, "NoMetric", 1},
      {"DELETE", "/api/v1/metrics/9/measures", "", 404, "NoMetric", 1},
  };
  httplib::Client c = h.Client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // Every POST is labelled text/csv, even those that carry JSON. The Duplicate and
    // WrongFracDigits answers therefore also show that creating a metric reads its body as JSON
    // whatever the label says.
    httplib::Result r = tc.method == "GET"    ? c.Get(tc.path)
                        : tc.method == "POST" ? c.Post(tc.path, tc.body, "text/csv")
                                              : c.Delete(tc.path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, tc.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    const json e = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(e.is_object()) << r->body;
    EXPECT_EQ(e["error"], tc.error) << r->body;
    EXPECT_EQ(e["code"], tc.code) << r->body;
    // Only the type is checked, so the wording of messages can change without breaking the test.
    EXPECT_TRUE(e["message"].is_string()) << r->body;
  }
  EXPECT_EQ(h.server.Stop(), 0);
}

// With httpWrite off, the four kinds of write are answered 403 and leave the data alone. The
// fixture still loads, because the setting does not touch the binary port.
TEST(HttpApi, WritesAreRefusedUnlessTurnedOn) {
  HttpServer h(false);
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  LoadSmallFixture(h.server.Port());
  httplib::Client c = h.Client();
  // The four requests run here, in the order written, before any answer is looked at. Each would
  // be valid with writes on: metric 7 is new, 1800000000 is later than every stored time, and
  // metrics 1 and 2 exist. A 403 can thus come only from the setting.
  const httplib::Result answers[] = {
      c.Post("/api/v1/metrics", R"({"metric": 7, "type": "instant", "digits": 2})",
             "application/json"),
      c.Post("/api/v1/metrics/1/measures", "1800000000,5\n", "text/csv"),
      c.Delete("/api/v1/metrics/1/measures"),
      c.Delete("/api/v1/metrics/2"),
  };
  for (const httplib::Result& r : answers) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false)["error"], "WritesOff");
  }
  // Nothing changed.
  EXPECT_EQ(c.Get("/api/v1/metrics/7")->status, 404);
  WireClient k(h.server.Port());
  // These counts are the fixture's own, three and two, read over the binary protocol so that the
  // check does not rest on the HTTP side alone.
  EXPECT_EQ(k.ListAllInstant(1)->size(), 3u);
  EXPECT_EQ(k.ListAllCumulative(2)->size(), 2u);
  EXPECT_EQ(h.server.Stop(), 0);
}

// Writes over HTTP and reads back over one open binary connection, which shows that both sides
// work on the same data. The steps build on each other: create, append, delete the measures, then
// delete the metric.
TEST(HttpApi, WritesGoThroughTheWorker) {
  HttpServer h;
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  httplib::Client c = h.Client();
  auto added = c.Post("/api/v1/metrics", R"({"metric": 7, "type": "cumulative", "digits": 1})",
                      "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
  WireClient k(h.server.Port());
  ASSERT_TRUE(k.Send(GetMetric(7)));
  // The reply is exactly 7 bytes: the kind of reply, four bytes of metric id, the type and the
  // digits. Reading another count would leave the connection out of step for the later calls on k.
  auto value = k.Read(7);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[0], kValue);
  EXPECT_EQ(U32(*value, 1), 7u);
  EXPECT_EQ((*value)[5], kCumulative);
  EXPECT_EQ((*value)[6], 1);

  auto r = c.Post("/api/v1/metrics/7/measures", "1700000000,1\n1700000060,3.5\n", "text/csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"stored\": 2}\n");
  // Newest first, with totals counted from the first measure: 3.5 - 1 = 2.5, and 0 for the first
  // itself.
  EXPECT_EQ(*k.ListAllCumulative(7),
            (std::vector<CumulativeMeasure>{{1700000060, 3.5, 2.5}, {1700000000, 1, 0}}));

  auto d = c.Delete("/api/v1/metrics/7/measures");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 204);
  EXPECT_EQ(*k.ListAllCumulative(7), std::vector<CumulativeMeasure>{});
  // The metric stays.
  EXPECT_EQ(c.Get("/api/v1/metrics/7")->body,
            "{\"metric\": 7, \"type\": \"cumulative\", \"digits\": 1, \"time\": null, "
            "\"value\": null}\n");
  d = c.Delete("/api/v1/metrics/7");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 204);
  // Asked on the connection that saw the metric earlier, so the removal must be visible to clients
  // already connected.
  EXPECT_EQ(k.Status(GetMetric(7)), kErrNoMetric);
  EXPECT_EQ(h.server.Stop(), 0);
}

// A body of n lines "T,V" from t0 on, a minute apart, values counting up by 0.5.
std::string CsvLines(uint32_t t0, int n) {
  // Line i, counted from 0, holds t0 + 60 * i and 0.5 * i, so times strictly increase and one
  // digit is enough for each value. The metrics made for these bodies have one digit for that
  // reason.
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{},{}\n", t0 + 60u * i, 0.5 * i);
  return s;
}

// An append is not all or nothing: the lines before the first bad one stay stored, and the answer
// gives their count with the error and the line. Each case is checked twice, in the answer and by
// listing the metric afterwards.
TEST(HttpApi, AppendSaysHowManyWereStoredAndWhyItStopped) {
  HttpServer h;
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  struct Case {
    std::string name, contentType, body;
    int status;
    int64_t stored;
    std::string error;  // empty when all were stored
    // Counted from 1, and compared only when an error is expected.
    int line;
  };
  const std::string big = CsvLines(kT0, 70000);  // more than one request to the worker
  // Line 66001 goes back in time: the second request stops there.
  std::string bigExpired = CsvLines(kT0, 66000) + "1000,1\n" + CsvLines(kT0 + 4000000, 10);
  const Case cases[] = {
      {"csv with header", "text/csv", "value,time\n1.5,1700000000\n2,2023-11-14T22:14:20Z\n", 200,
       2, "", 0},
      {"csv without line end", "text/csv", "1700000000,1.5\r\n1700000060,2", 200, 2, "", 0},
      {"json lines", "application/x-ndjson",
       "{\"time\": 1700000000, \"value\": 1.5}\n\n{\"time\": \"2023-11-14T22:14:20Z\", \"value\": "
       "2}\n",
       200, 2, "", 0},
      {"expired", "text/csv", "1700000000,1\n1700000060,2\n1700000060,3\n1700000120,4\n", 400, 2,
       "ExpiredMeasure", 3},
      {"bad line", "text/csv", "1700000000,1\n1700000060,two\n1700000120,3\n", 400, 1, "BadRequest",
       2},
      {"bad json line", "application/x-ndjson", "{\"time\": 1700000000, \"value\": 1}\n{\"time\"\n",
       400, 1, "BadRequest", 2},
      {"long line", "text/csv", "1700000000,1\n" + std::string(5000, '1') + "\n", 400, 1,
       "BadRequest", 2},
      {"many", "text/csv", big, 200, 70000, "", 0},
      {"many, expired late", "text/csv", bigExpired, 400, 66000, "ExpiredMeasure", 66001},
  };
  httplib::Client c = h.Client();
  WireClient k(h.server.Port());
  uint32_t id = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh metric for each case: the bodies begin at the same time, so in a shared metric the
    // second case would already be expired.
    ++id;
    ASSERT_EQ(k.Status(AddMetric(id, kInstant, 1)), 0);
    auto r = c.Post(fmt::format("/api/v1/metrics/{}/measures", id), tc.body, tc.contentType);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, tc.status) << r->body;
    const json j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["stored"], tc.stored) << r->body;
    if (tc.error.empty()) {
      EXPECT_FALSE(j.contains("error")) << r->body;
    } else {
      EXPECT_EQ(j["error"], tc.error) << r->body;
      EXPECT_EQ(j["line"], tc.line) << r->body;
    }
    // Lists what the server really holds, so a wrong count in the answer cannot pass unnoticed.
    auto stored = k.ListAllInstant(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(static_cast<int64_t>(stored->size()), tc.stored);
  }
  EXPECT_EQ(h.server.Stop(), 0);
}

// ---- equal to the binary protocol ----------------------------------------------------------

TEST(HttpApi, StatusEqualsTheBinaryStatusReply) {
  // Asks for the status over both protocols and compares field by field. Nothing is written
  // between the two requests, so the metric count and the log's number and size must be equal,
  // while the uptime may have grown.
  HttpServer h;
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  LoadSmallFixture(h.server.Port());
  // The binary reply: value, length, five 8-byte counts, the connections, the version.
  WireClient k(h.server.Port());
  ASSERT_TRUE(k.Send(GetStatus()));
  auto head = k.Read(3);
  ASSERT_TRUE(head);
  ASSERT_EQ((*head)[0], kValue);
  // The first three bytes are the kind of reply and a 2-byte length, which says how much to read
  // here.
  auto body = k.Read(U16(*head, 1));
  ASSERT_TRUE(body);
  // The five counts take bytes 0 to 39 and the version text starts at byte 45, so a shorter body
  // would make the reads below run past its end.
  ASSERT_GE(body->size(), 45u);
  // Joins two 4-byte reads, the low half first. Both are widened to 64 bits before the shift,
  // since a 32-bit value cannot be shifted by 32.
  const auto u64 = [&](size_t off) {
    return uint64_t{U32(*body, off)} | uint64_t{U32(*body, off + 4)} << 32;
  };
  httplib::Client c = h.Client();
  auto r = c.Get("/api/v1/status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const json st = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(st.is_object()) << r->body;
  EXPECT_GE(st["uptime_seconds"].get<uint64_t>(), u64(0));  // asked later
  EXPECT_EQ(st["metrics"], 3);
  EXPECT_EQ(st["metrics"].get<uint64_t>(), u64(8));
  EXPECT_EQ(st["log_number"].get<uint64_t>(), u64(16));
  EXPECT_EQ(st["log_bytes"].get<uint64_t>(), u64(24));
  // The binary reply says "no snapshot" with 0, the JSON with null.
  if (u64(32) == 0)
    EXPECT_TRUE(st["snapshot"].is_null());
  else
    EXPECT_EQ(st["snapshot"].get<uint64_t>(), u64(32));
  // k is still open; the fixture's own connection may not have been closed yet.
  EXPECT_GE(st["connections"].get<uint32_t>(), 1u);
  EXPECT_EQ(st["version"], std::string(body->begin() + 45, body->end()));
  EXPECT_EQ(h.server.Stop(), 0);
}

// Renders a number with a fixed count of decimals, as the HTTP lists do: -3 with two digits gives
// "-3.00".
std::string Fixed(double v, int digits) {
  return fmt::format("{:.{}f}", v, digits);
}

// Enough measures for many sealed pages, in two metrics; returns their count.
constexpr int kMany = 30000;

// The times are 97 seconds apart and span more than 33 days from kT0, so the period queries below,
// from 15 November to 10 December, have data on both sides of their range.
void LoadMany(WireClient& k) {
  ASSERT_EQ(k.Status(AddMetric(1, kInstant, 2)), 0);
  ASSERT_EQ(k.Status(AddMetric(2, kCumulative, 1)), 0);
  std::vector<Measure> inst, cum;
  double total = 0;
  for (int i = 0; i < kMany; ++i) {
    const uint32_t t = kT0 + 97u * static_cast<uint32_t>(i);
    // Rounded to two decimals to fit the metric's digits: for i = 100, sin(1) * 10000 is about
    // 8414.7, which becomes 84.15.
    inst.push_back({t, std::round(std::sin(i * 0.01) * 10000) / 100});
    // Adds between 0 and 6 in steps of 0.5, for example 3.5 for i = 1, so the total never falls.
    // Halves are exact in a double and fit the metric's one digit, so adding them up brings in no
    // rounding error.
    total += (i * 7) % 13 * 0.5;
    cum.push_back({t, total});
  }
  ASSERT_EQ(k.Append(1, inst).Written, kMany);
  ASSERT_EQ(k.Append(2, cum).Written, kMany);
}

// Returns a failure as text instead of asserting. That text cannot equal an expected list, so the
// caller's comparison fails and prints the reason.
std::string Get(httplib::Client& c, const std::string& path) {
  auto r = c.Get(path);
  if (!r) return "request failed: " + httplib::to_string(r.error());
  if (r->status != 200) return fmt::format("status {}: {}", r->status, r->body);
  return r->body;
}

// Builds the expected CSV from the records of the binary answer and compares it with the HTTP
// body. A difference in range, order, rounding or totals between the two protocols shows up as
// differing text.
TEST(HttpApi, ListsEqualTheBinaryProtocolsAnswers) {
  HttpServer h;
  ASSERT_TRUE(h.server.Start()) << h.server.Err();
  WireClient k(h.server.Port());
  LoadMany(k);
  httplib::Client c = h.Client();
  // One bound falls between measures and one on a measure. since is 5 seconds after measure 1000,
  // so the list begins with 1001; until is the time of measure 25000, which is excluded. That
  // leaves 23999 measures.
  const uint32_t since = kT0 + 97 * 1000 + 5, until = kT0 + 97 * 25000;

  // Instant measures, whole and in a range.
  for (auto [path, req] :
       {std::pair{std::string("/api/v1/metrics/1/measures?format=csv&times=unix"),
                  ListAllInstant(1)},
        std::pair{fmt::format("/api/v1/metrics/1/measures?format=csv&times=unix&since={}&until={}",
                              since, until),
                  ListInstant(1, since, until)}}) {
    SCOPED_TRACE(path);
    auto s = k.Call(req, kInstantRecord);
    ASSERT_EQ(s.end, WireClient::End::EndByte);
    std::string want = "time,value\n";
    // An instant record holds a 4-byte time and then the value as an 8-byte double.
    for (const Bytes& r : s.records) want += fmt::format("{},{}\n", U32(r, 0), Fixed(F64(r, 4), 2));
    // Without this, two empty lists would count as equal.
    EXPECT_GT(s.records.size(), 1000u);
    EXPECT_EQ(Get(c, path), want);
  }
  // Cumulative measures with their totals.
  for (auto [path, req] :
       {std::pair{std::string("/api/v1/metrics/2/measures?format=csv&times=unix"),
                  ListAllCumulative(2)},
        std::pair{fmt::format("/api/v1/metrics/2/measures?format=csv&times=unix&since={}&until={}",
                              since, until),
                  ListCumulative(2, since, until)}}) {
    SCOPED_TRACE(path);
    // The record adds the total after the value, at byte 12. In the ranged request the oldest
    // record's total depends on measures outside the range.
    auto s = k.Call(req, kCumulativeRecord);
    ASSERT_EQ(s.end, WireClient::End::EndByte);
    std::string want = "time,value,total\n";
    for (const Bytes& r : s.records)
      want += fmt::format("{},{},{}\n", U32(r, 0), Fixed(F64(r, 4), 1), Fixed(F64(r, 12), 1));
    EXPECT_EQ(Get(c, path), want);
  }
  // Periods of both kinds.
  const Date from{2023, 11, 15}, to{2023, 12, 10};
  for (uint8_t by : {kByHour, kByDay}) {
    const char* byName = by == kByHour ? "hour" : "day";
    // Two aggregates of 8 bytes each follow the header, hence the 16. The bits kMin | kAvg and the
    // first hour 3 must match agg=min,avg and firstHour=3 in the HTTP path below.
    auto s = k.Call(ListInstantPeriods(1, from, to, by, kMin | kAvg, 3), kPeriodHeader + 16);
    ASSERT_EQ(s.end, WireClient::End::EndByte);
    std::string want = "period,start,end,min,avg\n";
    for (const Bytes& r : s.records) {
      // A blank period has zero for both start and end, and in CSV its four columns after the
      // period are empty.
      if (U32(r, 4) == 0 && U32(r, 8) == 0)
        want += fmt::format("{},,,,\n", U32(r, 0));
      else
        want += fmt::format("{},{},{},{},{}\n", U32(r, 0), U32(r, 4), U32(r, 8),
                            Fixed(F64(r, 12), 2), Fixed(F64(r, 20), 4));
    }
    EXPECT_EQ(Get(c, fmt::format("/api/v1/metrics/1/periods?by={}&from=2023-11-15&to=2023-12-10&"
                                 "agg=min,avg&firstHour=3&format=csv&times=unix",
                                 byName)),
              want);

    // The last argument is a first hour of 0, which the HTTP path below leaves to its default. The
    // record holds only the start and end values; the increase is worked out here as their
    // difference.
    s = k.Call(ListCumulativePeriods(2, from, to, by, 0), kCumulativePeriodRecord);
    ASSERT_EQ(s.end, WireClient::End::EndByte);
    want = "period,start,end,start_value,end_value,increase\n";
    for (const Bytes& r : s.records)
      want +=
          fmt::format("{},{},{},{},{},{}\n", U32(r, 0), U32(r, 4), U32(r, 8), Fixed(F64(r, 12), 1),
                      Fixed(F64(r, 20), 1), Fixed(F64(r, 20) - F64(r, 12), 1));
    EXPECT_EQ(Get(c, fmt::format("/api/v1/metrics/2/periods?by={}&from=2023-11-15&to=2023-12-10&"
                                 "format=csv&times=unix",
                                 byName)),
              want);
  }
  // Current values.
  auto cur = k.ListCurrentValues({2, 1});
  ASSERT_TRUE(cur);
  ASSERT_EQ(cur->size(), 2u);
  // The ids are asked for as 2, 1, so the rows must come in that order and not sorted, each with
  // its own metric's digits: one for metric 2, two for metric 1.
  EXPECT_EQ(Get(c, "/api/v1/current?ids=2,1&format=csv&times=unix"),
            fmt::format("metric,time,value\n2,{},{}\n1,{},{}\n", (*cur)[0].Timestamp,
                        Fixed((*cur)[0].Value, 1), (*cur)[1].Timestamp, Fixed((*cur)[1].Value, 2)));
  EXPECT_EQ(h.server.Stop(), 0);
}

}  // namespace
}  // namespace itest
