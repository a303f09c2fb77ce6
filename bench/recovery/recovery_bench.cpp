// Start-up recovery: replay of a log of about 1 GiB made by the real worker and write
// preparer (replay alone and the whole recovery), and snapshots of two sets (the worker's
// write at a rotation, reading it back, the whole recovery and the worker built from it):
// 100000 metrics with head pages half full on average (argument 0), and a million metrics
// with 100 measures each (argument 1). The files are made once per run in a temporary directory
// under MARVEK_BENCH_DIR (default /tmp) and removed at exit. Figures are with the files in the page
// cache, as they are right after they were written.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file/file.h"
#include "recovery/recovery.h"
#include "snapshot/snapshot.h"
#include "storage/wal_reader.h"
#include "storage/wal_replayer.h"
#include "storage/write_preparer.h"
#include "worker/worker.h"
#include "zolt/filenames.h"

namespace zolt {
namespace {

namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("MARVEK_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : "/tmp") / "recovery_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() { fs::remove_all(path); }
  std::string Sub(const std::string& name) const {
    fs::create_directories(path / name);
    return (path / name).string();
  }
  fs::path path;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

// Output of the recovery's progress lines goes nowhere while a benchmark runs.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }

 private:
  int saved = -1;
};

// The worker with the write preparer as its storage, as in the storage writer but without
// syncs: each batch's packet is appended to the log file.
class Generator {
 public:
  Generator(const std::string& dir, storage::ReplayMetrics metrics = {})
      : preparer(*storage::NewPageIngester(storage::PageIngesterOptions{
            .GetDataPageNumber = [this]() -> bin::Result<storage::PageNumber> {
              return storage::PageNumber{++dataPages, false};
            },
            .GetIndexPageNumber = [this]() -> bin::Result<storage::PageNumber> {
              return storage::PageNumber{++indexPages, false};
            },
        })) {
    worker::Options o;
    o.Inbox = &inbox;
    o.StorageInbox = &storageInbox;
    o.Dir = dir;
    o.DatabaseName = "db";
    o.ExitCh = &exitCh;
    o.WaitGroup = &wg;
    o.ReplayMetrics = std::move(metrics);
    w = worker::New(std::move(o));
    log = *file::File::Open(GetWALFilePath(dir, "db", 0), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  void Batch() {
    w->doWork();
    items = storageInbox.Drain();
    auto prepared = preparer.Prepare(items);
    if (!prepared) std::abort();
    log.Write(prepared->Packet);
    written += static_cast<int64_t>(prepared->Packet.size());
    inbox.Push(storage::Changes{std::move(prepared->Commits), nullptr, 0, {}, 0, {}});
    items.clear();
    w->doWork();
  }

  void Add(uint32_t id, MetricType t, uint8_t digits) {
    inbox.Push(worker::AddMetricReq{id, t, digits, inbox::NewResultCh<uint8_t>()});
  }
  void Append(uint32_t id, std::vector<proto::Measure> ms) {
    inbox.Push(worker::AppendMeasuresReq{id, std::move(ms),
                                         inbox::NewResultCh<worker::MeasuresAppendResult>()});
  }
  // A snapshot as the worker writes it at a rotation, numbered 1.
  void Snapshot() {
    auto ch = inbox::NewResultCh<int64_t>();
    storage::Changes c;
    c.SnapshotNumberCh = ch;
    inbox.Push(std::move(c));
    w->doWork();
    ch->Receive();
  }

  uint32_t dataPages = 0, indexPages = 0;
  storage::WritePreparer preparer;
  worker::WorkerInbox inbox;
  storage::StorageInbox storageInbox;
  inbox::ExitSignal exitCh;
  inbox::WaitGroup wg;
  std::unique_ptr<worker::Worker> w;
  std::vector<storage::StorageItem> items;
  file::File log;
  int64_t written = 0;
};

// Readings of one metric: steps of a minute give or take, values that wander.
struct Source {
  uint32_t t = 1000000000;
  double v = 0;
  std::vector<proto::Measure> Next(std::mt19937& rng, size_t n, bool cumulative) {
    std::vector<proto::Measure> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      t += 55 + rng() % 11;
      v = cumulative ? v + static_cast<double>(rng() % 100) / 100
                     : v + (static_cast<double>(rng() % 201) - 100) / 100;
      out.push_back({t, v});
    }
    return out;
  }
};

constexpr int64_t kLogBytes = int64_t{1} << 30;
constexpr uint32_t kLogMetrics = 1000;

// The directory with a log of about kLogBytes: appends of 20 to 400 measures to 1000
// metrics, 1000 requests a batch; pages fill and seal as they go.
const std::string& LogDir() {
  static const std::string dir = [] {
    const std::string d = Dir().Sub("log");
    Generator g(d);
    std::mt19937 rng(1);
    std::vector<Source> sources(kLogMetrics + 1);
    for (uint32_t id = 1; id <= kLogMetrics; ++id) g.Add(id, id % 2 ? Cumulative : Instant, 2);
    g.Batch();
    while (g.written < kLogBytes) {
      for (uint32_t id = 1; id <= kLogMetrics; ++id)
        g.Append(id, sources[id].Next(rng, 20 + rng() % 381, id % 2 == 1));
      g.Batch();
    }
    return d;
  }();
  return dir;
}

int64_t FileSize(const std::string& path) {
  return static_cast<int64_t>(fs::file_size(path));
}

void BM_ReplayLog(benchmark::State& state) {
  const std::string dir = LogDir();
  const std::string path = GetWALFilePath(dir, "db", 0);
  const int64_t size = FileSize(path);
  for (auto _ : state) {
    auto f = file::File::Open(path, O_RDONLY, 0);
    auto reader = storage::NewWALReader(*f, size);
    storage::ReplayMetrics metrics;
    auto replayer = storage::NewWALReplayer({reader.get(), &metrics, {}, {}});
    if (auto r = (*replayer)->Replay(); !r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(metrics.size());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["log_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_ReplayLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole start-up recovery of that log: replay, pages written back, head pages checked,
// free lists built.
void BM_RecoverLog(benchmark::State& state) {
  const std::string dir = LogDir();
  const int64_t size = FileSize(GetWALFilePath(dir, "db", 0));
  for (auto _ : state) {
    QuietStdout quiet;
    auto r = recovery::Recovery(dir, "db");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r->ReplayMetrics.size());
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_RecoverLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The two snapshot sets: metrics, and measures per metric (0: a random count below 2000).
struct SnapshotSet {
  uint32_t metrics;
  int measures;
};
constexpr SnapshotSet kSnapshotSets[] = {{100000, 0}, {1000000, 100}};

// Each snapshot benchmark over both sets, three times, in milliseconds.
void SnapshotArgs(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

// The set's metrics and the snapshot the worker writes of them.
struct SnapshotFiles {
  std::string dir;
  std::unique_ptr<Generator> g;
};

SnapshotFiles& Snapshots(int64_t set) {
  static SnapshotFiles s[std::size(kSnapshotSets)];
  SnapshotFiles& out = s[set];
  if (out.g) return out;
  const SnapshotSet& k = kSnapshotSets[set];
  out.dir = Dir().Sub("snapshot" + std::to_string(set));
  out.g = std::make_unique<Generator>(out.dir);
  std::mt19937 rng(2);
  for (uint32_t id = 1; id <= k.metrics; ++id) {
    out.g->Add(id, id % 2 ? Cumulative : Instant, 2);
    if (id % 10000 == 0) out.g->Batch();
  }
  out.g->Batch();
  for (uint32_t id = 1; id <= k.metrics; ++id) {
    Source src;
    const size_t n = k.measures > 0 ? static_cast<size_t>(k.measures) : rng() % 2000;
    out.g->Append(id, src.Next(rng, n, id % 2 == 1));
    if (id % 1000 == 0) out.g->Batch();
  }
  out.g->Batch();
  out.g->Snapshot();
  // Recovery takes the snapshot with an empty log of its own.
  fs::remove(GetWALFilePath(out.dir, "db", 0));
  return out;
}

// The worker's pause at a rotation: every metric's committed streams through the checksum
// into the file, synced.
void BM_WriteSnapshot(benchmark::State& state) {
  SnapshotFiles& s = Snapshots(state.range(0));
  for (auto _ : state) s.g->Snapshot();  // writes db.snapshot_<n> into the directory
  const std::string newest = GetSnapshotFilePath(s.dir, "db", s.g->w->SnapshotNumber());
  state.SetBytesProcessed(state.iterations() * FileSize(newest));
  state.counters["snapshot_MiB"] = static_cast<double>(FileSize(newest)) / (1 << 20);
  // Keep only the first snapshot, which the recovery benchmarks read.
  for (int64_t n = 2; n <= s.g->w->SnapshotNumber(); ++n)
    fs::remove(GetSnapshotFilePath(s.dir, "db", n));
}
BENCHMARK(BM_WriteSnapshot)->Apply(SnapshotArgs);

void BM_ReadSnapshot(benchmark::State& state) {
  SnapshotFiles& s = Snapshots(state.range(0));
  const std::string path = GetSnapshotFilePath(s.dir, "db", 1);
  for (auto _ : state) {
    auto r = snapshot::ReadSnapshot(path);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r->Metrics.size());
  }
  state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_ReadSnapshot)->Apply(SnapshotArgs);

// Recovery from the snapshot alone: read, head pages checked, free lists built.
void BM_RecoverSnapshot(benchmark::State& state) {
  SnapshotFiles& s = Snapshots(state.range(0));
  for (auto _ : state) {
    QuietStdout quiet;
    auto r = recovery::Recovery(s.dir, "db");
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->ReplayMetrics.size());
  }
  state.counters["metrics"] = kSnapshotSets[state.range(0)].metrics;
}
BENCHMARK(BM_RecoverSnapshot)->Apply(SnapshotArgs);

// The worker built from the metrics recovery gives it: every head page's compressors
// resumed from what recovery found reading the streams.
void BM_BuildWorker(benchmark::State& state) {
  SnapshotFiles& s = Snapshots(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto quiet = std::make_unique<QuietStdout>();
    auto snap = recovery::Recovery(s.dir, "db");
    quiet.reset();
    if (!snap) {
      state.SkipWithError(snap.error().Text().c_str());
      break;
    }
    state.ResumeTiming();
    worker::WorkerInbox inbox;
    storage::StorageInbox storageInbox;
    inbox::ExitSignal exitCh;
    inbox::WaitGroup wg;
    worker::Options o;
    o.Inbox = &inbox;
    o.StorageInbox = &storageInbox;
    o.Dir = s.dir;
    o.DatabaseName = "db";
    o.ExitCh = &exitCh;
    o.WaitGroup = &wg;
    o.SnapshotNumber = 1;
    o.ReplayMetrics = std::move(snap->ReplayMetrics);
    auto w = worker::New(std::move(o));
    benchmark::DoNotOptimize(w->FindMetric(1));
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
  state.counters["metrics"] = kSnapshotSets[state.range(0)].metrics;
}
BENCHMARK(BM_BuildWorker)->Apply(SnapshotArgs);

}  // namespace
}  // namespace zolt
