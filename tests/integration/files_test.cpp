// The database's files over a long run of the real server: a file taken away from under the
// server stops it before it acknowledges more, old generations go at each rotation, and the
// pages that deletions free are reused without waiting for a rotation, so the data file
// stays near the size of what it holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sealed_fixture.h"
#include "server_harness.h"

namespace itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A log, data or index file removed, or replaced by a rename, while the server runs: the next
// append that seals pages is never acknowledged, and the server ends with the log-write
// status and a line naming the file.
TEST(LostFiles, AFileNoLongerAtItsNameStopsTheServerBeforeTheNextAcknowledgement) {
  struct Case {
    const char* file;
    bool replace;
    const char* what;
  };
  const Case cases[] = {
      {"test.wal_0", false, "log "},
      {"test.data", true, "data file "},
      {"test.index", false, "index file "},
      {"test.wal_0", true, "log "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.replace ? " replaced" : " removed"));
    Server server;
    ASSERT_TRUE(server.Start()) << server.Err();
    auto conn = Connect(server.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->AddMetric({1, zolt::Instant, 2}));
    ASSERT_TRUE(AppendAll(*conn, 1, Irregular(5000, 1, false, 2)));

    const fs::path path = fs::path(server.DataDir()) / c.file;
    if (c.replace) {
      const fs::path other = fs::path(server.DataDir()) / "other";
      ASSERT_TRUE(WriteFile(other.string(), ""));
      fs::rename(other, path);
    } else {
      ASSERT_TRUE(fs::remove(path));
    }
    const std::vector<zolt::proto::Measure> more = Irregular(5000, 2, false, 2, 9000000);
    auto r = conn->AppendMeasures({1, more});
    EXPECT_FALSE(r.has_value()) << "acknowledged after the " << c.file << " went";
    EXPECT_EQ(server.WaitExit(30s), std::optional<int>(4));
    const std::string line = std::string(c.what) + path.string() +
                             " was removed or replaced while the server ran; nothing more is "
                             "acknowledged";
    EXPECT_NE(server.Out().find(line), std::string::npos) << server.Out();
  }
}

struct Generations {
  std::vector<int64_t> snapshots, logs;
};

Generations Listed(const std::string& dir) {
  Generations g;
  for (const std::string& name : ListDir(dir)) {
    for (auto [prefix, into] :
         {std::pair{"test.snapshot_", &g.snapshots}, std::pair{"test.wal_", &g.logs}}) {
      const std::string p = prefix;
      if (name.rfind(p, 0) != 0) continue;
      const std::string rest = name.substr(p.size());
      // A temporary snapshot file left by a stop is no generation.
      if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
      into->push_back(std::stoll(rest));
    }
  }
  std::sort(g.snapshots.begin(), g.snapshots.end());
  std::sort(g.logs.begin(), g.logs.end());
  return g;
}

// Many rotations leave the newest snapshot and keepGenerations more, each with its log, and
// the server comes back from them with every measure.
TEST(OldGenerations, EachRotationRemovesWhatIsBeyondTheKeptGenerations) {
  for (int keep : {1, 3}) {
    SCOPED_TRACE(keep);
    Server::Config cfg;
    cfg.extra = "rotateAfterBytes = 16384\nkeepGenerations = " + std::to_string(keep) + "\n";
    Server server(cfg);
    ASSERT_TRUE(server.Start()) << server.Err();
    auto conn = Connect(server.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->AddMetric({1, zolt::Cumulative, 2}));
    const std::vector<zolt::proto::Measure> ms = Irregular(60000, 3, true, 2);
    // Small requests, so that many batches pass the threshold and rotate.
    for (size_t at = 0; at < ms.size(); at += 1000)
      ASSERT_TRUE(AppendAll(*conn, 1, {ms.begin() + at, ms.begin() + at + 1000}));
    conn.reset();
    ASSERT_EQ(server.Stop(), 0) << server.Out();

    const Generations g = Listed(server.DataDir());
    ASSERT_FALSE(g.snapshots.empty());
    const int64_t newest = g.snapshots.back();
    ASSERT_GT(newest, keep + 2) << "too few rotations to show the removal";
    std::vector<int64_t> want;
    for (int64_t n = newest - keep; n <= newest; ++n) want.push_back(n);
    EXPECT_EQ(g.snapshots, want);
    EXPECT_EQ(g.logs, want);
    EXPECT_NE(server.Out().find("removed old generations: "), std::string::npos);

    ASSERT_TRUE(server.Start()) << server.Err();
    conn = Connect(server.Port());
    ASSERT_TRUE(conn);
    auto listed = conn->ListAllCumulativeMeasures(1);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(Difference(*listed, CumulativeAnswer(ms, 0, UINT64_MAX)), "");
  }
}

