// The soak: the real `database` program killed with SIGKILL round after round on one
// directory while client threads append to many metrics, delete measures and metrics, add
// them again and list them, with a small rotateAfterBytes so that the log rotates every few
// rounds. Each round ends with the kill once a random number of operations was acknowledged;
// the server's own check (database -check) must find what the kill left sound; the server then
// restarts on the same directory (timed from the spawn to its first answered
// request) and every acknowledged measure of every metric is listed and checked. One line per
// round, then a summary; the exit status is 1 on any loss or fault, 2 for a bad command line.
//
//   soak_driver [--rounds N] [--seed N] [--clients N] [--metrics N] [--ops N] [--rotate-bytes N]
//               [--dir DIR] [--keep]

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "model.h"
#include "support/database.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zolt::Cumulative;
using zolt::Instant;
using zolt::soak::Comparison;
using zolt::soak::MetricModel;
using zolt::soak::Observed;
using zolt::soak::Pending;

struct Options {
  int rounds = 100;
  uint64_t seed = 0;
  bool seedSet = false;
  int clients = 6;
  int metrics = 32;   // per client, below 10000
  int64_t ops = 600;  // the most operations acknowledged in a round
  int64_t rotateBytes = 384 * 1024;
  std::string dir;  // where the temporary directory is made; TMPDIR when empty
  bool keep = false;
};

std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Returns the options, or nullopt after printing why the command line cannot be run.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "soak: {} needs a value\n", a);
      return std::nullopt;
    }
    const std::string_view v = argv[++i];
    if (a == "--dir") {
      o.dir = v;
      continue;
    }
    const std::optional<int64_t> n = Number(v);
    if (!n || (*n == 0 && a != "--seed")) {
      fmt::print(stderr, "soak: {} wants a positive number, not {}\n", a, v);
      return std::nullopt;
    }
    if (a == "--rounds")
      o.rounds = static_cast<int>(*n);
    else if (a == "--seed")
      o.seed = static_cast<uint64_t>(*n), o.seedSet = true;
    else if (a == "--clients")
      o.clients = static_cast<int>(*n);
    else if (a == "--metrics" && *n >= 10000) {
      fmt::print(stderr, "soak: --metrics wants fewer than 10000 per client\n");
      return std::nullopt;
    } else if (a == "--metrics")
      o.metrics = static_cast<int>(*n);
    else if (a == "--ops")
      o.ops = *n;
    else if (a == "--rotate-bytes")
      o.rotateBytes = *n;
    else {
      fmt::print(stderr, "soak: unknown option {}\n", a);
      return std::nullopt;
    }
  }
  return o;
}

// Returns what the server holds for one metric, or why it could not be asked.
std::expected<Observed, std::string> Observe(zolt::client::Connection& c, uint32_t id) {
  Observed o;
  auto m = c.GetMetric(id);
  if (!m) return std::unexpected(m.error().Text());
  if (!*m) return o;
  o.exists = true;
  o.type = (*m)->MetricType;
  o.digits = (*m)->FracDigits;
  if (o.type == Cumulative) {
    auto r = c.ListAllCumulativeMeasures(id);
    if (!r) return std::unexpected(r.error().Text());
    for (auto it = r->rbegin(); it != r->rend(); ++it)
      o.measures.push_back({it->Timestamp, it->Value});
  } else {
    auto r = c.ListAllInstantMeasures(id);
    if (!r) return std::unexpected(r.error().Text());
    for (auto it = r->rbegin(); it != r->rend(); ++it)
      o.measures.push_back({it->Timestamp, it->Value});
  }
  return o;
}

// The count of acknowledged operations of one round and the clients still running; the
// main task waits on it for the round's kill.
class RoundCount {
 public:
  RoundCount(int64_t target, int clients) : target(target), running(clients) {}

  void Acknowledged() {
    std::lock_guard lock(mu);
    if (++acked == target) cv.notify_all();
  }
  void Ended() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  // Waits until the target is reached or every client ended; false when neither happened
  // within `limit` (the server stopped answering).
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return acked >= target || running == 0; });
  }
  int64_t Acked() {
    std::lock_guard lock(mu);
    return acked;
  }

 private:
  const int64_t target;
  std::mutex mu;
  std::condition_variable cv;
  int64_t acked = 0;
  int running;
};

