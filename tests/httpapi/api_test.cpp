// The API's handlers over a scripted backend, on an in-process listener: what only a backend
// can make happen (a listing of metrics, damage in the middle of a stream, a stopping server).

#include "httpapi/api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "transform/raw.h"

namespace zolt::httpapi {
namespace {

// Answers handlers from fields the test sets. Handlers run on the server's threads, so a test
// changes the plain fields only between its requests; the log of pages asked for is likewise read
// after the answers have arrived.
class FakeBackend final : public Backend {
 public:
  std::vector<MetricEntry> metrics;
  std::atomic<bool> stopping = false;
  // Measures lists write this many measures and then fail, when cut is set.
  uint32_t measures = 3;
  bool cut = false;
  std::vector<std::pair<uint32_t, uint32_t>> listed;  // the (start, limit) asked for

  std::expected<MetricDesc, uint16_t> DescribeMetric(uint32_t id) override {
    // The first entry with the ID wins. An unknown ID is an error value, not an empty description.
    for (const MetricEntry& e : metrics)
      if (e.Metric.ID == id) return e.Metric;
    return std::unexpected(proto::ErrNoMetric);
  }
  std::expected<std::vector<MetricEntry>, uint16_t> ListMetrics(uint32_t start,
                                                                uint32_t limit) override {
    listed.emplace_back(start, limit);
    std::vector<MetricEntry> page;
    // Takes the first limit entries at or above start in the vector's own order, so tests must
    // push metrics by ascending ID. With IDs 3, 5 and 9 and a limit of 2, start 0 gives 3 and 5,
    // and start 6 gives 9.
    for (const MetricEntry& e : metrics)
      if (e.Metric.ID >= start && page.size() < limit) page.push_back(e);
    return page;
  }
  uint16_t CreateMetric(const proto::AddMetricReq&) override { return 0; }
  uint16_t RemoveMetric(uint32_t) override { return 0; }
  uint16_t RemoveMeasures(uint32_t, uint32_t) override { return 0; }
  // Reports code 0 and every measure as stored, keeping none of them.
  AppendOutcome Append(uint32_t, std::vector<proto::Measure> ms) override {
    return {0, static_cast<int64_t>(ms.size())};
  }
  ListOutcome Measures(uint32_t, zolt::MetricType, const MeasuresQuery&,
                       bin::Writer& dst) override {
    auto w = transform::NewInstantMeasureWriter(dst, 0);
    // Newest first: with measures at 3 the timestamps are 3, 2, 1, all with value 1. A Feed that
    // returns false ends the list there.
    for (uint32_t t = measures; t > 0; --t)
      if (!w->Feed(t, 1)) return {};
    // Returns before Close, so the stream never gets its end and the handler has only this outcome
    // to tell it what happened.
    if (cut) return ListOutcome::CutShort("read stored pages of metric 1: damaged page 9");
    (void)w->Close();
    return {};
  }
  ListOutcome Periods(uint32_t, zolt::MetricType, const PeriodsQuery&, bin::Writer&) override {
    return {};
  }
  // Closes the stream without a single record, so a request for one metric shows a null time and
  // value even if its entry carries a measure.
  ListOutcome CurrentValues(std::vector<uint32_t>, bin::Writer& dst) override {
    (void)transform::NewCurrentValueWriter(dst)->Close();
    return {};
  }
  proto::ServerStatus status;
  proto::ServerStatus Status() override { return status; }
  bool Stopping() const override { return stopping; }
};

// The API over a FakeBackend on a loopback port of its own.
struct Listener {
  explicit Listener(bool write = false) {
    // The handlers keep a pointer to backend and the logger keeps this, so the Listener must stay
    // where it was built. Log can be called on a server thread, hence the lock.
    Register(server, Options{.Server = &backend, .Write = write, .Log = [this](std::string_view l) {
                               std::lock_guard lock(mu);
                               logged += std::string(l) + "\n";
                             }});
    // Binding before the thread starts makes the port known when the constructor returns. A port
    // picked by the system keeps tests that run side by side from colliding.
    port = server.bind_to_any_port("127.0.0.1");
    // Connections wait in the backlog until the loop accepts them.
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // The loop has to end and the thread be joined before the members go: a thread destroyed while
  // joinable terminates the process, and mu and logged are destroyed before the server whose
  // handlers use them.
  ~Listener() {
    server.stop();
    thread.join();
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }

  FakeBackend backend;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string Logged() {
    // Returns a copy made under the lock, as a handler may still be adding lines.
    std::lock_guard lock(mu);
    return logged;
  }

 private:
  std::mutex mu;
  std::string logged;
};

MetricEntry Entry(uint32_t id, bool withMeasure) {
  // The value stays 2.25 even without a measure, so a handler that ignored the flag would print it
  // instead of null. With one digit, 2.25 is an exact tie and rounds to the even digit, giving
  // 2.2.
  return MetricEntry{{id, Instant, 1}, withMeasure, withMeasure ? 1700000000u : 0, 2.25};
}

TEST(HttpApiHandlers, MetricsArePagedByStartingID) {
  Listener l;
  // Metric 5 alone has no measure, which puts a row of each kind on the first page.
  for (uint32_t id : {3u, 5u, 9u}) l.backend.metrics.push_back(Entry(id, id != 5));
  httplib::Client c = l.Client();

  auto first = c.Get("/api/v1/metrics?limit=2&times=unix");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body,
            "[\n"
            "  {\"metric\": 3, \"type\": \"instant\", \"digits\": 1, \"time\": 1700000000, "
            "\"value\": 2.2},\n"
            "  {\"metric\": 5, \"type\": \"instant\", \"digits\": 1, \"time\": null, \"value\": "
            "null}\n]\n");
  // The page is full with two rows, so the next one starts after its last ID: 5 + 1 = 6. The next
  // request uses that number.
  ASSERT_EQ(first->get_header_value("X-Next-Start"), "6");

