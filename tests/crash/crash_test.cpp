// The real server killed at random moments while several clients append to many metrics,
// add, delete and empty them, and the log rotates often. After each kill the files must
// recover into exactly the acknowledged state: every acknowledged measure listed with its
// value, an unanswered request either wholly there or absent, and no page both in use and
// free. Each round continues on the directory the previous round left.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include "bin/little/little.h"
#include "check/check.h"
#include "client/client.h"
#include "engine.h"
#include "recovery/recovery.h"
#include "recovery/recovery_files.h"
#include "support/database.h"
#include "support/files.h"
#include "support/measures.h"
#include "zolt/filenames.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zolt::Cumulative;
using zolt::Instant;
using zolt::proto::Measure;

constexpr int kRounds = 24;
constexpr int kClients = 6;
constexpr int kMetricsPerClient = 16;
constexpr int64_t kRotateAfterBytes = 512 * 1024;
// The generations the server keeps besides the newest (its default).
constexpr int kKeepGenerations = 1;

// The `database` program on one directory; Start may be called again after Kill.
class Server {
 public:
  explicit Server(std::string root)
      : root(std::move(root)),
        db({.dir = this->root,
            .dataDir = DataDir(),
            .redoDir = "",
            .databaseName = "db",
            .extraIni = "rotateAfterBytes = " + std::to_string(kRotateAfterBytes) + "\n",
            .iniName = "db.ini"}) {
    fs::create_directories(DataDir());
  }
  ~Server() { Kill(); }
  std::string DataDir() const { return root + "/data"; }

  // Starts the program and waits (bounded) until it has started; each round has its own
  // output file.
  bool Start(int round) {
    db.Config().outFile = OutFile(round);
    return db.Start(30s);
  }

  void Kill() { db.Kill(); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(db.Port()); }
  std::string Output(int round) const { return testsupport::ReadFile(OutFile(round)); }

 private:
  std::string OutFile(int round) const { return root + "/out_" + std::to_string(round); }

  const std::string root;
  testsupport::Database db;
};

// What the clients were told, per metric.
struct MetricModel {
  bool exists = false;
  zolt::MetricType type = Cumulative;
  uint8_t digits = 0;
  std::vector<Measure> measures;  // acknowledged, oldest first
  uint32_t clock = 0;             // the newest timestamp ever sent
  double value = 0;
};

// The request a client was waiting on when the server died.
struct PendingAdd {
  uint32_t id;
  zolt::MetricType type;
  uint8_t digits;
};
struct PendingAppend {
  uint32_t id;
  std::vector<Measure> measures;
};
struct PendingDelete {
  uint32_t id;
};
struct PendingEmpty {
  uint32_t id;
};
using Pending =
    std::variant<std::monostate, PendingAdd, PendingAppend, PendingDelete, PendingEmpty>;

// One client task: it owns its metrics, sends one request at a time and records each
// answer in the model; the first failed call (the server died) ends it.
class Client {
 public:
  Client(int index, uint32_t seed) : index(index), rng(seed) {
    for (int k = 0; k < kMetricsPerClient; ++k) models[Id(k)] = MetricModel{};
  }
  uint32_t Id(int k) const { return static_cast<uint32_t>(index * 1000 + k + 1); }

  // Appends measures until stop is set, adding each acknowledged append's count to acked.
  void Run(const std::string& address, const std::atomic<bool>& stop, std::atomic<int64_t>& acked) {
    this->acked = &acked;
    pending = std::monostate{};
    auto conn = zolt::client::Connect(address);
    if (!conn) return;
    while (!stop.load()) {
      if (!Step(**conn)) return;
    }
  }