// One client task: it owns a fixed set of metrics, sends one request at a time over one
// connection per round and keeps each answer in its models. A round's client ends at the
// first failed call, which the kill brings. Run belongs to the client's thread; the rest is
// read by the main task between rounds.
class Client {
 public:
  Client(int index, int metrics, uint64_t runSeed, uint64_t seed)
      : index(index), runSeed(runSeed), rng(seed), models(static_cast<size_t>(metrics)) {}

  uint32_t Id(size_t k) const { return static_cast<uint32_t>(index * 10000 + k + 1); }

  // Serves requests until a call fails or `killing` is set, which the main task does just
  // before the kill: a call that fails before then is a fault.
  void Run(const std::string& address, RoundCount& count, const std::atomic<bool>& killing) {
    this->killing = &killing;
    pending = Pending{};
    auto conn = zolt::client::Connect(address);
    if (!conn) {
      Fault(fmt::format("no connection to the running server: {}", conn.error().Text()));
      return;
    }
    while (!killing.load() && Step(**conn)) count.Acknowledged();
  }

  // Returns whether the request was answered; a refusal or a wrong answer is kept in fault,
  // and the request is `pending` until its answer is in the models.
  bool Step(zolt::client::Connection& c) {
    const size_t k = rng() % models.size();
    const uint32_t id = Id(k);
    MetricModel& m = models[k];
    const uint32_t dice = rng() % 100;
    pending = Pending{true, id, m};
    if (!m.exists) {
      const zolt::MetricType type = rng() % 2 ? Cumulative : Instant;
      const uint8_t digits = type == Cumulative ? 2 : static_cast<uint8_t>(rng() % 2 ? 0 : 3);
      pending.after = m.Added(runSeed, id, type, digits);
      auto r = c.AddMetric({id, static_cast<uint8_t>(type), digits});
      if (!r) return Failed(id, "add", r.error());
    } else if (dice < 2) {
      pending.after = m.Deleted();
      auto r = c.DeleteMetric(id);
      if (!r) return Failed(id, "delete", r.error());
    } else if (dice < 4) {
      pending.after = m.Emptied(runSeed, id);
      auto r = c.DeleteMeasures(id, 0);
      if (!r) return Failed(id, "delete measures", r.error());
    } else if (dice < 8) {
      pending = Pending{};
      auto o = Observe(c, id);
      if (!o) {
        if (!killing->load())
          Fault(fmt::format("metric {}: list failed before the kill: {}", id, o.error()));
        return false;
      }
      const Comparison cmp = Compare(m, *o);
      listed += static_cast<int64_t>(o->measures.size());
      if (!cmp.same) Fault(fmt::format("metric {}: a list while running: {}", id, cmp.what));
      return true;
    } else {
      const size_t n = dice < 11 ? 1000 + rng() % 3000 : 1 + rng() % 200;
      zolt::proto::AppendMeasuresReq req{id, {}};
      req.Measures.reserve(n);
      for (size_t i = 0; i < n; ++i)
        req.Measures.push_back(pending.after.head.Next(m.type, m.digits));
      auto r = c.AppendMeasures(req);
      if (!r) return Failed(id, "append", r.error());
      if (r->ErrorCode != 0 || r->WrittenCount != static_cast<int>(n))
        Fault(fmt::format("metric {}: append of {} stored {} (error code {})", id, n,
                          r->WrittenCount, r->ErrorCode));
    }
    m = pending.after;
    pending = Pending{};
    return true;
  }

  // The kill ends the client; a refusal, or a call failed before the kill, is a fault.
  bool Failed(uint32_t id, std::string_view what, const zolt::client::CallError& e) {
    if (e.ServerError() != nullptr)
      Fault(fmt::format("metric {}: {} refused: {}", id, what, e.Text()));
    else if (!killing->load())
      Fault(fmt::format("metric {}: {} failed before the kill: {}", id, what, e.Text()));
    return false;
  }
  void Fault(std::string text) {
    if (fault.empty()) fault = std::move(text);
    ++faults;
  }

