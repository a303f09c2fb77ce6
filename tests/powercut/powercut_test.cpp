// Power cuts, not just killed processes. The recording build of the server (recorder.cpp)
// runs a workload that seals pages, rotates the log often (snapshots, free-list merges, old
// generations removed), deletes a metric large enough to spill its freed page numbers onto
// free-list pages, and adds metrics again; every change it made to a file or a directory is
// in the trace, and every acknowledgement the client received is pinned to the trace's size
// at that moment. Then, at many points of the trace, the disk images a power cut there may
// leave are built: what each file had synced is there; its unsynced writes are dropped, or
// kept, or kept in part, page by page (a page holds any version it went through since the
// sync, possibly torn at a sector boundary) with any size the file had meanwhile; directory
// entries made since the directory's last sync are there, or not, or in part. The real
// server must start on each image and list every acknowledged change; a change not yet
// acknowledged is there wholly or not at all.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "client/client.h"
#include "images.h"
#include "support/database.h"
#include "support/files.h"
#include "support/measures.h"
#include "support/process.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using powercut::Disk;
using powercut::Image;
using powercut::Kind;
using zolt::Cumulative;
using zolt::Instant;
using zolt::proto::Measure;

constexpr int64_t kRotateAfterBytes = 96 * 1024;

// ---- the workload and what it was told ------------------------------------------------------

struct MetricState {
  bool exists = false;
  zolt::MetricType type = Cumulative;
  int digits = 0;
  std::vector<Measure> measures;  // oldest first
};
using State = std::map<uint32_t, MetricState>;

struct Op {
  enum Type { Add, Append, Delete, Empty, Restart } type = Add;
  uint32_t id = 0;
  zolt::MetricType metricType = Cumulative;
  uint8_t digits = 0;
  std::vector<Measure> measures;
  int64_t ack = -1;  // the trace's size when the acknowledgement came; -1 without one
};

void Apply(State& s, const Op& op) {
  MetricState& m = s[op.id];
  switch (op.type) {
    case Op::Add:
      m = MetricState{true, op.metricType, op.digits, {}};
      break;
    case Op::Append:
      m.measures.insert(m.measures.end(), op.measures.begin(), op.measures.end());
      break;
    case Op::Delete:
      m = MetricState{};
      break;
    case Op::Empty:
      m.measures.clear();
      break;
    case Op::Restart:
      break;
  }
}

// Generates the workload's requests: the metric's last timestamp and value per ID, so each
// append goes on from the one before; values exact at the metric's digits.
class Readings {
 public:
  explicit Readings(uint32_t seed) : rng(seed) {}

  std::vector<Measure> Next(uint32_t id, zolt::MetricType type, int digits, size_t n) {
    auto& [clock, value] = last[id];
    std::vector<Measure> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      clock += 1 + rng() % 900;
      if (type == Cumulative)
        value += static_cast<double>(rng() % 9) * 0.25;
      else if (digits == 7)
        value = static_cast<double>(static_cast<int64_t>(rng() % 2000000001) - 1000000000) / 1e7;
      else if (digits == 0)
        value = static_cast<double>(static_cast<int>(rng() % 2000001) - 1000000);
      else
        value = static_cast<double>(static_cast<int>(rng() % 80001) - 40000) / 8;
      out.push_back({clock, value});
    }
    return out;
  }
  // A metric added again starts over from its value (not its clock).
  void Restart(uint32_t id) { last[id].second = 0; }
  std::mt19937& Rng() { return rng; }

 private:
  std::mt19937 rng;
  std::map<uint32_t, std::pair<uint32_t, double>> last;
};

constexpr uint32_t kBig = 4;  // the metric whose deletion frees many pages
const std::vector<uint32_t> kIDs = {1, 2, 3, 4, 5};

