/*
 * Runs a database's storage writer and worker in two threads of the test process, and walks its
 * page files to check them. The two tasks talk through two inboxes owned by the engine and share
 * one exit signal and one wait group. A request carries its own result channel, on which the
 * caller blocks. The page check gathers the findings for all metrics in one result, so a page
 * claimed by two of them shows up.
 */
#include "engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "bin/little/little.h"
#include "util/crc32.h"
#include "zolt/filenames.h"

namespace rtest {

namespace fs = std::filesystem;
using namespace zolt;

void CopyDir(const std::string& from, const std::string& to) {
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.is_regular_file())
      fs::copy_file(e.path(), fs::path(to) / e.path().filename(),
                    fs::copy_options::overwrite_existing);
  }
}

std::unique_ptr<Engine> Engine::Open(const std::string& dir, int64_t rotateAfterBytes,
                                     std::string* err, int64_t keepGenerations) {
  auto report = recovery::Recovery(dir, "db");
  if (!report) {
    if (err) *err = report.error().Text();
    return nullptr;
  }
  // The options below keep pointers to this object's members, so it lives on the heap from the
  // start: returning the unique_ptr leaves their addresses unchanged.
  std::unique_ptr<Engine> e(new Engine());
  storage::WriterOptions wo;
  wo.Inbox = &e->storageInbox;
  worker::WorkerInbox* inbox = &e->workerInbox;
  wo.WorkerInbox = [inbox](storage::Changes c) { inbox->Push(std::move(c)); };
  wo.Dir = dir;
  wo.DatabaseName = "db";
  wo.WAL = report->WAL;
  wo.SnapshotNumber = report->SnapshotNumber;
  wo.DataFreeList = report->DataFreeList;
  wo.IndexFreeList = report->IndexFreeList;
  wo.ExitCh = &e->exitCh;
  wo.WaitGroup = &e->wg;
  wo.RotateAfterBytes = rotateAfterBytes;
  wo.KeepGenerations = keepGenerations;
  auto writer = storage::NewWriter(std::move(wo));
  if (!writer) {
    if (err) *err = writer.error().Text();
    return nullptr;
  }
  e->writer = std::move(*writer);
  worker::Options o;
  o.Inbox = &e->workerInbox;
  o.StorageInbox = &e->storageInbox;
  o.Dir = dir;
  o.DatabaseName = "db";
  o.ExitCh = &e->exitCh;
  o.WaitGroup = &e->wg;
  o.SnapshotNumber = report->SnapshotNumber;
  o.ReplayMetrics = std::move(report->ReplayMetrics);
  e->worker = worker::New(std::move(o));
  e->writerThread = std::thread([w = e->writer.get()] { w->Run(); });
  // Raised before the thread starts, so that a Stop right after Open cannot find the count still
  // at zero.
  e->wg.Add(1);
  e->workerThread = std::thread([w = e->worker.get()] { w->Run(); });
  return e;
}

Engine::~Engine() {
  Stop();
}

// The flag lets the destructor follow an explicit Stop, since joining a thread twice would throw.
// The worker is joined first, then the writer is waited for and joined.
void Engine::Stop() {
  if (stopped) return;
  stopped = true;
  exitCh.Fire();
  wg.Wait();
  workerThread.join();
  writer->WaitDone(std::chrono::seconds(30));
  writerThread.join();
}

uint8_t Engine::Add(uint32_t id, MetricType type, uint8_t digits) {
  auto ch = inbox::NewResultCh<uint8_t>();
  workerInbox.Push(worker::AddMetricReq{id, type, digits, ch});
  return ch->Receive();
}

inbox::ResultCh<worker::MeasuresAppendResult> Engine::StartAppend(uint32_t id,
                                                                  std::vector<proto::Measure> ms) {
  auto ch = inbox::NewResultCh<worker::MeasuresAppendResult>();
  workerInbox.Push(worker::AppendMeasuresReq{id, std::move(ms), ch});
  return ch;
}

worker::MeasuresAppendResult Engine::Append(uint32_t id, std::vector<proto::Measure> ms) {
  return StartAppend(id, std::move(ms))->Receive();
}

uint8_t Engine::DeleteMetric(uint32_t id) {
  auto ch = inbox::NewResultCh<worker::DeleteMetricResult>();
  workerInbox.Push(worker::DeleteMetricReq{id, ch});
  return ch->Receive().ResultCode;
}

uint8_t Engine::DeleteMeasures(uint32_t id) {
  auto ch = inbox::NewResultCh<worker::DeleteMeasuresResult>();
  workerInbox.Push(worker::DeleteMeasuresReq{id, 0, ch});
  return ch->Receive().ResultCode;
}

namespace {

class PageFile {
 public:
  PageFile(const std::string& path, int pageSize) : pageSize(pageSize) {
    fd = ::open(path.c_str(), O_RDONLY);
  }
  ~PageFile() {
    if (fd >= 0) ::close(fd);
  }
  // The page, or empty when the file does not hold it whole.
  Bytes Read(uint32_t no) const {
    Bytes p(static_cast<size_t>(pageSize));
    // Page numbers start at 1, and a failed open leaves fd at -1, so that every read comes back
    // empty.
    if (fd < 0 || no == 0) return {};
    // With a page size of 4096, page 3 starts at byte 8192.
    const ssize_t n = ::pread(fd, p.data(), p.size(), (static_cast<off_t>(no) - 1) * pageSize);
    if (n != pageSize) return {};
    return p;
  }