  auto last = c.Get("/api/v1/metrics?start=6&limit=2&format=csv&times=unix");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "metric,type,digits,time,value\n9,instant,1,1700000000,2.2\n");
  EXPECT_FALSE(last->has_header("X-Next-Start"));  // a page that is not full is the last

  auto none = c.Get("/api/v1/metrics?start=10");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "[]\n");
  // Shows the defaults as well: start is 0 when left out, and limit is 1000.
  EXPECT_EQ(l.backend.listed,
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {6, 2}, {10, 1000}}));

  // The accepted limits end at 1 and 10000, and 4294967296 is one past the largest 32-bit ID; it
  // must be refused, not wrapped to 0.
  for (const char* bad : {"/api/v1/metrics?limit=0", "/api/v1/metrics?limit=10001",
                          "/api/v1/metrics?start=-1", "/api/v1/metrics?start=4294967296"}) {
    auto r = c.Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  EXPECT_EQ(l.backend.listed.size(), 3u);  // the bad pages never reached the backend
}

TEST(HttpApiHandlers, StreamsWithoutHoldingTheListAndCutsItShortOnDamage) {
  Listener l;
  l.backend.metrics.push_back(Entry(1, true));
  l.backend.measures = 200000;  // several pieces of the answer
  httplib::Client c = l.Client();
  size_t pieces = 0;
  std::string body;
  // The receiver gets the body as it arrives. At about 2 MB of text, more than ten calls show that
  // it came in parts.
  auto whole =
      c.Get("/api/v1/metrics/1/measures?format=csv&times=unix", [&](const char* data, size_t n) {
        ++pieces;
        body.append(data, n);
        return true;
      });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_GT(pieces, 10u);
  // One line for each of the 200000 measures, and one for the header.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 200001);
  EXPECT_TRUE(body.starts_with("time,value\n200000,1.0\n199999,1.0\n")) << body.substr(0, 100);
  EXPECT_TRUE(body.ends_with("\n2,1.0\n1,1.0\n"));

  // Damage after the answer began: the client sees the answer end early, never a whole one.
  l.backend.cut = true;
  auto cut = c.Get("/api/v1/metrics/1/measures");
  // A failed result is false and is not dereferenced. If the client does report a 200, the body
  // must lack the bracket that closes the JSON list.
  EXPECT_FALSE(cut && cut->status == 200 && cut->body.ends_with("]\n"));
  EXPECT_NE(l.Logged().find("damaged page 9"), std::string::npos) << l.Logged();
}