// The requests, in order: small and page-sealing appends over several metrics, the big
// metric filled and deleted, metrics emptied, deleted and added again with another kind.
std::vector<Op> Workload(uint32_t seed, int bigAppends) {
  Readings rd(seed);
  std::mt19937& rng = rd.Rng();
  std::vector<Op> ops;
  std::map<uint32_t, MetricState> kinds;
  auto add = [&](uint32_t id, zolt::MetricType t, uint8_t digits) {
    rd.Restart(id);
    kinds[id] = MetricState{true, t, digits, {}};
    ops.push_back(Op{Op::Add, id, t, digits, {}, -1});
  };
  auto append = [&](uint32_t id, size_t n) {
    const MetricState& k = kinds[id];
    ops.push_back(Op{Op::Append, id, k.type, 0, rd.Next(id, k.type, k.digits, n), -1});
  };
  auto mixed = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<uint32_t> live;
      for (const auto& [id, k] : kinds)
        if (k.exists && id != kBig) live.push_back(id);
      const uint32_t id = live[rng() % live.size()];
      append(id, rng() % 8 == 0 ? 3000 + rng() % 3000 : 1 + rng() % 200);
    }
  };
  add(1, Cumulative, 2);
  add(2, Instant, 0);
  add(3, Instant, 3);
  mixed(30);
  add(kBig, Instant, 7);
  for (int i = 0; i < bigAppends; ++i) {
    append(kBig, 30000);
    if (i % 8 == 0) mixed(1);
  }
  mixed(4);
  ops.push_back(Op{Op::Delete, kBig, Instant, 0, {}, -1});
  mixed(10);
  ops.push_back(Op{Op::Restart, 0, Instant, 0, {}, -1});
  mixed(10);
  add(kBig, Cumulative, 2);
  append(kBig, 500);
  ops.push_back(Op{Op::Empty, 2, Instant, 0, {}, -1});
  mixed(15);
  kinds[3].exists = false;
  ops.push_back(Op{Op::Delete, 3, Instant, 0, {}, -1});
  mixed(5);
  add(3, Cumulative, 2);
  add(5, Instant, 3);
  ops.push_back(Op{Op::Restart, 0, Instant, 0, {}, -1});
  append(5, 4000);
  kinds[1].exists = false;
  ops.push_back(Op{Op::Delete, 1, Instant, 0, {}, -1});
  mixed(25);
  return ops;
}

// Whether the program ended because another took the port it was given meanwhile.
bool LostItsPort(const testsupport::Database& db) {
  return db.Output().find("address already in use") != std::string::npos;
}

