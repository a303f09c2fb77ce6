// Runs the check of a database directory on a small valid database with one of its files
// changed. The check must report, never crash, hang or allocate without bound, and a change
// that leaves every byte as it was must check sound.
//
// The database is made once by the real storage writer and worker: two metrics, one of them
// deleted and its pages taken again, sealed data and index pages, several generations.
// Input: byte 0 picks the file (in name order), bytes 1-4 the offset (little-endian, modulo
// the file's size plus one), byte 5 the change (bit 0: write the bytes over the file instead
// of XOR-ing them in; bit 1: then cut the file at the end of the change); the rest are the
// bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "file/file.h"
#include "inbox/inbox.h"
#include "recovery/recovery.h"
#include "storage/writer.h"
#include "worker/worker.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::string work;
std::map<std::string, std::vector<uint8_t>> files;  // the valid database, by file name

// Drives the writer and the worker on `dir` through the worker inbox, as the server does.
void makeDatabase(const std::string& dir) {
  auto report = recovery::Recovery(dir, "db");
  if (!report) fail("recovery of an empty directory");
  worker::WorkerInbox workerInbox;
  storage::StorageInbox storageInbox;
  inbox::ExitSignal exitCh;
  inbox::WaitGroup wg;
  storage::WriterOptions wo;
  wo.Inbox = &storageInbox;
  wo.WorkerInbox = [&workerInbox](storage::Changes c) { workerInbox.Push(std::move(c)); };
  wo.Dir = dir;
  wo.DatabaseName = "db";
  wo.WAL = report->WAL;
  wo.SnapshotNumber = report->SnapshotNumber;
  wo.DataFreeList = report->DataFreeList;
  wo.IndexFreeList = report->IndexFreeList;
  wo.ExitCh = &exitCh;
  wo.WaitGroup = &wg;
  wo.RotateAfterBytes = 300000;
  auto writer = storage::NewWriter(std::move(wo));
  if (!writer) fail("writer");
  worker::Options o;
  o.Inbox = &workerInbox;
  o.StorageInbox = &storageInbox;
  o.Dir = dir;
  o.DatabaseName = "db";
  o.ExitCh = &exitCh;
  o.WaitGroup = &wg;
  o.SnapshotNumber = report->SnapshotNumber;
  o.ReplayMetrics = std::move(report->ReplayMetrics);
  std::unique_ptr<worker::Worker> w = worker::New(std::move(o));
  std::thread writerThread([p = writer->get()] { p->Run(); });
  wg.Add(1);
  std::thread workerThread([p = w.get()] { p->Run(); });

  for (uint32_t id = 1; id <= 2; ++id) {
    auto ch = inbox::NewResultCh<uint8_t>();
    workerInbox.Push(worker::AddMetricReq{id, Cumulative, 0, ch});
    if (ch->Receive() != 6) fail("add");
  }
  uint32_t t[3] = {0, 1000, 1000};
  double v[3] = {0, 0, 0};
  const auto append = [&](uint32_t id, int n) {
    std::vector<proto::Measure> ms;
    for (int i = 0; i < n; ++i) {
      t[id] += 1 + static_cast<uint32_t>((i * 7919) % 600);
      v[id] += i % 13;
      ms.push_back({t[id], v[id]});
    }
    auto ch = inbox::NewResultCh<worker::MeasuresAppendResult>();
    workerInbox.Push(worker::AppendMeasuresReq{id, std::move(ms), ch});
    if (ch->Receive().ResultCode != 6) fail("append");
  };
  for (int i = 0; i < 4; ++i) append(2, 3000);
  auto del = inbox::NewResultCh<worker::DeleteMetricResult>();
  workerInbox.Push(worker::DeleteMetricReq{2, del});
  if (del->Receive().ResultCode != 6) fail("delete");
  for (int i = 0; i < 150; ++i) append(1, 2500);
  append(1, 3);
  exitCh.Fire();
  wg.Wait();
  workerThread.join();
  (*writer)->WaitDone(std::chrono::seconds(30));
  writerThread.join();
}

bool setUp() {
  char tmpl[] = "/tmp/check_fuzz_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
  const std::string made = std::string(tmpl) + "/made";
  work = std::string(tmpl) + "/work";
  fs::create_directory(made);
  fs::create_directory(work);
  makeDatabase(made);
  for (const auto& e : fs::directory_iterator(made)) {
    auto bytes = file::ReadFile(e.path().string());
    if (!bytes) fail("read the made database");
    files[e.path().filename().string()] = std::move(*bytes);
  }
  for (const auto& [name, content] : files) {
    if (!file::WriteFile(work + "/" + name, content, 0644)) fail("copy the made database");
  }
  auto r = check::Check(made, "db");
  if (!r || !r->Sound()) fail("the made database checks sound");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  if (size < 6) return 0;
  auto it = files.begin();
  std::advance(it, data[0] % files.size());
  const uint32_t at32 = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  const uint8_t mode = data[5];
  const std::span<const uint8_t> bytes(data + 6, size - 6);

  // Only the chosen file differs from the valid database; it is put back afterwards.
  const std::string path = work + "/" + it->first;
  std::vector<uint8_t> b = it->second;
  const size_t at = at32 % (b.size() + 1);
  if (b.size() < at + bytes.size()) b.resize(at + bytes.size(), 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (mode & 1)
      b[at + i] = bytes[i];
    else
      b[at + i] ^= bytes[i];
  }
  if (mode & 2) b.resize(at + bytes.size());
  const bool changed = b != it->second;
  if (!file::WriteFile(path, b, 0644)) fail("write the changed file");
  auto r = check::Check(work, "db");
  if (!r) fail("the check runs");
  if (!changed && !r->Sound()) fail("an unchanged database checks sound");
  (void)r->Lines();
  if (!file::WriteFile(path, it->second, 0644)) fail("put the file back");
  return 0;
}
