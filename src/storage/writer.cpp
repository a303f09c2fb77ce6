#include "storage/writer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "file/dir.h"
#include "log/log.h"
#include "zolt/abort.h"
#include "zolt/filenames.h"

namespace zolt::storage {

namespace {

bin::Result<void> WritePages(file::File& file, std::span<const PageToWrite> pages, int pageSize,
                             const char* kind) {
  for (const PageToWrite& p : pages) {
    const size_t size = p.Content ? p.Content->size() : 0;
    if (size != static_cast<size_t>(pageSize))
      return bin::Fail(fmt::format("wrong {} page size: {}", kind, size));
    if (p.PageNo == 0) return bin::Fail(fmt::format("{} page number 0", kind));
    const int64_t offset = (static_cast<int64_t>(p.PageNo) - 1) * pageSize;
    bin::IoResult w = file.WriteAt(*p.Content, offset);
    if (w.err) return bin::Fail(*w.err);
    if (w.n != pageSize) return bin::Fail(fmt::format("write {} instead of {}", w.n, pageSize));
  }
  return {};
}

// Reads `rest` as a generation number: decimal digits and nothing else.
bool parseNumber(std::string_view rest, int64_t& n) {
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return ec == std::errc() && ptr == rest.data() + rest.size();
}

// The files of one database that a rotation may remove, found by their names.
struct OldFiles {
  std::vector<std::pair<int64_t, std::string>> snapshots;
  std::vector<std::string> temporary;
  std::vector<std::pair<int64_t, std::string>> logs;
};

OldFiles findOldFiles(const std::vector<file::DirEntry>& entries, std::string_view databaseName,
                      int64_t below) {
  const std::string snapshotPrefix = std::string(databaseName) + ".snapshot_";
  const std::string logPrefix = std::string(databaseName) + ".wal_";
  constexpr std::string_view tmpSuffix = ".tmp";
  OldFiles out;
  for (const file::DirEntry& e : entries) {
    if (e.IsDir) continue;
    const std::string_view name = e.Name;
    int64_t n = 0;
    if (name.starts_with(snapshotPrefix)) {
      std::string_view rest = name.substr(snapshotPrefix.size());
      if (rest.ends_with(tmpSuffix)) {
        // The worker writes a snapshot under this name and renames it when whole: one left
        // now was cut short, as the writer waits for every snapshot it asks for.
        if (parseNumber(rest.substr(0, rest.size() - tmpSuffix.size()), n))
          out.temporary.push_back(e.Name);
      } else if (parseNumber(rest, n) && n < below) {
        out.snapshots.emplace_back(n, e.Name);
      }
    } else if (name.starts_with(logPrefix)) {
      if (parseNumber(name.substr(logPrefix.size()), n) && n < below)
        out.logs.emplace_back(n, e.Name);
    }
  }
  std::sort(out.snapshots.begin(), out.snapshots.end());
  std::sort(out.logs.begin(), out.logs.end());
  return out;
}

}  // namespace

bin::Result<void> WriteDataPages(file::File& file, std::span<const PageToWrite> pages) {
  return WritePages(file, pages, DataPageSize, "data");
}

bin::Result<void> WriteIndexPages(file::File& file, std::span<const PageToWrite> pages) {
  return WritePages(file, pages, IndexPageSize, "index");
}

bin::Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts) {
  if (opts.Inbox == nullptr) return bin::Fail("Inbox option is required");
  if (!opts.WorkerInbox) return bin::Fail("WorkerInbox option is required");
  if (opts.Dir.empty()) return bin::Fail("Dir option is required");
  if (opts.DatabaseName.empty()) return bin::Fail("DatabaseName option is required");
  if (!opts.DataFreeList) return bin::Fail("DataFreeList option is required");
  if (!opts.IndexFreeList) return bin::Fail("IndexFreeList option is required");
  if (opts.ExitCh == nullptr) return bin::Fail("ExitCh option is required");
  if (opts.WaitGroup == nullptr) return bin::Fail("WaitGroup option is required");
  if (opts.KeepGenerations < 1) return bin::Fail("KeepGenerations option must be at least 1");

  const std::string dataPath = GetDataFilePath(opts.Dir, opts.DatabaseName);
  const std::string indexPath = GetIndexFilePath(opts.Dir, opts.DatabaseName);
  auto data = file::File::Open(dataPath, O_WRONLY | O_CREAT, 0666);
  if (!data) return bin::Fail(data.error());
  auto index = file::File::Open(indexPath, O_WRONLY | O_CREAT, 0666);
  if (!index) return bin::Fail(index.error());

  auto indexPages = NewPageNoProvider({indexPath, IndexPageSize, opts.IndexFreeList});
  if (!indexPages) return bin::Fail(indexPages.error());
  auto dataPages = NewPageNoProvider({dataPath, DataPageSize, opts.DataFreeList});
  if (!dataPages) return bin::Fail(dataPages.error());

  PageNoProvider* ip = indexPages->get();
  PageNoProvider* dp = dataPages->get();
  auto ingester = NewPageIngester(PageIngesterOptions{
      .GetDataPageNumber = [dp] { return dp->GetPageNumber(); },
      .GetIndexPageNumber = [ip] { return ip->GetPageNumber(); },
  });
  if (!ingester) return bin::Fail(ingester.error());

  bin::Result<file::File> log;
  const int64_t logNumber = opts.SnapshotNumber;
  int64_t logSize = 0;
  if (!opts.WAL.empty()) {
    log = file::File::Open(JoinPath(opts.Dir, opts.WAL), O_WRONLY | O_APPEND, filePerm);
    if (!log) return bin::Fail(log.error());
    // The log keeps counting from where the last run left it, so however often the server
    // restarts, a log grows past the threshold by one batch at most.
    auto size = log->Size();
    if (!size) return bin::Fail(size.error());
    logSize = *size;
  } else {
    log = file::File::Open(GetWALFilePath(opts.Dir, opts.DatabaseName, opts.SnapshotNumber),
                           O_WRONLY | O_APPEND | O_CREAT, filePerm);
    if (!log) return bin::Fail(log.error());
    if (auto s = file::SyncDir(opts.Dir); !s) return bin::Fail(s.error());
  }

  std::unique_ptr<Writer> w(new Writer(std::move(opts), std::move(*data), std::move(*index),
                                       std::move(*log), std::move(*indexPages),
                                       std::move(*dataPages), WritePreparer(std::move(*ingester))));
  w->written = logSize;
  w->logNumber = logNumber;
  w->countPages();
  return w;
}