// A log continued after a restart counts the bytes it already holds: however often the server
// restarts, no log grows past the threshold by more than one batch.
TEST(RestartedLogs, KeepCountingTowardsTheRotation) {
  constexpr int64_t kRotateAfter = 65536;
  Server::Config cfg;
  cfg.extra = "rotateAfterBytes = " + std::to_string(kRotateAfter) + "\n";
  Server server(cfg);
  const std::vector<zolt::proto::Measure> ms = Irregular(40000, 5, true, 2);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(server.Start()) << server.Err();
    auto conn = Connect(server.Port());
    ASSERT_TRUE(conn);
    if (run == 0) {
      ASSERT_TRUE(conn->AddMetric({1, zolt::Cumulative, 2}));
    }
    // A quarter of the threshold or so each run, in requests of 1000 measures.
    for (size_t at = static_cast<size_t>(run) * 4000; at < static_cast<size_t>(run + 1) * 4000;
         at += 1000)
      ASSERT_TRUE(AppendAll(*conn, 1, {ms.begin() + at, ms.begin() + at + 1000}));
    conn.reset();
    ASSERT_EQ(server.Stop(), 0) << server.Out();
  }
  const Generations g = Listed(server.DataDir());
  EXPECT_GT(g.logs.back(), 0) << "the runs together passed the threshold";
  for (int64_t n : g.logs) {
    const auto size = fs::file_size(fs::path(server.DataDir()) / ("test.wal_" + std::to_string(n)));
    EXPECT_LE(size, static_cast<uintmax_t>(kRotateAfter + kRotateAfter / 2)) << "log " << n;
  }
}

// Rounds of "append, delete the measures" with the default rotation, which never comes: the
// pages each round frees are taken by the next, so the data file stays near one round's size
// instead of growing by one round's pages each round.
TEST(FreedPages, AreReusedWithoutARotationSoTheDataFileStaysNearOneRound) {
  constexpr int kRounds = 30;
  constexpr int kMeasures = 100000;
  Server server;
  ASSERT_TRUE(server.Start()) << server.Err();
  auto conn = Connect(server.Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->AddMetric({1, zolt::Instant, 2}));
  const std::string data = server.DataDir() + "/test.data";
  uintmax_t oneRound = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const uint32_t start = 1000000 + static_cast<uint32_t>(round) * 40000000u;
    ASSERT_TRUE(AppendAll(*conn, 1, Irregular(kMeasures, 10 + round, false, 2, start)));
    if (round == 0) oneRound = fs::file_size(data);
    ASSERT_TRUE(conn->DeleteMeasures(1, 0));
  }
  const uintmax_t size = fs::file_size(data);
  std::printf("data file after %d rounds: %ju bytes, after one: %ju bytes\n", kRounds, size,
              oneRound);
  ASSERT_GT(oneRound, 40u * 8192u) << "a round must seal many pages";
  EXPECT_LE(size, 2 * oneRound);
  EXPECT_EQ(Listed(server.DataDir()).snapshots, std::vector<int64_t>{}) << "no rotation ran";
}

}  // namespace
}  // namespace itest