  const int index;
  const uint64_t runSeed;
  std::mt19937_64 rng;
  std::vector<MetricModel> models;
  Pending pending;
  const std::atomic<bool>* killing = nullptr;
  int64_t listed = 0;  // measures listed and checked while running
  int64_t faults = 0;
  std::string fault;  // the first one
};

// The data directory's size: bytes of its files and how many there are, snapshots and
// logs among them, the page files' share, and the newest log's number and size.
struct DirSize {
  int64_t bytes = 0;
  int64_t pageBytes = 0;  // the data and index files
  int files = 0;
  int snapshots = 0;
  int logs = 0;
  int64_t newestLog = -1;
  int64_t newestLogBytes = 0;
};

DirSize MeasureDir(const std::string& dir) {
  DirSize d;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    d.bytes += static_cast<int64_t>(e.file_size(ec));
    ++d.files;
    d.snapshots += name.find(".snapshot_") != std::string::npos;
    if (name.ends_with(".data") || name.ends_with(".index"))
      d.pageBytes += static_cast<int64_t>(e.file_size(ec));
    const size_t wal = name.find(".wal_");
    if (wal == std::string::npos) continue;
    ++d.logs;
    const std::optional<int64_t> n = Number(std::string_view(name).substr(wal + 5));
    if (n && *n > d.newestLog) {
      d.newestLog = *n;
      d.newestLogBytes = static_cast<int64_t>(e.file_size(ec));
    }
  }
  return d;
}

// The `database` program on the soak's directory, started again after each kill.
class Server {
 public:
  Server(const std::string& root, int64_t rotateBytes)
      : root(root),
        db({.dir = root,
            .dataDir = root + "/data",
            .redoDir = "",
            .databaseName = "soak",
            .extraIni = fmt::format("rotateAfterBytes = {}\n", rotateBytes),
            .iniName = "soak.ini"}) {
    fs::create_directories(DataDir());
  }

  std::string DataDir() const { return root + "/data"; }
  std::string Address() const { return fmt::format("127.0.0.1:{}", db.Port()); }
  std::string Output() const { return db.Output(); }
  bool Running() { return db.Running(); }
  void Kill() { db.Kill(); }
  int Stop() { return db.Stop(); }

  // Starts the program and returns the milliseconds from the spawn to its first answered
  // request, or nullopt when it ended first or did not answer within `limit`.
  std::optional<double> Start(int round, std::chrono::seconds limit = 120s) {
    db.Config().outFile = fmt::format("{}/out/{:04}", root, round);
    fs::create_directories(root + "/out");
    const auto t0 = Clock::now();
    db.Spawn();
    while (Clock::now() - t0 < limit) {
      if (!db.Running()) return std::nullopt;
      if (auto c = zolt::client::Connect(Address())) {
        if ((*c)->GetMetric(1)) {
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          // The answer came from this program, not from another one that took the port.
          return db.WaitStarted(limit) ? std::optional<double>(ms) : std::nullopt;
        }
      }
      std::this_thread::sleep_for(500us);
    }
    return std::nullopt;
  }

 private:
  const std::string root;
  testsupport::Database db;
};

// Runs the server's own check on the data directory; returns its report when it finds the
// directory unsound (or cannot run), "" when sound.
std::string CheckDir(const std::string& root, const std::string& dataDir, int round) {
  const std::string out = fmt::format("{}/out/check-{:04}", root, round);
  fs::create_directories(root + "/out");
  testsupport::Process check(testsupport::ProgramPath("database"),
                             {"-check", dataDir, "-name", "soak"},
                             testsupport::ProcessOptions{.out = out, .err = out});
  const std::optional<int> status = check.WaitExit(600s);
  if (status == 0) return "";
  return testsupport::ReadFile(out);
}

// The most metrics whose mismatch a round prints, and the lines of a server's output shown.
constexpr int kShownMetrics = 10;

