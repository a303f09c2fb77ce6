// A stop signal at any moment of the server's life: right after the program has started, at
// any line of its start-up (recovery, between binding the port and starting the tasks), and
// under load with the log rotating all the time. Every stop ends with status 0; once the
// server has said "database started" the worker's line comes before the last line; and the
// next start finds whole files: no torn packet, every acknowledged measure listed.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "server_harness.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

// True once the main thread of pid blocks SIGINT and SIGTERM (its mask in /proc), false when
// the process is gone. While the thread waits for them in sigwait the kernel shows them
// unblocked, so a caller also looks for a sign that start-up got that far.
bool StopSignalsBlocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return (mask & want) == want;
  }
  return false;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls for an event of the process (never a duration): returns when ready() holds or the
// process has ended.
template <class Ready>
void WaitFor(Server& s, Ready ready) {
  while (s.Running() && !ready()) std::this_thread::sleep_for(1ms);
}

// Appends batches of measures to metric 1 from its own thread until the connection fails,
// keeping every acknowledged timestamp.
class Load {
 public:
  Load(int port, uint32_t firstTimestamp) : next(firstTimestamp) {
    thread = std::thread([this, port] { run(port); });
  }
  ~Load() {
    if (thread.joinable()) thread.join();
  }
  size_t Acknowledged() const { return acknowledged.load(); }
  bool Ended() const { return ended.load(); }
  // Waits for the thread's end and returns the acknowledged timestamps.
  std::vector<uint32_t> Finish() {
    thread.join();
    return acked;
  }

 private:
  void run(int port) {
    WireClient c(port);
    for (;;) {
      std::vector<Measure> ms;
      for (int i = 0; i < 40; ++i, ++next) ms.push_back({next, 1.0 * (next % 1000)});
      const WireClient::Appended a = c.Append(1, ms);
      for (int i = 0; i < a.Written; ++i) acked.push_back(ms[static_cast<size_t>(i)].Timestamp);
      if (a.Written > 0) acknowledged += static_cast<size_t>(a.Written);
      if (a.Written != static_cast<int>(ms.size())) break;
    }
    ended = true;
  }

  uint32_t next;
  std::vector<uint32_t> acked;
  std::atomic<size_t> acknowledged{0};
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(StopAtAnyMoment, EveryStopIsCleanAndTheFilesRecover) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  Server::Config cfg;
  cfg.extra = "rotateAfterBytes = 512\n";  // rotations all the time under load
  Server s(cfg);
  ASSERT_TRUE(s.Start()) << s.Err();
  {
    WireClient c(s.Port());
    ASSERT_EQ(c.Status(AddMetric(1, kInstant, 0)), 0);
  }
  ASSERT_EQ(s.Stop(), 0);

  std::vector<uint32_t> acked;
  for (int round = 0; round < 30; ++round) {
    const int sig = rng() % 2 == 0 ? SIGTERM : SIGINT;
    const unsigned moment = rng() % 3;
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig) +
                 ", moment " + std::to_string(moment));
    s.Spawn();
    std::unique_ptr<Load> load;
    if (moment == 0) {
      // As soon as the program runs (its main thread blocks the stop signals first and waits
      // for them once started).
      WaitFor(s, [&] {
        return StopSignalsBlocked(s.Pid()) ||
               s.Out().find(" database started\n") != std::string::npos;
      });
    } else if (moment == 1) {
      // After one of the start-up lines, up to the last.
      const size_t k = 1 + rng() % 16;
      WaitFor(s, [&] {
        const std::string out = s.Out();
        return Lines(out) >= k || out.find(" database started\n") != std::string::npos;
      });
    } else {
      // Under load, after some acknowledged measures.
      ASSERT_TRUE(s.WaitStarted()) << s.Err();
      load = std::make_unique<Load>(s.Port(), static_cast<uint32_t>(round + 1) * 1000000);
      const size_t n = 1 + rng() % 2000;
      WaitFor(s, [&] { return load->Acknowledged() >= n || load->Ended(); });
      ASSERT_FALSE(load->Ended()) << "the load stopped before the signal";
    }
    ASSERT_EQ(s.Stop(sig), 0) << s.Out() << s.Err();
    if (load) {
      const std::vector<uint32_t> more = load->Finish();
      acked.insert(acked.end(), more.begin(), more.end());
    }

    const std::string out = testsupport::LogText(s.Out());
    EXPECT_EQ(s.Err(), "");
    // The files the previous stop left hold no torn packet.
    EXPECT_EQ(out.find("torn packet"), std::string::npos) << out;
    if (out.find("\ndatabase started\n") != std::string::npos) {
      const size_t done = out.find("worker done\n");
      EXPECT_NE(done, std::string::npos) << out;
      const std::string stopped = "\ndatabase stopped.\n";
      ASSERT_GE(out.size(), stopped.size());
      EXPECT_EQ(out.substr(out.size() - stopped.size()), stopped) << out;
    }
  }

  // The load rotated the log (a stop may have met a rotation).
  const auto files = ListDir(s.DataDir());
  EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                          [](const std::string& f) { return f.rfind("test.snapshot_", 0) == 0; }));

  // The files recover, whole, with every acknowledged measure.
  ASSERT_TRUE(s.Start()) << s.Err();
  EXPECT_EQ(s.Out().find("torn packet"), std::string::npos) << s.Out();
  {
    WireClient c(s.Port());
    auto listed = c.ListAllInstant(1);
    ASSERT_TRUE(listed.has_value());
    std::vector<uint32_t> stored;
    for (const Measure& m : *listed) stored.push_back(m.Timestamp);
    std::sort(stored.begin(), stored.end());
    for (uint32_t t : acked)
      ASSERT_TRUE(std::binary_search(stored.begin(), stored.end(), t)) << "lost " << t;
  }
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace itest