TEST(HttpApiHandlers, StatusShowsEveryFieldAndNoSnapshotAsNull) {
  Listener l;
  httplib::Client c = l.Client();
  struct Case {
    uint64_t snapshot;
    std::string path, body;
  };
  // Snapshot 0 stands for no snapshot and becomes null, while 6 is printed as a number. The quotes
  // in the version are escaped with backslashes in JSON; in CSV they are doubled and the whole
  // field is quoted. An uptime of 2^32 cut to 32 bits would print as 0.
  const Case cases[] = {
      {0, "/api/v1/status",
       "{\"uptime_seconds\": 4294967296, \"metrics\": 3, \"log_number\": 7, \"log_bytes\": "
       "123456, \"snapshot\": null, \"connections\": 2, \"version\": \"1.0 \\\"x\\\"\"}\n"},
      {6, "/api/v1/status?format=csv",
       "uptime_seconds,metrics,log_number,log_bytes,snapshot,connections,version\n"
       "4294967296,3,7,123456,6,2,\"1.0 \"\"x\"\"\"\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // Counts past 32 bits and a version that needs quoting.
    l.backend.status = {.UptimeSeconds = 1ull << 32,
                        .Metrics = 3,
                        .LogNumber = 7,
                        .LogBytes = 123456,
                        .SnapshotNumber = k.snapshot,
                        .Connections = 2,
                        .Version = "1.0 \"x\""};
    auto r = c.Get(k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body);
  }
}

TEST(HttpApiHandlers, AnswersAreCompressedWithGzipNeverBrotli) {
  Listener l;
  l.backend.metrics.push_back(Entry(1, true));
  httplib::Client c = l.Client();
  // An empty coding means that no Content-Encoding header is expected. In the second case the
  // client prefers br and still gets gzip, and with br alone the answer goes out uncompressed.
  const std::pair<const char*, const char*> cases[] = {
      {"gzip, deflate, br, zstd", "gzip"},
      {"br;q=1.0, gzip;q=0.5", "gzip;q=0.5"},
      {"br", ""},
      {"identity", ""},
  };
  for (auto [accepted, coding] : cases) {
    SCOPED_TRACE(accepted);
    auto r = c.Get("/api/v1/metrics/1?times=unix", {{"Accept-Encoding", accepted}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Only the first four characters count, so "gzip;q=0.5" is compared as "gzip"; a missing
    // header reads as an empty string, which matches the empty coding.
    EXPECT_EQ(r->get_header_value("Content-Encoding"), std::string(coding).substr(0, 4));
    // The client has undone the compression.
    EXPECT_EQ(r->body,
              "{\"metric\": 1, \"type\": \"instant\", \"digits\": 1, \"time\": null, "
              "\"value\": null}\n");
  }
}

TEST(HttpApiHandlers, AStoppingServerAnswers503) {
  // The list below also posts and deletes, so the API is registered with Write on. The metric
  // exists too, which leaves stopping as the reason to refuse.
  Listener l(true);
  l.backend.metrics.push_back(Entry(1, true));
  l.backend.stopping = true;
  httplib::Client c = l.Client();
  const httplib::Result answers[] = {
      c.Get("/api/v1/metrics/1"),
      c.Get("/api/v1/metrics/1/measures"),
      c.Get("/api/v1/current?ids=1"),
      c.Get("/api/v1/metrics"),
      c.Post("/api/v1/metrics/1/measures", "1,1\n", "text/csv"),
      c.Delete("/api/v1/metrics/1"),
  };
  // Reads and writes, single metrics and lists, all give the same JSON error with code 0.
  for (const httplib::Result& r : answers) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body,
              "{\"error\": \"Stopping\", \"code\": 0, \"message\": \"the server is "
              "stopping\"}\n");
  }
}

}  // namespace
}  // namespace zolt::httpapi
