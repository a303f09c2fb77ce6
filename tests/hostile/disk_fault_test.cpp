// The real server on a file system that runs out of space: a 2 MiB tmpfs under its data
// directory (mounting needs root; the tests skip where it is not allowed). When a write of
// the log (or of the pages after it) fails, the process must stop at once with the exit
// status of a failed log write, and every append it acknowledged must be in the log: a client
// hears of a change only after the packet that holds it is on disk. Restarted with space
// restored, the server must recover every acknowledged measure, the one append in flight
// wholly or not at all, and take new ones.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <variant>

#include "file/file.h"
#include "harness.h"
#include "storage/wal_reader.h"
#include "zolt/abort.h"
#include "zolt/filenames.h"

namespace zolt::hostile {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "full";
constexpr uint32_t kMetric = 1;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server::Built()) GTEST_SKIP() << "no database program built";
    mnt = dir.Path() + "/mnt";
    std::filesystem::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }

  void TearDown() override {
    server.reset();
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }

  void start() {
    server = std::make_unique<Server>(dir.Path(), mnt, kName);
    ASSERT_TRUE(server->WaitListening()) << server->Output();
  }

  // Fills what is left of the file system with one file.
  void fill() {
    const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block(4096, 0xAB);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

  // The appends for kMetric that the log holds whole, and whether it holds the metric's
  // creation. A torn last packet ends the count: it was never acknowledged.
  struct Logged {
    int appends = 0;
    bool added = false;
  };
  Logged readLog() {
    Logged out;
    for (int64_t n = 0; n < 4; ++n) {
      const std::string path = GetWALFilePath(mnt, kName, n);
      if (!std::filesystem::exists(path)) continue;
      auto file = file::File::Open(path, O_RDONLY, 0);
      EXPECT_TRUE(file.has_value());
      if (!file) return out;
      auto size = file->Size();
      file::FileReader src(*file, 1 << 20);
      storage::WALReader reader(src, *size);
      for (int i = 0; i < 1'000'000; ++i) {
        auto p = reader.NextPacket();
        if (!p) {
          EXPECT_TRUE(reader.DamagedAt().has_value())
              << "the log is damaged other than by a torn last packet: " << p.error().Text();
          break;
        }
        if (p->Records.empty()) break;
        for (const storage::Record& r : p->Records) {
          if (auto* a = std::get_if<storage::MetricAddRecord>(&r))
            out.added |= a->MetricID == kMetric;
          if (auto* a = std::get_if<storage::MeasuresAppendRecord>(&r))
            out.appends += a->MetricID == kMetric;
          if (auto* a = std::get_if<storage::MeasuresAppendWithGrowRecord>(&r))
            out.appends += a->MetricID == kMetric;
        }
      }
    }
    return out;
  }

  // Checks that the server stopped as a failed log write stops it, after `acked` appends,
  // with each of them in the log.
  void checkStopped(bool refused, int acked);

  TempDir dir;
  std::string mnt;
  bool mounted = false;
  std::unique_ptr<Server> server;
};

// Measures that compress badly: irregular steps and values, so the log and the data file
// grow by several bytes per measure.
std::vector<Measure> batch(std::mt19937& rng, uint32_t& t, int n) {
  std::vector<Measure> out;
  for (int i = 0; i < n; ++i) {
    t += 1 + rng() % 1000;
    out.push_back({t, static_cast<double>(rng() % 100'000'000) / 100});
  }
  return out;
}

TEST_F(FullDisk, AFailedLogWriteStopsTheServerAndARestartRecoversWhatWasAcknowledged) {
  start();
  std::vector<Measure> stored, pending;
  {
    WireClient w(server->Port());
    ASSERT_EQ(w.Status(wire::AddMetric(kMetric, wire::kInstant, 2)), 0);
    std::mt19937 rng(7);
    uint32_t t = 1'600'000'000;
    int acked = 0;
    bool refused = false;
    // 2 MiB hold a few hundred thousand such measures; the bound only stops a server that
    // never fails.
    for (int i = 0; i < 2000; ++i) {
      pending = batch(rng, t, 2000);
      const WireClient::Appended r = w.Append(kMetric, pending);
      if (r.Written < 0) {
        refused = true;
        break;
      }
      ASSERT_EQ(r, (WireClient::Appended{2000, 0})) << "append " << i;
      stored.insert(stored.end(), pending.begin(), pending.end());
      ++acked;
    }
    checkStopped(refused, acked);
  }
  if (HasFatalFailure()) return;

  // Space restored, the server starts again: recovery cuts the torn packet off the log.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
      << std::strerror(errno);
  start();
  WireClient w(server->Port());
  auto list = w.ListAllInstant(kMetric);
  ASSERT_TRUE(list.has_value()) << server->Output();
  std::vector<Measure> got(list->rbegin(), list->rend());
  if (got.size() == stored.size() + pending.size()) {
    // The append in flight was logged whole before the stop: it is there whole.
    stored.insert(stored.end(), pending.begin(), pending.end());
  }
  ASSERT_EQ(got.size(), stored.size()) << "measures lost or half an append kept";
  EXPECT_TRUE(got == stored) << "the recovered measures differ from the acknowledged ones";
  std::vector<Measure> more = {{stored.back().Timestamp + 1, 1.25}};
  EXPECT_EQ(w.Append(kMetric, more), (WireClient::Appended{1, 0}));
  EXPECT_EQ(server->Stop(), 0) << server->Output();
}

void FullDisk::checkStopped(bool refused, int acked) {
  ASSERT_TRUE(refused) << "the file system never filled up";
  EXPECT_GT(acked, 0) << "not one append fitted";

  const std::optional<int> status = server->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the server kept running on a full disk";
  EXPECT_EQ(*status, FailedWriteToTxLog) << server->Output();

  const Logged logged = readLog();
  EXPECT_TRUE(logged.added) << "the acknowledged metric is not in the log";
  EXPECT_GE(logged.appends, acked) << "an acknowledged append is not in the log";
  // At most the one in flight is logged without an answer.
  EXPECT_LE(logged.appends, acked + 1);
  std::printf("[ disk     ] %d appends acknowledged, %d logged, exit status %d\n", acked,
              logged.appends, *status);
}

TEST_F(FullDisk, AServerStartedOnAFullDiskAcknowledgesNothing) {
  fill();
  server = std::make_unique<Server>(dir.Path(), mnt, kName);
  // It may refuse to start (its files cannot be created), or start and stop at the first
  // change it cannot log; it must never acknowledge one.
  if (server->WaitListening(20s)) {
    WireClient w(server->Port());
    EXPECT_EQ(w.Status(wire::AddMetric(kMetric, wire::kInstant, 2)), -1)
        << "an add acknowledged on a full disk";
    const std::optional<int> status = server->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "the server kept running on a full disk";
    EXPECT_EQ(*status, FailedWriteToTxLog) << server->Output();
  } else {
    const std::optional<int> status = server->WaitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << server->Output();
    EXPECT_NE(server->Output().find("database.New: "), std::string::npos) << server->Output();
  }
}

}  // namespace
}  // namespace zolt::hostile