Writer::Writer(WriterOptions opts, file::File data, file::File index, file::File log,
               std::unique_ptr<PageNoProvider> indexPages,
               std::unique_ptr<PageNoProvider> dataPages, WritePreparer preparer)
    : inbox(opts.Inbox),
      workerInbox(std::move(opts.WorkerInbox)),
      dir(std::move(opts.Dir)),
      databaseName(std::move(opts.DatabaseName)),
      dataFreeList(std::move(opts.DataFreeList)),
      indexFreeList(std::move(opts.IndexFreeList)),
      exitCh(opts.ExitCh),
      waitGroup(opts.WaitGroup),
      rotateAfterBytes(opts.RotateAfterBytes),
      hold(opts.Hold),
      keepGenerations(opts.KeepGenerations),
      stats(opts.Stats),
      afterSync(std::move(opts.AfterSync)),
      dataFile(std::move(data)),
      indexFile(std::move(index)),
      logFile(std::move(log)),
      indexPageNumbers(std::move(indexPages)),
      dataPageNumbers(std::move(dataPages)),
      preparer(std::move(preparer)) {}

void Writer::Run() {
  for (;;) {
    inbox::Wakeup w = inbox->Wait(*exitCh);
    if (w.ready || w.exit) {
      if (auto r = packAndWrite(w.exit); !r) Abort(FailedWriteToTxLog, r.error());
    }
    if (w.exit) break;
  }
  {
    std::lock_guard<std::mutex> lock(doneMu);
    done = true;
  }
  doneCv.notify_all();
}

bool Writer::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(doneMu);
  return doneCv.wait_for(lock, timeout, [&] { return done; });
}