// Starts the program, again when another took its port first.
bool Start(testsupport::Database& db) {
  for (int attempt = 1;; ++attempt) {
    if (db.Start(60s)) return true;
    if (!LostItsPort(db) || attempt == 5) return false;
  }
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Runs the requests against the started server, pinning each acknowledgement to the trace's
// size when it arrived; a restart stops the server and starts it again on its files. Stops at
// the first failed call. Returns the calls done.
size_t RunWorkload(testsupport::Database& db, const std::string& trace, std::vector<Op>& ops) {
  auto connect = [&] { return zolt::client::Connect("127.0.0.1:" + std::to_string(db.Port())); };
  auto conn = connect();
  if (!conn) {
    ADD_FAILURE() << conn.error().Text();
    return 0;
  }
  for (size_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    zolt::client::Connection& c = **conn;
    bool ok = true;
    switch (op.type) {
      case Op::Restart: {
        conn->reset();
        const int status = db.Stop();
        ok = status == 0 && Start(db);
        if (!ok) ADD_FAILURE() << "restart (stopped with " << status << "):\n" << db.Output();
        if (ok) conn = connect();
        ok = ok && conn.has_value();
        break;
      }
      case Op::Add: {
        auto r = c.AddMetric({op.id, static_cast<uint8_t>(op.metricType), op.digits});
        ok = r.has_value();
        if (!ok) ADD_FAILURE() << "add " << op.id << ": " << r.error().Text();
        break;
      }
      case Op::Append: {
        auto r = c.AppendMeasures({op.id, op.measures});
        ok = r.has_value() && r->ErrorCode == 0 &&
             r->WrittenCount == static_cast<int>(op.measures.size());
        if (!ok) ADD_FAILURE() << "append " << op.id << " refused";
        break;
      }
      case Op::Delete: {
        auto r = c.DeleteMetric(op.id);
        ok = r.has_value();
        if (!ok) ADD_FAILURE() << "delete " << op.id << ": " << r.error().Text();
        break;
      }
      case Op::Empty: {
        auto r = c.DeleteMeasures(op.id, 0);
        ok = r.has_value();
        if (!ok) ADD_FAILURE() << "empty " << op.id << ": " << r.error().Text();
        break;
      }
    }
    if (!ok) return i;
    op.ack = FileSize(trace);
  }
  return ops.size();
}

// ---- checking an image ----------------------------------------------------------------------

bool SameMetric(const MetricState& got, const MetricState& want) {
  if (got.exists != want.exists) return false;
  if (!got.exists) return true;
  return got.type == want.type && got.digits == want.digits &&
         testsupport::SameMeasures(got.measures, want.measures);
}

std::string Describe(const MetricState& m) {
  if (!m.exists) return "absent";
  return fmt::format("{} digits {}, {} measures", m.type == Cumulative ? "cumulative" : "instant",
                     m.digits, m.measures.size());
}

// Returns what the server at address holds for each metric, or an error.
std::optional<State> Observe(const std::string& address, std::string* err) {
  auto conn = zolt::client::Connect(address);
  if (!conn) {
    *err = conn.error().Text();
    return std::nullopt;
  }
  State s;
  for (uint32_t id : kIDs) {
    auto m = (*conn)->GetMetric(id);
    if (!m) {
      *err = "get metric " + std::to_string(id) + ": " + m.error().Text();
      return std::nullopt;
    }
    MetricState& o = s[id];
    if (!*m) continue;
    o.exists = true;
    o.type = (*m)->MetricType;
    o.digits = (*m)->FracDigits;
    auto fill = [&](const auto& r) -> bool {
      if (!r) {
        *err = "list " + std::to_string(id) + ": " + r.error().Text();
        return false;
      }
      for (auto it = r->rbegin(); it != r->rend(); ++it)
        o.measures.push_back({it->Timestamp, it->Value});
      return true;
    };
    const bool ok = o.type == Cumulative ? fill((*conn)->ListAllCumulativeMeasures(id))
                                         : fill((*conn)->ListAllInstantMeasures(id));
    if (!ok) return std::nullopt;
  }
  return s;
}

// The server's own check of a database directory (`database -check DIR`): "" when the
// database is sound, the report otherwise.
std::string CheckDatabase(const std::string& dir) {
  auto run = testsupport::RunProgram(testsupport::ProgramPath("database"), {"-check", dir});
  if (run.status == 0) return "";
  return fmt::format("database -check exited with {}:\n{}{}", run.status, run.out, run.err);
}

struct Verdict {
  bool ok = true;
  std::string why;
};

// Compares what the started server on an image lists with what was owed at the cut: every
// request acknowledged by then, and the one request after them wholly or not.
Verdict CheckStarted(const Image& img, const std::vector<Op>& ops, testsupport::Database& db,
                     const std::string& data) {
  std::string err;
  const std::optional<State> got = Observe("127.0.0.1:" + std::to_string(db.Port()), &err);
  const int status = db.Stop();
  if (!got) return {false, err + "\n" + db.Output()};
  if (status != 0)
    return {false, "the server stopped with " + std::to_string(status) + "\n" + db.Output()};

  State owed;
  size_t k = 0;
  for (; k < ops.size() && ops[k].ack >= 0 && ops[k].ack <= img.cut; ++k) Apply(owed, ops[k]);
  State maybe = owed;
  if (k < ops.size()) Apply(maybe, ops[k]);
  Verdict v;
  for (uint32_t id : kIDs) {
    const MetricState& g = got->count(id) ? got->at(id) : MetricState{};
    const MetricState& a = owed[id];
    const MetricState& b = maybe[id];
    if (SameMetric(g, a) || SameMetric(g, b)) continue;
    v.ok = false;
    v.why += fmt::format("metric {}: {} listed, {} acknowledged ({} with the pending request)", id,
                         Describe(g), Describe(a), Describe(b));
    for (size_t i = 0; i < std::min(g.measures.size(), a.measures.size()); ++i)
      if (!testsupport::SameMeasures({g.measures[i]}, {a.measures[i]})) {
        v.why += fmt::format(", measure {} listed as {}@{}, acknowledged as {}@{}", i,
                             g.measures[i].Value, g.measures[i].Timestamp, a.measures[i].Value,
                             a.measures[i].Timestamp);
        break;
      }
    v.why += "\n";
  }
  if (v.ok) {
    const std::string check = CheckDatabase(data);
    if (!check.empty()) return {false, check};
  }
  return v;
}

// Starts the real server on a copy of the image and checks it. A start that lost its free port
// to another program is tried again on a fresh copy.
Verdict CheckImage(const Image& img, const std::vector<Op>& ops) {
  for (int attempt = 1;; ++attempt) {
    testsupport::TempDir work("marvek_powercut_image");
    const std::string data = work.Path() + "/data";
    fs::create_directories(data);
    img.WriteTo(data);
    testsupport::Database db({.dir = work.Path(),
                              .dataDir = data,
                              .redoDir = "",
                              .databaseName = "db",
                              .iniName = "db.ini"});
    if (db.Start(60s)) return CheckStarted(img, ops, db, data);
    if (!LostItsPort(db) || attempt == 5)
      return {false, "the server did not start:\n" + db.Output()};
  }
}

uint32_t Seed() {
  const char* env = std::getenv("POWERCUT_TEST_SEED");
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 20261221u;
}

int EnvInt(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env ? std::atoi(env) : fallback;
}

TEST(PowerCut, EveryImageAPowerCutMayLeaveRecoversEveryAcknowledgedChange) {
  if (!testsupport::ProgramBuilt("database_traced") || !testsupport::Database::Built())
    GTEST_SKIP() << "the programs are not built";
  const uint32_t seed = Seed();
  // The sanitizer builds run slower and try fewer cut points: a share of those after a
  // file's sync (every one around a rename or a directory sync stays) and fewer spread ones.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSyncShare = 30, kSpread = 30, kRandoms = 1;
#else
  constexpr int kSyncShare = 100, kSpread = 120, kRandoms = 2;
#endif
  const int syncShare = EnvInt("POWERCUT_SYNC_CUTS_PERCENT", kSyncShare);
  const int spread = EnvInt("POWERCUT_SPREAD_CUTS", kSpread);
  const int randoms = EnvInt("POWERCUT_RANDOM_IMAGES", kRandoms);
  // 30000 measures fill about 26 data pages: 40 appends free more page numbers than a free
  // list keeps in memory.
  const int bigAppends = EnvInt("POWERCUT_BIG_APPENDS", 40);
  const int jobs = std::max(1, EnvInt("POWERCUT_JOBS", 2));
  std::cout << "seed " << seed << " (set POWERCUT_TEST_SEED to repeat)" << std::endl;
  std::mt19937 rng(seed);

  testsupport::TempDir root("marvek_powercut");
  const std::string data = root.Path() + "/data";
  const std::string trace = root.Path() + "/trace";
  fs::create_directories(data);
  std::vector<Op> ops = Workload(rng(), bigAppends);
  {
    testsupport::Database traced(
        {.dir = root.Path(),
         .dataDir = data,
         .redoDir = "",
         .databaseName = "db",
         .extraIni = "rotateAfterBytes = " + std::to_string(kRotateAfterBytes) + "\n",
         .iniName = "db.ini",
         .env = {std::string(powercut::kTraceEnv) + "=" + trace},
         .program = "database_traced"});
    ASSERT_TRUE(Start(traced)) << traced.Output();
    const size_t done = RunWorkload(traced, trace, ops);
    EXPECT_EQ(traced.Stop(), 0) << traced.Output();
    ASSERT_EQ(done, ops.size()) << traced.Output();
  }

  std::vector<powercut::Record> records;
  std::string err;
  ASSERT_TRUE(powercut::ReadTrace(trace, &records, &err)) << err;
  std::map<Kind, int> kinds;
  std::map<uint64_t, std::string> names;
  std::map<std::string, int64_t> written, end;  // bytes written and the end reached, per file
  for (const auto& r : records) {
    ++kinds[r.kind];
    if (r.kind == Kind::Create) names[r.file] = fs::path(r.name).filename().string();
    if (r.kind != Kind::Write) continue;
    const std::string& name = names[r.file];
    written[name] += static_cast<int64_t>(r.bytes.size());
    end[name] = std::max(end[name], r.offset + static_cast<int64_t>(r.bytes.size()));
  }
  EXPECT_GT(kinds[Kind::Rename], 5) << "the workload rotated too seldom";
  EXPECT_GT(kinds[Kind::DirSync], 5);
  // The big metric's deletion freed more page numbers than the free list keeps in memory.
  EXPECT_GT(written["db.data_free_delta"] + written["db.data_free"], 0)
      << "no data free-list page was written; data file " << end["db.data"] << " bytes";

  // Cut points: before the first record, after every sync (or a share of them), after and
  // just before every directory sync, rename and removal, and `spread` more spread over the
  // trace.
  std::set<size_t> cuts = {0};  // a cut after this many records
  for (size_t i = 0; i < records.size(); ++i) {
    switch (records[i].kind) {
      case Kind::Sync:
      case Kind::DataSync:
        if (static_cast<int>(rng() % 100) < syncShare) cuts.insert(i + 1);
        break;
      case Kind::DirSync:
      case Kind::Rename:
      case Kind::Unlink:
        cuts.insert(i);
        cuts.insert(i + 1);
        break;
      default:
        break;
    }
  }
  for (int i = 0; i < spread; ++i) cuts.insert(rng() % (records.size() + 1));

  std::vector<Image> images;
  std::set<std::string> seen;
  Disk disk(data);
  size_t applied = 0;
  for (size_t cut : cuts) {
    for (; applied < cut; ++applied) disk.Apply(records[applied]);
    const int64_t at = cut == 0 ? 0 : records[cut - 1].end;
    for (Image& img : disk.Images(at, disk.HasPending() ? randoms : 0, rng))
      if (seen.insert(img.Key()).second) images.push_back(std::move(img));
  }

  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < images.size();) {
        const Verdict v = CheckImage(images[i], ops);
        if (v.ok) continue;
        std::lock_guard lock(mu);
        faults.push_back(
            fmt::format("cut at trace byte {} ({}): {}", images[i].cut, images[i].how, v.why));
      }
    });
  for (auto& w : workers) w.join();

  std::cout << records.size() << " records (" << kinds[Kind::Write] << " writes, "
            << kinds[Kind::Sync] + kinds[Kind::DataSync] << " syncs, " << kinds[Kind::DirSync]
            << " directory syncs, " << kinds[Kind::Rename] << " renames, " << kinds[Kind::Unlink]
            << " removals; data file " << end["db.data"] / 8192 << " pages, data free list "
            << written["db.data_free"] + written["db.data_free_delta"] << " bytes written), "
            << cuts.size() << " cut points, " << images.size() << " distinct images, "
            << faults.size() << " failed (each started, listed and checked)" << std::endl;
  for (size_t i = 0; i < faults.size() && i < 10; ++i) ADD_FAILURE() << faults[i];
  // POWERCUT_SHOW_CUT=<trace byte> lists the records around a failed cut.
  if (const char* show = std::getenv("POWERCUT_SHOW_CUT")) {
    const int64_t at = std::stoll(show);
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].end > at + 200000 || records[i].end < at - 400000) continue;
      const auto& r = records[i];
      std::cout << (r.end <= at ? "  " : "> ") << i << " end=" << r.end << " kind=" << int(r.kind)
                << " file=" << names[r.file] << "(" << r.file << ") off=" << r.offset
                << " len=" << r.bytes.size() << " " << r.name << " " << r.name2 << std::endl;
    }
  }
}

}  // namespace