std::string Head(const std::string& text, int lines) {
  size_t at = 0;
  for (int i = 0; i < lines && at != std::string::npos; ++i) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? text : text.substr(0, at);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Growth(int64_t from, int64_t to) {
  return from <= 0 ? 0 : (static_cast<double>(to) / static_cast<double>(from) - 1) * 100;
}

std::string MiB(int64_t bytes) {
  return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Runs the soak on root; returns the exit status.
int Soak(const Options& o, const std::string& root) {
  std::mt19937_64 rng(o.seed);
  Server server(root, o.rotateBytes);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i)
    clients.push_back(std::make_unique<Client>(i + 1, o.metrics, o.seed, rng()));

  if (!server.Start(0)) {
    fmt::print("soak: the server did not start; its output:\n{}\n", server.Output());
    return 1;
  }
  std::vector<double> restarts;
  std::vector<DirSize> sizes;
  int64_t checked = 0, losses = 0, listed = 0;
  int done = 0, undone = 0;  // unanswered requests at a kill found carried out, or not
  for (int round = 1; round <= o.rounds; ++round) {
    RoundCount count(
        o.ops / 4 + static_cast<int64_t>(rng() % static_cast<uint64_t>(o.ops - o.ops / 4 + 1)),
        o.clients);
    std::atomic<bool> killing{false};
    std::vector<std::thread> tasks;
    for (auto& c : clients)
      tasks.emplace_back([&, cl = c.get()] {
        cl->Run(server.Address(), count, killing);
        count.Ended();
      });
    const bool progressed = count.Wait(600s);
    const bool alive = server.Running();
    killing = true;
    server.Kill();
    for (auto& t : tasks) t.join();
    const int64_t ops = count.Acked();
    for (auto& c : clients) {
      if (c->faults == 0) continue;
      fmt::print("round {}: client {}: {} faults, the first: {}\n", round, c->index, c->faults,
                 c->fault);
      return 1;
    }
    if (!alive || !progressed) {
      fmt::print("round {}: the server {} after {} operations; its output:\n{}\n", round,
                 alive ? "stopped answering" : "ended by itself", ops, server.Output());
      return 1;
    }
    const DirSize dir = MeasureDir(server.DataDir());
    sizes.push_back(dir);
    // What the kill left must check sound before start-up repairs anything.
    if (auto report = CheckDir(root, server.DataDir(), round); !report.empty()) {
      fmt::print("round {}: the directory the kill left is unsound:\n{}\n", round, report);
      return 1;
    }

    const std::optional<double> ms = server.Start(round);
    if (!ms) {
      fmt::print("round {}: the server did not restart; its output:\n{}\n", round, server.Output());
      return 1;
    }
    restarts.push_back(*ms);
    auto conn = zolt::client::Connect(server.Address());
    if (!conn) {
      fmt::print("round {}: no connection after the restart: {}\n", round, conn.error().Text());
      return 1;
    }
    int64_t roundChecked = 0, roundLosses = 0;
    int wrongMetrics = 0;
    for (auto& c : clients) {
      for (size_t k = 0; k < c->models.size(); ++k) {
        const uint32_t id = c->Id(k);
        auto got = Observe(**conn, id);
        if (!got) {
          fmt::print("round {}: metric {} could not be listed: {}\n", round, id, got.error());
          return 1;
        }
        const Comparison cmp = Settle(id, c->models[k], c->pending, *got);
        if (c->pending.any && c->pending.id == id && cmp.same) ++(cmp.pendingDone ? done : undone);
        roundChecked += static_cast<int64_t>(got->measures.size());
        if (!cmp.same) {
          roundLosses += cmp.losses;
          if (++wrongMetrics <= kShownMetrics)
            fmt::print("round {}: metric {}: {}\n", round, id, cmp.what);
        }
      }
      c->pending = Pending{};
    }
    if (wrongMetrics > kShownMetrics)
      fmt::print("round {}: and {} more metrics\n", round, wrongMetrics - kShownMetrics);
    checked += roundChecked;
    losses += roundLosses;
    fmt::print(
        "round {:4}: {:5} operations, {:8} measures checked, {} losses, restart {:7.1f} ms, "
        "directory {:10} bytes in {:3} files (pages {} bytes; {} snapshots, {} logs, newest "
        "log {} of {} bytes)\n",
        round, ops, roundChecked, roundLosses, *ms, dir.bytes, dir.files, dir.pageBytes,
        dir.snapshots, dir.logs, dir.newestLog, dir.newestLogBytes);
    std::fflush(stdout);
    if (roundLosses > 0) {
      fmt::print("round {}: the restart's output begins:\n{}\n", round, Head(server.Output(), 30));
      break;
    }
  }
  for (auto& c : clients) listed += c->listed;
  const int stopped = server.Stop();

  const int rounds = static_cast<int>(sizes.size());
  fmt::print(
      "soak: seed {}, {} rounds, {} measures checked after restarts and {} in lists "
      "while running, {} losses; of the requests unanswered at a kill, {} were carried out "
      "wholly and {} not at all\n",
      o.seed, rounds, checked, listed, losses, done, undone);
  fmt::print("soak: restart (spawn to the first answered request) p50 {:.1f} ms, max {:.1f} ms\n",
             Percentile(restarts, 0.5), Percentile(restarts, 1.0));
  std::string at;
  for (int r : {10, 50, rounds}) {
    if (r < 1 || r > rounds || (r == rounds && (r == 10 || r == 50) && !at.empty())) continue;
    const DirSize& d = sizes[static_cast<size_t>(r - 1)];
    at += fmt::format("{}round {}: {} bytes ({}) in {} files, data and index {}",
                      at.empty() ? "" : "; ", r, d.bytes, MiB(d.bytes), d.files, MiB(d.pageBytes));
  }
  fmt::print("soak: directory after the kill of {}\n", at);
  if (rounds >= 20) {
    // Levelled off, the second half of the run adds little to the directory.
    const DirSize& mid = sizes[static_cast<size_t>(rounds / 2 - 1)];
    const DirSize& last = sizes.back();
    fmt::print(
        "soak: from round {} to round {} the directory grew by {:+.0f} % ({:+} files), "
        "the data and index files by {:+.0f} %\n",
        rounds / 2, rounds, Growth(mid.bytes, last.bytes), last.files - mid.files,
        Growth(mid.pageBytes, last.pageBytes));
  }
  int64_t largestLog = 0;
  for (const DirSize& d : sizes) largestLog = std::max(largestLog, d.newestLogBytes);
  if (!sizes.empty())
    fmt::print(
        "soak: {} log rotations, the newest log at a kill held up to {} bytes ({:.2f} x "
        "rotateAfterBytes)\n",
        sizes.back().newestLog, largestLog,
        static_cast<double>(largestLog) / static_cast<double>(o.rotateBytes));
  if (stopped != 0) {
    fmt::print("soak: the last server stopped with status {}; its output:\n{}\n", stopped,
               server.Output());
    return 1;
  }
  return losses == 0 && rounds == o.rounds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> o = ParseOptions(argc, argv);
  if (!o) return 2;
  if (!o->seedSet) o->seed = std::random_device{}();
  testsupport::UseProgramsBesideThisOne();
  if (!testsupport::Database::Built()) {
    fmt::print(stderr, "soak: no database program at {}\n", testsupport::ProgramPath("database"));
    return 2;
  }
  std::string root = fmt::format("{}/marvek_soak_XXXXXX",
                                 o->dir.empty() ? fs::temp_directory_path().string() : o->dir);
  if (::mkdtemp(root.data()) == nullptr) {
    fmt::print(stderr, "soak: cannot make a directory like {}\n", root);
    return 2;
  }
  fmt::print(
      "soak: seed {} (--seed repeats the requests, not their interleaving), {} rounds, "
      "{} clients x {} metrics, rotateAfterBytes {}, directory {}\n",
      o->seed, o->rounds, o->clients, o->metrics, o->rotateBytes, root);
  std::fflush(stdout);
  int status = 1;
  try {
    status = Soak(*o, root);
  } catch (const std::exception& e) {
    fmt::print("soak: {}\n", e.what());
  }
  if (status != 0 || o->keep) {
    fmt::print("soak: directory kept in {}\n", root);
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return status;
}