bin::Result<void> Writer::packAndWrite(bool final) {
  inbox->DrainInto(batch);
  // Numbers freed by deletions of earlier batches, all synced: this batch may seal pages
  // under them, unless a list may still read them.
  if (auto r = releaseFreedPages(); !r) return r;
  auto prepared = preparer.Prepare(batch);
  if (!prepared) return bin::Fail(prepared.error());

  // Replay rebuilds only the last packet's pages, so the pages of every earlier packet must
  // be on disk before a later packet can become the last one.
  if (pagesUnsynced) {
    if (auto s = dataFile.DataSync(); !s) return s;
    if (auto s = indexFile.DataSync(); !s) return s;
    pagesUnsynced = false;
  }

  const std::span<const uint8_t> packet = prepared->Packet;
  bin::IoResult w = logFile.Write(packet);
  if (w.err) return bin::Fail(*w.err);
  if (w.n != static_cast<int64_t>(packet.size()))
    return bin::Fail(fmt::format("written {} != packet size {}", w.n, packet.size()));
  written += static_cast<int64_t>(packet.size());
  const auto syncStart = std::chrono::steady_clock::now();
  if (auto s = logFile.DataSync(); !s) return s;
  if (stats) {
    stats->syncSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count());
    stats->logBytes.fetch_add(packet.size(), std::memory_order_relaxed);
    stats->batchRequests.Observe(static_cast<double>(batch.size()));
    stats->logSize.store(written, std::memory_order_relaxed);
  }

  if (auto r = WriteDataPages(dataFile, prepared->WriteToData); !r) return r;
  if (auto r = WriteIndexPages(indexFile, prepared->WriteToIndex); !r) return r;
  pagesUnsynced = !prepared->WriteToData.empty() || !prepared->WriteToIndex.empty();
  if (stats && pagesUnsynced) {
    stats->dataBytes.fetch_add(prepared->WriteToData.size() * DataPageSize,
                               std::memory_order_relaxed);
    stats->indexBytes.fetch_add(prepared->WriteToIndex.size() * IndexPageSize,
                                std::memory_order_relaxed);
    countPages();
  }

  std::vector<Commit> commits = std::move(prepared->Commits);
  prepared->WriteToData.clear();
  prepared->WriteToIndex.clear();
  // The batch's deletions are logged and synced: the next batches may take their numbers.
  keepFreedPages();
  // The items' buffers now belong to the worker again.
  batch.clear();
  if (auto r = checkFilesInPlace(pagesUnsynced); !r) return r;
  if (afterSync && !afterSync(logNumber, written)) return {};

  if (written <= rotateAfterBytes || final) {
    Changes changes;
    changes.Commits = std::move(commits);
    workerInbox(std::move(changes));
    return {};
  }
  return rotate(std::move(commits));
}

void Writer::countPages() {
  if (!stats) return;
  stats->logNumber.store(logNumber, std::memory_order_relaxed);
  stats->logSize.store(written, std::memory_order_relaxed);
  stats->freeDataPages.store(dataFreeList->FreeNumbers(), std::memory_order_relaxed);
  stats->freeIndexPages.store(indexFreeList->FreeNumbers(), std::memory_order_relaxed);
  stats->dataPages.store(dataPageNumbers->PagesCount(), std::memory_order_relaxed);
  stats->indexPages.store(indexPageNumbers->PagesCount(), std::memory_order_relaxed);
}

void Writer::keepFreedPages() {
  for (const StorageItem& item : batch) {
    const auto keep = [this](const auto& deletion) {
      waitingIndexPages.insert(waitingIndexPages.end(), deletion.FreeIndexPages.begin(),
                               deletion.FreeIndexPages.end());
      waitingDataPages.insert(waitingDataPages.end(), deletion.FreeDataPages.begin(),
                              deletion.FreeDataPages.end());
    };
    if (const auto* d = std::get_if<MetricDelete>(&item)) keep(*d);
    if (const auto* d = std::get_if<MeasuresDelete>(&item)) keep(*d);
  }
}

bin::Result<void> Writer::releaseFreedPages() {
  // The worker takes a hold before it hands over a deletion that a running list may still
  // read, so a hold that is not held now has been let go since every waiting deletion.
  if (hold != nullptr && hold->Held()) return {};
  if (!waitingIndexPages.empty()) {
    if (auto a = indexFreeList->AddPageNumbers(waitingIndexPages); !a) return a;
    waitingIndexPages.clear();
  }
  if (!waitingDataPages.empty()) {
    if (auto a = dataFreeList->AddPageNumbers(waitingDataPages); !a) return a;
    waitingDataPages.clear();
  }
  countPages();
  return {};
}

bin::Result<void> Writer::checkFilesInPlace(bool wrotePages) const {
  const std::pair<const file::File*, const char*> files[] = {
      {&logFile, "log"}, {&dataFile, "data file"}, {&indexFile, "index file"}};
  for (const auto& [f, what] : std::span(files).first(wrotePages ? 3 : 1)) {
    auto at = f->IsAt(f->Path());
    if (!at) return bin::Fail(at.error().Wrap(fmt::format("check {}", what)));
    if (!*at)
      return bin::Fail(fmt::format(
          "{} {} was removed or replaced while the server ran; nothing more is acknowledged", what,
          f->Path()));
  }
  return {};
}