  // One request; false once the connection failed.
  bool Step(zolt::client::Connection& c) {
    const uint32_t id = Id(static_cast<int>(rng() % kMetricsPerClient));
    MetricModel& m = models[id];
    const uint32_t dice = rng() % 100;
    if (!m.exists) {
      const zolt::MetricType type = rng() % 2 ? Cumulative : Instant;
      const uint8_t digits = type == Cumulative ? 2 : static_cast<uint8_t>(rng() % 2 ? 0 : 3);
      pending = PendingAdd{id, type, digits};
      auto r = c.AddMetric(zolt::proto::AddMetricReq{id, static_cast<uint8_t>(type), digits});
      if (!r) return failed(r.error());
      m.exists = true;
      m.type = type;
      m.digits = digits;
      m.measures.clear();
      m.value = 0;
    } else if (dice < 2) {
      pending = PendingDelete{id};
      auto r = c.DeleteMetric(id);
      if (!r) return failed(r.error());
      m.exists = false;
      m.measures.clear();
    } else if (dice < 4) {
      pending = PendingEmpty{id};
      auto r = c.DeleteMeasures(id, 0);
      if (!r) return failed(r.error());
      m.measures.clear();
      m.value = 0;
    } else {
      const size_t n = dice < 10 ? 2000 + rng() % 4000 : 1 + rng() % 300;
      std::vector<Measure> ms = Readings(m, n);
      pending = PendingAppend{id, ms};
      auto r = c.AppendMeasures(zolt::proto::AppendMeasuresReq{id, ms});
      if (!r) return failed(r.error());
      EXPECT_EQ(r->ErrorCode, 0);
      EXPECT_EQ(r->WrittenCount, static_cast<int>(n));
      m.measures.insert(m.measures.end(), ms.begin(), ms.end());
      if (acked != nullptr) acked->fetch_add(static_cast<int64_t>(n));
    }
    pending = std::monostate{};
    return true;
  }

  // Values exactly representable at the metric's digits; strictly rising timestamps.
  std::vector<Measure> Readings(MetricModel& m, size_t n) {
    std::vector<Measure> out;
    for (size_t i = 0; i < n; ++i) {
      m.clock += 1 + rng() % 900;
      if (m.type == Cumulative)
        m.value += static_cast<double>(rng() % 9) * 0.25;
      else if (m.digits == 0)
        m.value = static_cast<double>(static_cast<int>(rng() % 2000001) - 1000000);
      else
        m.value = static_cast<double>(static_cast<int>(rng() % 80001) - 40000) / 8;
      out.push_back({m.clock, m.value});
    }
    return out;
  }

  bool failed(const zolt::client::CallError& e) {
    // A refusal by a live server would be a fault; a dead server ends the client.
    EXPECT_EQ(e.ServerError(), nullptr) << e.Text();
    return false;
  }

  const int index;
  std::mt19937 rng;
  std::map<uint32_t, MetricModel> models;
  Pending pending;
  std::atomic<int64_t>* acked = nullptr;
};

std::vector<Measure> Listed(zolt::client::Connection& c, uint32_t id, zolt::MetricType type,
                            std::string* err) {
  std::vector<Measure> out;
  if (type == Cumulative) {
    auto r = c.ListAllCumulativeMeasures(id);
    if (!r) {
      *err = r.error().Text();
      return out;
    }
    for (auto it = r->rbegin(); it != r->rend(); ++it) out.push_back({it->Timestamp, it->Value});
  } else {
    auto r = c.ListAllInstantMeasures(id);
    if (!r) {
      *err = r.error().Text();
      return out;
    }
    for (auto it = r->rbegin(); it != r->rend(); ++it) out.push_back({it->Timestamp, it->Value});
  }
  return out;
}

// What the server holds for one metric.
struct Observed {
  bool exists = false;
  zolt::MetricType type = Cumulative;
  int digits = 0;
  std::vector<Measure> measures;
};

Observed Observe(zolt::client::Connection& c, uint32_t id) {
  Observed o;
  auto m = c.GetMetric(id);
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  if (!m || !*m) return o;
  o.exists = true;
  o.type = (*m)->MetricType;
  o.digits = (*m)->FracDigits;
  std::string err;
  o.measures = Listed(c, id, o.type, &err);
  EXPECT_EQ(err, "") << "metric " << id;
  return o;
}