 private:
  int fd = -1;
  const int pageSize;
};

struct Walker {
  const PageFile& data;
  const PageFile& index;
  PageWalk& out;
  uint32_t metric = 0;
  std::set<uint32_t> level0Pages;

  void problem(std::string s) { out.problems.push_back(fmt::format("metric {}: {}", metric, s)); }

  // The first owner stays in the map. If metrics 5 and 9 both chain and index page 12, it remains
  // with 5, so 9 gets a second problem when its chain is compared with its index.
  void claim(std::map<uint32_t, uint32_t>& owner, uint32_t page, const char* kind) {
    auto [it, fresh] = owner.emplace(page, metric);
    if (!fresh)
      problem(fmt::format("{} page {} used again (first by metric {})", kind, page, it->second));
  }

  // Follows the previous-page links until 0, testing each page's checksum before using its link.
  // An early return leaves the metric without a chainLength entry, while a last page of 0 records
  // a length of 0.
  void chain(uint32_t last) {
    std::set<uint32_t> seen;
    size_t n = 0;
    for (uint32_t p = last; p != 0;) {
      if (!seen.insert(p).second) return problem(fmt::format("data chain loops at {}", p));
      const Bytes page = data.Read(p);
      if (page.empty()) return problem(fmt::format("data page {} missing", p));
      const uint32_t crc = bin::little::LoadUint32(page.data() + storage::dataCRC32Idx);
      if (util::CalculateCRC32(std::span(page).first(storage::dataCRC32Idx)) != crc)
        return problem(fmt::format("data page {} checksum", p));
      claim(out.dataOwner, p, "data");
      ++n;
      p = bin::little::LoadUint32(page.data() + storage::prevPageIdx);
    }
    out.chainLength[metric] = n;
  }

  // Walks the records of one index page (or tail) on `level`.
  void records(std::span<const uint8_t> recs, int count, int level, int depth) {
    for (int i = 0; i < count; ++i) {
      // A record takes 8 bytes with the page number in the last four: record 2 is read from bytes
      // 20 to 23.
      const uint32_t p = bin::little::LoadUint32(recs.data() + i * 8 + 4);
      if (level == 0) {
        level0Pages.insert(p);
        continue;
      }
      const Bytes page = index.Read(p);
      // The subtree is skipped, so data pages listed only beneath it also surface as a mismatch
      // between chain and index.
      if (page.empty()) {
        problem(fmt::format("index page {} missing", p));
        continue;
      }
      const uint32_t crc = bin::little::LoadUint32(page.data() + storage::indexCRC32Idx);
      if (util::CalculateCRC32(std::span(page).first(storage::indexCRC32Idx)) != crc) {
        problem(fmt::format("index page {} checksum", p));
        continue;
      }
      claim(out.indexOwner, p, "index");
      const int n = bin::little::LoadUint16(page.data() + storage::indexRecordsCountIdx);
      const bool zero = page[storage::isZeroLevelIdx] == 1;
      // A page referenced from above must be full, and only one reached from level 1 may carry the
      // zero-level mark.
      if (n != storage::maxRecordsOnIndexPage || zero != (level - 1 == 0))
        problem(fmt::format("index page {} holds {} records, zero-level {}", p, n, zero));
      if (depth < 8) records(page, n, level - 1, depth + 1);
    }
  }
};

}  // namespace

PageWalk WalkPages(const std::string& dir, const std::string& name,
                   const storage::ReplayMetrics& metrics) {
  PageWalk out;
  const PageFile data(GetDataFilePath(dir, name), storage::DataPageSize);
  const PageFile index(GetIndexFilePath(dir, name), storage::IndexPageSize);
  for (const auto& [id, m] : metrics) {
    Walker w{data, index, out, id, {}};
    w.chain(m.LastPageNo);
    for (size_t level = 0; level < m.IndexLevelTails.size(); ++level) {
      const auto& t = m.IndexLevelTails[level];
      w.records(*t.Buffer, t.RecordsCount, static_cast<int>(level), 0);
    }
    // Every sealed page has its level-0 record and nothing else has one.
    std::set<uint32_t> chained;
    for (const auto& [p, owner] : out.dataOwner) {
      if (owner == id) chained.insert(p);
    }
    // Sets are compared, not sizes, so the message can show equal counts: chain {4, 7} against
    // index {4, 8} gives 2 and 2.
    if (chained != w.level0Pages)
      w.problem(fmt::format("{} pages in the chain, {} in the index", chained.size(),
                            w.level0Pages.size()));
  }
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The list counts as drained at page number 0 or at an error. Repeated numbers are kept, so a
// caller can detect them by comparing the size with that of a set.
std::vector<uint32_t> DrainFreeList(freelist::FreeList& fl) {
  std::vector<uint32_t> out;
  for (;;) {
    auto n = fl.GetPageNumber();
    if (!n || *n == 0) break;
    out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rtest
