#include "storage/writer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "file/dir.h"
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
  if (!opts.WAL.empty()) {
    log = file::File::Open(JoinPath(opts.Dir, opts.WAL), O_WRONLY | O_APPEND, filePerm);
    if (!log) return bin::Fail(log.error());
  } else {
    log = file::File::Open(GetWALFilePath(opts.Dir, opts.DatabaseName, opts.SnapshotNumber),
                           O_WRONLY | O_APPEND | O_CREAT, filePerm);
    if (!log) return bin::Fail(log.error());
    if (auto s = file::SyncDir(opts.Dir); !s) return bin::Fail(s.error());
  }

  return std::unique_ptr<Writer>(new Writer(
      std::move(opts), std::move(*data), std::move(*index), std::move(*log), std::move(*indexPages),
      std::move(*dataPages), WritePreparer(std::move(*ingester))));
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
  if (auto s = logFile.DataSync(); !s) return s;

  if (auto r = WriteDataPages(dataFile, prepared->WriteToData); !r) return r;
  if (auto r = WriteIndexPages(indexFile, prepared->WriteToIndex); !r) return r;
  pagesUnsynced = !prepared->WriteToData.empty() || !prepared->WriteToIndex.empty();

  std::vector<Commit> commits = std::move(prepared->Commits);
  prepared->WriteToData.clear();
  prepared->WriteToIndex.clear();
  keepFreedPages();
  // The items' buffers now belong to the worker again.
  batch.clear();

  // A deletion whose pages a list may still read keeps the log that records it: the rotation
  // would put those pages into the free lists, from which new pages take their numbers.
  if (written <= rotateAfterBytes || final || (hold != nullptr && hold->Held())) {
    Changes changes;
    changes.Commits = std::move(commits);
    workerInbox(std::move(changes));
    return {};
  }
  return rotate(std::move(commits));
}

void Writer::keepFreedPages() {
  for (const StorageItem& item : batch) {
    const auto keep = [this](const auto& deletion) {
      freedIndexPages.insert(freedIndexPages.end(), deletion.FreeIndexPages.begin(),
                             deletion.FreeIndexPages.end());
      freedDataPages.insert(freedDataPages.end(), deletion.FreeDataPages.begin(),
                            deletion.FreeDataPages.end());
    };
    if (const auto* d = std::get_if<MetricDelete>(&item)) keep(*d);
    if (const auto* d = std::get_if<MeasuresDelete>(&item)) keep(*d);
  }
}

bin::Result<void> Writer::rotate(std::vector<Commit> commits) {
  // Pages written under the closed log must be on disk before that log stops counting.
  if (auto s = dataFile.DataSync(); !s) return s;
  if (auto s = indexFile.DataSync(); !s) return s;
  pagesUnsynced = false;
  if (auto c = logFile.Close(); !c) return bin::Fail(c.error().Wrap("close wal file"));
  written = 0;

  // Start-up takes the pages a deletion freed from the log that recorded it; the closed log
  // will not be read again, so its freed pages go into the free lists the snapshot records.
  if (auto a = indexFreeList->AddPageNumbers(freedIndexPages); !a) return a;
  if (auto a = dataFreeList->AddPageNumbers(freedDataPages); !a) return a;
  freedIndexPages.clear();
  freedDataPages.clear();

  inbox::ResultCh<int64_t> snapshotNumberCh = inbox::NewResultCh<int64_t>();
  workerInbox(Changes{
      .Commits = std::move(commits),
      .SnapshotNumberCh = snapshotNumberCh,
      .FrozenIndexPagesCount = indexFreeList->Pages(),
      .IndexPageNumbers = indexFreeList->Cached(),
      .FrozenDataPagesCount = dataFreeList->Pages(),
      .DataPageNumbers = dataFreeList->Cached(),
  });
  const int64_t snapshotNumber = snapshotNumberCh->Receive();

  if (auto m = indexFreeList->Merge(); !m) return m;
  if (auto m = dataFreeList->Merge(); !m) return m;

  auto log = file::File::Open(GetWALFilePath(dir, databaseName, snapshotNumber), O_WRONLY | O_CREAT,
                              filePerm);
  if (!log) return bin::Fail(log.error().Wrap("create new changes file"));
  logFile = std::move(*log);
  if (auto s = file::SyncDir(dir); !s) return bin::Fail(s.error().Wrap("create new changes file"));
  return {};
}

}  // namespace zolt::storage