// Checks one metric against the model; the request that was pending may or may not have
// been stored, but wholly or not at all. Updates the model to what was stored.
void Check(uint32_t id, MetricModel& m, const Pending& pending, const Observed& o) {
  SCOPED_TRACE(testing::Message() << "metric " << id);
  auto matches = [&](const MetricModel& want) {
    if (o.exists != want.exists) return false;
    if (!o.exists) return true;
    return o.type == want.type && o.digits == want.digits &&
           testsupport::SameMeasures(o.measures, want.measures);
  };
  MetricModel applied = m;
  bool pendingHere = true;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          pendingHere = false;
        } else {
          if (p.id != id) {
            pendingHere = false;
            return;
          }
          if constexpr (std::is_same_v<T, PendingAdd>) {
            // A metric added again starts over: a cumulative one must not go on from what
            // an earlier instant metric of the same ID last read (it may be negative).
            applied.exists = true;
            applied.type = p.type;
            applied.digits = p.digits;
            applied.measures.clear();
            applied.value = 0;
          } else if constexpr (std::is_same_v<T, PendingAppend>) {
            applied.measures.insert(applied.measures.end(), p.measures.begin(), p.measures.end());
          } else if constexpr (std::is_same_v<T, PendingDelete>) {
            applied.exists = false;
            applied.measures.clear();
          } else {
            applied.measures.clear();
            applied.value = 0;
          }
        }
      },
      pending);
  if (matches(m)) return;
  if (pendingHere && matches(applied)) {
    m = applied;
    return;
  }
  ADD_FAILURE() << "exists " << o.exists << " (want " << m.exists << "), " << o.measures.size()
                << " measures (acknowledged " << m.measures.size() << ", pending "
                << (applied.measures.size() - std::min(applied.measures.size(), m.measures.size()))
                << ")";
  // Go on from what the server holds.
  m.exists = o.exists;
  m.type = o.type;
  m.digits = static_cast<uint8_t>(o.digits);
  m.measures = o.measures;
}

// Appends to the log that recovery will continue what a write cut short leaves: a prefix
// of a packet, or a whole one whose last byte did not make it. That write was never
// acknowledged. Returns the log as it was, nullopt when it holds no packet to copy.
struct Tear {
  std::string path;
  rtest::Bytes before;
};
std::optional<Tear> TearTheLog(const std::string& dataDir, std::mt19937& rng) {
  auto files = zolt::recovery::resolveRecoveryFiles(dataDir, "db");
  if (!files || files->WAL.empty()) return std::nullopt;
  const std::string path = dataDir + "/" + files->WAL;
  rtest::Bytes log = rtest::ReadBytes(path);
  Tear tear{path, log};
  // The last packet with records.
  size_t at = 0, last = 0, lastEnd = 0;
  while (at < log.size()) {
    auto v = bin::little::GetVarUint64(std::span(log).subspan(at));
    if (!v) return std::nullopt;
    const size_t end = at + static_cast<size_t>(v->n) + static_cast<size_t>(v->value) + 4;
    if (end > log.size()) return std::nullopt;
    if (v->value > 0) {
      last = at;
      lastEnd = end;
    }
    at = end;
  }
  if (lastEnd == 0) return std::nullopt;
  rtest::Bytes tail(log.begin() + static_cast<std::ptrdiff_t>(last),
                    log.begin() + static_cast<std::ptrdiff_t>(lastEnd));
  if (rng() % 4 == 0)
    tail.back() ^= 0x5A;
  else
    tail.resize(1 + rng() % (tail.size() - 1));
  log.insert(log.end(), tail.begin(), tail.end());
  rtest::WriteBytes(path, log);
  return tear;
}

// The snapshot files in the directory: how many, and the highest number among them.
struct Snapshots {
  int count = 0;
  int64_t newest = -1;
};

