// What an operator sets and watches: the address the server listens on, the request lines
// switched off, and the monitoring listener, scraped by hand and by a real Prometheus.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "server_harness.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

// Whether a TCP connection to the literal address and port is accepted.
bool Connects(const std::string& literal, int port) {
  // Zeroed storage large enough for either family; fields not set below, such as the IPv6 scope,
  // stay zero.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (literal.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, literal.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, literal.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof(*a);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Waits (bounded) until the output of s holds `text`.
bool WaitForOutput(Server& s, const std::string& text) {
  // At least 3000 pauses of 10 ms, so about 30 seconds. The output is searched before the process
  // is checked, so a server that printed the text and then ended still counts, while one that died
  // without it ends the wait at once.
  for (int i = 0; i < 3000; ++i) {
    if (s.Out().find(text) != std::string::npos) return true;
    if (!s.Running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Starts one server per configured literal and probes both loopback addresses, so each case proves
// that the chosen address answers and that the other one does not.
TEST(ListenAddress, OneLiteralListensThereOnly) {
  // Port 1 only serves as a probe. A refused connection also returns false, but with another
  // errno, so the test is skipped only where ::1 is not an address of this machine.
  if (!Connects("::1", 1) && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    std::string address;
    std::string reached;
    std::string missed;
  };
  // The third case writes the address in brackets in the configuration, while the probe uses the
  // bare form that Connects needs.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "::1"}, Case{"::1", "::1", "127.0.0.1"},
                        Case{"[::1]", "::1", "127.0.0.1"}}) {
    SCOPED_TRACE(c.address);
    Server::Config cfg;
    cfg.extra = "listenAddress = " + c.address + "\n";
    Server s(cfg);
    // Readiness is taken from the server's output, so the wait does not depend on which address
    // the server listens on.
    s.Spawn();
    ASSERT_TRUE(WaitForOutput(s, "database started\n")) << s.Out() << s.Err();
    // This check must come first: once the chosen address answers, a failed connection to the
    // other one can't be blamed on a server that is not up yet.
    EXPECT_TRUE(Connects(c.reached, s.Port()));
    EXPECT_FALSE(Connects(c.missed, s.Port()));
    EXPECT_EQ(s.Stop(), 0);
  }
  // Every address when the key is missing.
  Server s;
  ASSERT_TRUE(s.Start()) << s.Err();
  EXPECT_TRUE(Connects("127.0.0.1", s.Port()));
  EXPECT_TRUE(Connects("::1", s.Port()));
}

TEST(RequestLog, OffLeavesOutTheProgressLinesButNotTheRefusals) {
  // Both settings run the same requests, so the run with the default setting shows that the lines
  // looked for do appear unless they are switched off.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Server::Config cfg;
    cfg.extra = on ? "" : "requestLog = off\n";
    Server s(cfg);
    ASSERT_TRUE(s.Start()) << s.Err();
    {
      WireClient k(s.Port());
      EXPECT_EQ(k.Status(AddMetric(1, kInstant, 0)), 0);
      // The same ID again is refused with 2, Duplicate, which gives the log its refusal line.
      EXPECT_EQ(k.Status(AddMetric(1, kInstant, 0)), 2);
    }
    // The output is read after the server has ended, so lines still being written can't be missed.
    EXPECT_EQ(s.Stop(), 0);
    const std::string out = testsupport::LogText(s.Out());
    // Comparing the search result with `on` covers both runs: the line must be present when true
    // and absent when false.
    EXPECT_EQ(out.find("add job\n") != std::string::npos, on) << out;
    EXPECT_EQ(out.find("\nOK\n") != std::string::npos, on) << out;
    EXPECT_NE(out.find("AddMetric metric 1 refused: Duplicate\n"), std::string::npos) << out;
  }
}

// The samples of an exposition text, by series ("name{labels}").
std::map<std::string, double> Samples(const std::string& text) {
  // Turns "marvek_metrics 1" into the key "marvek_metrics" with the value 1. If a series occurs
  // twice, the later value replaces the earlier one.
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space; searching from the end keeps any spaces inside label
    // values in the key.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(Monitoring, MetricsAndHealthOverHttp) {
  const int httpPort = FreePort();
  Server::Config cfg;
  // Every batch rotates the log, so that rotations and snapshots are counted too.
  cfg.extra = "httpPort = " + std::to_string(httpPort) + "\nrotateAfterBytes = 1\n";
  Server s(cfg);
  ASSERT_TRUE(s.Start()) << s.Err();
  {
    // This traffic fixes the counts checked below: one AddMetric stored and one refused, one
    // append of two measures stored and one refused. The last append is refused with 5 because 999
    // is older than the stored 1001; the metrics call that ExpiredMeasure.
    WireClient k(s.Port());
    EXPECT_EQ(k.Status(AddMetric(1, kInstant, 0)), 0);
    EXPECT_EQ(k.Status(AddMetric(1, kInstant, 0)), 2);
    EXPECT_EQ(k.Append(1, {{1000, 5}, {1001, 6}}).Written, 2);
    EXPECT_EQ(k.Append(1, {{999, 5}}).ErrorByte, 5);
  }
  httplib::Client http("127.0.0.1", httpPort);
  auto health = http.Get("/healthz");
  // The result holds no response when the request itself failed, so it is tested before it is
  // dereferenced.
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto m = Samples(res->body);
  // at() throws when a series is missing, so an absent counter fails the test instead of reading
  // as 0.
  EXPECT_EQ(m.at(R"(marvek_requests_total{type="AddMetric",outcome="ok"})"), 1);
  EXPECT_EQ(m.at(R"(marvek_requests_total{type="AddMetric",outcome="refused"})"), 1);
  EXPECT_EQ(m.at(R"(marvek_requests_total{type="AppendMeasures",outcome="ok"})"), 1);
  EXPECT_EQ(m.at(R"(marvek_requests_total{type="AppendMeasures",outcome="refused"})"), 1);
  EXPECT_EQ(m.at(R"(marvek_refusals_total{error="Duplicate"})"), 1);
  EXPECT_EQ(m.at(R"(marvek_refusals_total{error="ExpiredMeasure"})"), 1);
  EXPECT_EQ(m.at("marvek_measures_appended_total"), 2);
  EXPECT_EQ(m.at("marvek_metrics"), 1);
  EXPECT_GT(m.at(R"(marvek_written_bytes_total{file="log"})"), 0);
  EXPECT_GE(m.at("marvek_batch_requests_count"), 2);  // the add and the append that stored
  // One log sync is recorded per batch, so the two histograms must have counted equally often.
  EXPECT_EQ(m.at("marvek_batch_requests_count"), m.at("marvek_log_sync_seconds_count"));
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and equals the
  // count.
  EXPECT_EQ(m.at(R"(marvek_batch_requests_bucket{le="+Inf"})"),
            m.at("marvek_batch_requests_count"));
  EXPECT_GE(m.at("marvek_rotations_total"), 1);
  // A rotation's snapshot is counted before the rotation ends (the client may have its answer
  // in between).
  EXPECT_GE(m.at("marvek_snapshots_total"), m.at("marvek_rotations_total"));
  // At most one rotation can be between its snapshot and its end, so the snapshots lead by one at
  // the most.
  EXPECT_LE(m.at("marvek_snapshots_total"), m.at("marvek_rotations_total") + 1);
  EXPECT_GE(m.at(R"(marvek_pages{file="data"})"), 0);
  EXPECT_GE(m.at("marvek_connections_total"), 1);
  EXPECT_GT(m.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(m.at("marvek_uptime_seconds"), 0);
  EXPECT_TRUE(std::regex_search(
      res->body, std::regex(R"(marvek_build_info\{version="1\.0",revision="[^"]+"\} 1)")))
      << res->body;
  // Every family is announced with its type before its samples.
  std::istringstream in(res->body);
  std::string typed;
  for (std::string line; std::getline(in, line);) {
    // The name starts after the 7 characters of "# TYPE " and runs to the next space: "# TYPE
    // marvek_metrics gauge" gives "marvek_metrics".
    if (line.rfind("# TYPE ", 0) == 0) typed = line.substr(7, line.find(' ', 7) - 7);
    if (line.empty() || line[0] == '#') continue;
    // Only a prefix is compared, because a histogram's samples add _bucket, _sum or _count to the
    // announced name.
    EXPECT_EQ(line.rfind(typed, 0), 0u) << line;
  }
  EXPECT_EQ(http.Get("/nothing")->status, 404);
  EXPECT_EQ(s.Stop(), 0);
}

// A real Prometheus scrapes the listener; the series come back through its query API.
TEST(Monitoring, ScrapedByPrometheus) {
  const std::string prometheus = "/usr/bin/prometheus";
  if (::access(prometheus.c_str(), X_OK) != 0)
    GTEST_SKIP() << "Prometheus is not installed (scripts/deps test installs it)";
  const int httpPort = FreePort();
  Server::Config cfg;
  cfg.extra = "httpPort = " + std::to_string(httpPort) + "\n";
  Server s(cfg);
  ASSERT_TRUE(s.Start()) << s.Err();
  {
    // Exactly one AddMetric succeeds, which is the "1" the query must bring back.
    WireClient k(s.Port());
    EXPECT_EQ(k.Status(AddMetric(7, kInstant, 0)), 0);
  }

  TempDir dir("marvek-prometheus");
  const int promPort = FreePort();
  {
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before Prometheus starts and reads it.
    std::ofstream(dir.File("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: marvek\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << httpPort << "']\n";
  }
  // Declared after dir, so it is destroyed before the directory that holds its configuration and
  // data. Both outputs go to one file, which the wait below shows if Prometheus ends early.
  testsupport::Process prom(
      prometheus,
      {"--config.file=" + dir.File("prometheus.yml"), "--storage.tsdb.path=" + dir.File("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
      testsupport::ProcessOptions{.out = dir.File("prometheus.out"),
                                  .err = dir.File("prometheus.out")});
  httplib::Client api("127.0.0.1", promPort);
  // Returns an empty string when the request fails or the status is not 200. While Prometheus is
  // still starting, the loop below therefore sees no value and tries again.
  const auto query = [&](const std::string& q) -> std::string {
    auto r = api.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
    return r && r->status == 200 ? r->body : std::string();
  };
  // The first scrape comes within a scrape interval of the start; wait for it (bounded).
  std::string body;
  // Up to 600 tries with 100 ms pauses, about a minute. A query that matches no series yet answers
  // with an empty result without "value", so a successful answer alone does not end the wait.
  for (int i = 0; i < 600; ++i) {
    body = query(R"(marvek_requests_total{type="AddMetric",outcome="ok"})");
    if (body.find("\"value\"") != std::string::npos) break;
    ASSERT_TRUE(prom.Running()) << testsupport::ReadFile(dir.File("prometheus.out"));
    std::this_thread::sleep_for(100ms);
  }
  // The API gives a sample as a pair of time and value, with the value as a string, hence the
  // quoted 1.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"("value":\[[0-9.]+,"1"\])"))) << body;
  EXPECT_NE(query("marvek_build_info").find("\"revision\""), std::string::npos);
  // Prometheus sets `up` itself: 1 means that its last scrape of the target succeeded.
  EXPECT_NE(query(R"(up{job="marvek"})").find(R"(,"1"])"), std::string::npos);
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace itest