bin::Result<void> Writer::rotate(std::vector<Commit> commits) {
  const auto began = std::chrono::steady_clock::now();
  auto r = rotateLog(std::move(commits));
  if (r && stats) {
    stats->rotations.fetch_add(1, std::memory_order_relaxed);
    stats->rotationSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    countPages();
  }
  return r;
}

bin::Result<void> Writer::rotateLog(std::vector<Commit> commits) {
  // Pages written under the closed log must be on disk before that log stops counting.
  if (auto s = dataFile.DataSync(); !s) return s;
  if (auto s = indexFile.DataSync(); !s) return s;
  pagesUnsynced = false;
  if (auto c = logFile.Close(); !c) return bin::Fail(c.error().Wrap("close wal file"));
  written = 0;

  // The closed log will not be read again at start-up, and a start from the snapshot runs
  // no list: pages still waiting for the hold are free there, so the snapshot records them
  // with the free lists' numbers. The live lists get them only once the hold goes.
  const auto recorded = [](std::vector<uint32_t>& out, const std::vector<uint32_t>& cached,
                           const std::vector<uint32_t>& waiting) -> std::span<const uint32_t> {
    if (waiting.empty()) return cached;
    out.assign(cached.begin(), cached.end());
    out.insert(out.end(), waiting.begin(), waiting.end());
    return out;
  };
  inbox::ResultCh<int64_t> snapshotNumberCh = inbox::NewResultCh<int64_t>();
  workerInbox(Changes{
      .Commits = std::move(commits),
      .SnapshotNumberCh = snapshotNumberCh,
      .FrozenIndexPagesCount = indexFreeList->Pages(),
      .IndexPageNumbers = recorded(snapshotIndexPages, indexFreeList->Cached(), waitingIndexPages),
      .FrozenDataPagesCount = dataFreeList->Pages(),
      .DataPageNumbers = recorded(snapshotDataPages, dataFreeList->Cached(), waitingDataPages),
  });
  const int64_t snapshotNumber = snapshotNumberCh->Receive();
  snapshotIndexPages.clear();
  snapshotDataPages.clear();

  if (auto m = indexFreeList->Merge(); !m) return m;
  if (auto m = dataFreeList->Merge(); !m) return m;

  auto log = file::File::Open(GetWALFilePath(dir, databaseName, snapshotNumber), O_WRONLY | O_CREAT,
                              filePerm);
  if (!log) return bin::Fail(log.error().Wrap("create new changes file"));
  logFile = std::move(*log);
  logNumber = snapshotNumber;
  if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error().Wrap("create new changes file"));
  removeOldGenerations(snapshotNumber);
  if (afterSync) afterSync(logNumber, 0);
  return {};
}

void Writer::removeOldGenerations(int64_t snapshotNumber) {
  auto entries = file::ListDir(dir);
  if (!entries) {
    log::Line(log::Level::Error, "old generations kept: " + entries.error().Text());
    return;
  }
  const OldFiles old = findOldFiles(*entries, databaseName, snapshotNumber - keepGenerations);
  if (old.snapshots.empty() && old.temporary.empty() && old.logs.empty()) return;

  // Snapshots first, oldest first: a stop half-way leaves only logs older than every kept
  // snapshot, which start-up passes over and the next rotation removes. A snapshot that
  // stays keeps its logs and the later ones, so no generation on disk lacks a log it needs.
  std::string removed;
  const auto remove = [&](const std::string& name) {
    if (auto r = file::Remove(JoinPath(dir, name)); !r) {
      log::Line(log::Level::Error, "old generation kept: " + r.error().Text());
      return false;
    }
    removed += ' ';
    removed += name;
    return true;
  };
  int64_t logsBelow = snapshotNumber - keepGenerations;
  for (const auto& [n, name] : old.snapshots)
    if (!remove(name)) logsBelow = std::min(logsBelow, n);
  for (const std::string& t : old.temporary) remove(t);
  for (const auto& [n, name] : old.logs)
    if (n < logsBelow) remove(name);
  if (auto s = file::SyncDir(dir); !s)
    log::Line(log::Level::Error, "old generations removed, not synced: " + s.error().Text());
  if (!removed.empty()) log::Line(log::Level::Info, "removed old generations:" + removed);
}

}  // namespace zolt::storage