Snapshots CountSnapshots(const std::string& dataDir) {
  Snapshots out;
  const std::string prefix = "db.snapshot_";
  for (const auto& e : fs::directory_iterator(dataDir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
    ++out.count;
    out.newest = std::max<int64_t>(out.newest, std::stoll(rest));
  }
  return out;
}

// Checks the directory, then recovers a copy of what recovery reads and checks that every page is
// whole and used once and that no free page number is in use.
void CheckPages(const std::string& dataDir) {
  // The check of the directory as the kill left it: what start-up repairs is a note only.
  auto checked = zolt::check::Check(dataDir, "db");
  ASSERT_TRUE(checked.has_value()) << checked.error().Text();
  EXPECT_TRUE(checked->Sound()) << rtest::JoinLines(checked->Lines());
  auto files = zolt::recovery::resolveRecoveryFiles(dataDir, "db");
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  rtest::TempDir copy;
  for (const auto& e : fs::directory_iterator(dataDir)) {
    const std::string name = e.path().filename().string();
    const bool older = (name.find(".snapshot_") != std::string::npos && name != files->Snapshot) ||
                       (name.find(".wal_") != std::string::npos && name != files->WAL);
    if (!older) fs::copy_file(e.path(), fs::path(copy.Path()) / name);
  }
  auto r = zolt::recovery::Recovery(copy.Path(), "db");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  rtest::PageWalk walk = rtest::WalkPages(copy.Path(), "db", r->ReplayMetrics);
  for (const std::string& p : walk.problems) ADD_FAILURE() << p;
  for (uint32_t n : rtest::DrainFreeList(*r->DataFreeList))
    EXPECT_FALSE(walk.dataOwner.contains(n)) << "data page " << n << " in use and free";
  for (uint32_t n : rtest::DrainFreeList(*r->IndexFreeList))
    EXPECT_FALSE(walk.indexOwner.contains(n)) << "index page " << n << " in use and free";
}

TEST(CrashTest, KilledAtRandomMomentsTheServerRestartsIntoTheAcknowledgedState) {
  const char* seedEnv = std::getenv("CRASH_TEST_SEED");
  const uint32_t seed = seedEnv ? static_cast<uint32_t>(std::strtoul(seedEnv, nullptr, 10))
                                : static_cast<uint32_t>(std::random_device{}());
  std::cout << "seed " << seed << " (set CRASH_TEST_SEED to repeat)" << std::endl;
  std::mt19937 rng(seed);
  rtest::TempDir root;
  Server server(root.Path());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(i, rng()));

  int64_t measures = 0;
  int64_t newestSnapshot = -1;
  int tears = 0;
  std::optional<Tear> tear;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round << ", seed " << seed);
    ASSERT_TRUE(server.Start(round)) << server.Output(round);
    if (tear) {
      // Recovery cut the torn write off before the server went on.
      EXPECT_EQ(rtest::ReadBytes(tear->path), tear->before);
      tear.reset();
    }

    // Every client's metrics as the restarted server holds them.
    {
      auto conn = zolt::client::Connect(server.Address());
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      for (auto& c : clients) {
        for (auto& [id, m] : c->models) Check(id, m, c->pending, Observe(**conn, id));
        for (auto& [id, m] : c->models) measures += static_cast<int64_t>(m.measures.size());
      }
    }
    if (HasFailure()) {
      std::cout << server.Output(round) << std::endl;
      return;
    }

    // The kill comes once the round has had a random number of measures acknowledged, so
    // each round does the same work however fast the machine is (the clients stop early
    // only when something failed).
    std::atomic<bool> stop{false};
    std::atomic<int64_t> acked{0};
    std::atomic<int> running{kClients};
    std::vector<std::thread> tasks;
    for (auto& c : clients)
      tasks.emplace_back([&, cl = c.get()] {
        cl->Run(server.Address(), stop, acked);
        --running;
      });
    const int64_t target = 100000 + static_cast<int64_t>(rng() % 300000);
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (acked.load() < target && running.load() > 0 && !HasFailure() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    server.Kill();
    stop = true;
    for (auto& t : tasks) t.join();
    if (rng() % 3 == 0 && round + 1 < kRounds) {
      tear = TearTheLog(server.DataDir(), rng);
      tears += tear ? 1 : 0;
    }

    CheckPages(server.DataDir());
    if (HasFailure()) return;
    // Old generations go at each rotation; a kill inside a rotation, between its snapshot
    // and the removal, leaves one more until the next rotation.
    const Snapshots now = CountSnapshots(server.DataDir());
    EXPECT_LE(now.count, kKeepGenerations + 2) << "snapshots up to " << now.newest;
    newestSnapshot = std::max(newestSnapshot, now.newest);
  }
  int torn = 0, merges = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string out = server.Output(round);
    for (size_t at = 0; (at = out.find("torn packet", at)) != std::string::npos; ++at) ++torn;
    for (size_t at = 0; (at = out.find("cut-short merge", at)) != std::string::npos; ++at) ++merges;
  }
  // The rounds rotated the log many times and stored a good deal.
  std::cout << measures << " measures checked, " << torn << " torn last packets cut off (" << tears
            << " made by the test), " << merges << " merges finished at start-up, snapshots up to "
            << newestSnapshot << std::endl;
  EXPECT_GE(torn, tears);
  EXPECT_GT(newestSnapshot, kRounds);
  EXPECT_GT(measures, 100000);
}

}  // namespace
