// Throughput of the storage engine: items through the write preparer (pure CPU), and whole
// batches through the writer task (log write plus sync) on the disk of the directory named
// by MARVEK_BENCH_DIR (default: the working directory), with the bare sync latency that
// bounds the writer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "file/file.h"
#include "freelist/freelist.h"
#include "storage/write_preparer.h"
#include "storage/writer.h"

namespace zolt::storage {
namespace {

namespace fs = std::filesystem;

fs::path BenchDir() {
  const char* base = std::getenv("MARVEK_BENCH_DIR");
  std::string tmpl = (fs::path(base ? base : ".") / "storage_bench_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Counter {
  uint32_t next = 1;
  GetPageNumberFunc Func() {
    return [this]() -> bin::Result<PageNumber> { return PageNumber{next++, false}; };
  }
};

// A typical append: a few measures, some ten bytes into each stream.
void BM_PrepareAppends(benchmark::State& state) {
  Counter data, index;
  WritePreparer preparer(*NewPageIngester({data.Func(), index.Func()}));
  const std::vector<uint8_t> ts(10, 0x11), vs(12, 0x22);
  std::vector<StorageItem> items;
  for (int64_t i = 0; i < state.range(0); ++i)
    items.emplace_back(std::in_place_type<MeasuresAppend>, static_cast<uint32_t>(i), 1, ts, 1, vs);
  for (auto _ : state) {
    auto p = preparer.Prepare(items);
    benchmark::DoNotOptimize(p->Packet.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrepareAppends)->Arg(1)->Arg(64)->Arg(1024);

// An append that completes one data page: the page is sealed and copied into the packet.
void BM_PrepareGrow(benchmark::State& state) {
  Counter data, index;
  WritePreparer preparer(*NewPageIngester({data.Func(), index.Func()}));
  const std::vector<uint8_t> ts(10, 0x11), vs(12, 0x22), tail(4, 0x33);
  PageBuffer page = NewPageBuffer(DataPageSize);
  std::vector<IndexLevelTail> tails = {{appendIndexRecord(nullptr, 0, 1, 1), 1}};
  for (auto _ : state) {
    state.PauseTiming();
    tails[0].RecordsCount = 1;  // keep the tail from filling up
    std::vector<StorageItem> items = {MeasuresAppendWithGrow{
        1, 0, 1, ts, 1, vs, {DataPayload{7, page, 100, 200}}, tail, tail, tails}};
    state.ResumeTiming();
    auto p = preparer.Prepare(items);
    benchmark::DoNotOptimize(p->Packet.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * DataPageSize);
}
BENCHMARK(BM_PrepareGrow);

// One batch per iteration through the writer task: push, wake, prepare, write, sync, commit.
void BM_WriterBatch(benchmark::State& state) {
  const fs::path dir = BenchDir();
  auto mk = [&](const char* name) {
    return *freelist::New({freelist::FreeListPageSize, (dir / name).string(),
                           (dir / (std::string(name) + "_delta")).string(), 0});
  };
  StorageInbox storageInbox;
  inbox::ExitSignal exit;
  inbox::WaitGroup wg;
  std::mutex mu;
  std::condition_variable cv;
  int64_t committed = 0;
  auto w = NewWriter(WriterOptions{
      .Inbox = &storageInbox,
      .WorkerInbox =
          [&](Changes c) {
            std::lock_guard<std::mutex> lock(mu);
            committed += static_cast<int64_t>(c.Commits.size());
            cv.notify_all();
          },
      .Dir = dir.string(),
      .DatabaseName = "bench",
      .WAL = "",
      .DataFreeList = mk("bench.data_free"),
      .IndexFreeList = mk("bench.index_free"),
      .ExitCh = &exit,
      .WaitGroup = &wg,
  });
  if (!w) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  std::thread t([&] { (*w)->Run(); });

  const int64_t perBatch = state.range(0);
  const std::vector<uint8_t> ts(10, 0x11), vs(12, 0x22);
  int64_t want = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < perBatch; ++i)
      storageInbox.Push(MeasuresAppend{static_cast<uint32_t>(i), 1, ts, 1, vs});
    want += perBatch;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return committed >= want; });
  }
  state.SetItemsProcessed(state.iterations() * perBatch);
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  exit.Fire();
  (*w)->WaitDone(std::chrono::seconds(30));
  t.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_WriterBatch)->Arg(1)->Arg(100)->UseRealTime();

// The bare cost that bounds a batch: append a small packet and fdatasync the file.
void BM_LogAppendSync(benchmark::State& state) {
  const fs::path dir = BenchDir();
  auto f = file::File::Open((dir / "sync.log").string(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!f) {
    state.SkipWithError(f.error().Text().c_str());
    return;
  }
  const std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    f->Write(packet);
    if (auto s = f->DataSync(); !s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
  }
  state.counters["syncs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_LogAppendSync)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace zolt::storage
