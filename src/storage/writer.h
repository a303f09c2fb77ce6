#pragma once
// The storage writer is the task that makes every change durable. It drains the storage
// inbox in batches, appends one log packet per batch and syncs it, writes the pages the
// batch sealed, and hands the batch's commits to the worker. Past the rotation threshold it
// closes the log, has the worker write a snapshot, merges the free lists and opens the log
// of the snapshot's number. One task runs Run; the writer alone owns the log, data and
// index files and both free lists.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "file/file.h"
#include "freelist/freelist.h"
#include "inbox/inbox.h"
#include "storage/free_hold.h"
#include "storage/items.h"
#include "storage/pageno_provider.h"
#include "storage/write_preparer.h"

namespace zolt::storage {

// Bytes a log may take before the writer rotates it.
inline constexpr int64_t dumpSnapshotAfterNBytes = 1073741824;
// Permission bits of log files (octal 0770).
inline constexpr int filePerm = 0770;

struct WriterOptions {
  StorageInbox* Inbox = nullptr;  // must outlive the writer
  // Hands a Changes record to the worker: the server pushes it into the worker inbox.
  std::function<void(Changes)> WorkerInbox;
  std::string Dir;
  std::string DatabaseName;
  // File name (in Dir) of an existing log to continue; empty when recovery found none.
  std::string WAL;
  // The recovery report's snapshot number: without a WAL the writer opens (creating it)
  // the log of this number, 0 for a new database.
  int64_t SnapshotNumber = 0;
  std::shared_ptr<freelist::FreeList> DataFreeList;
  std::shared_ptr<freelist::FreeList> IndexFreeList;
  inbox::ExitSignal* ExitCh = nullptr;    // must outlive the writer
  inbox::WaitGroup* WaitGroup = nullptr;  // kept, not marked: it counts the worker
  // Bytes after which the log is rotated; tests lower it.
  int64_t RotateAfterBytes = dumpSnapshotAfterNBytes;
  // While it is held the log is not rotated, however long it grows; must outlive the writer.
  // Without one the log rotates at the threshold.
  const FreeHold* Hold = nullptr;
};

class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The writer task's body: one batch per wake-up of the storage inbox; at the exit signal
  // one last batch of what is left, then it returns. The last batch never rotates the log,
  // as the worker may have stopped and would never answer; nor does a batch while the free
  // hold is held (the first batch past the threshold after it is let go rotates). A failed batch
  // stops the process (FailedWriteToTxLog); its commits never reach the worker.
  void Run();

  // Waits at most `timeout` for Run to have written its last batch and returned; true when
  // it has. Safe from any task.
  bool WaitDone(std::chrono::milliseconds timeout);

  // Bytes written to the current log by this writer. Read it on the writer's task, or
  // after Run has returned.
  int64_t Written() const { return written; }

 private:
  friend bin::Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);
  Writer(WriterOptions opts, file::File data, file::File index, file::File log,
         std::unique_ptr<PageNoProvider> indexPages, std::unique_ptr<PageNoProvider> dataPages,
         WritePreparer preparer);

  bin::Result<void> packAndWrite(bool final);
  bin::Result<void> rotate(std::vector<Commit> commits);
  // Remembers the page numbers the deletions of the batch just logged free.
  void keepFreedPages();

  StorageInbox* const inbox;
  const std::function<void(Changes)> workerInbox;
  const std::string dir;
  const std::string databaseName;
  const std::shared_ptr<freelist::FreeList> dataFreeList;
  const std::shared_ptr<freelist::FreeList> indexFreeList;
  inbox::ExitSignal* const exitCh;
  inbox::WaitGroup* const waitGroup;
  const int64_t rotateAfterBytes;
  const FreeHold* const hold;

  file::File dataFile;
  file::File indexFile;
  file::File logFile;
  std::unique_ptr<PageNoProvider> indexPageNumbers;
  std::unique_ptr<PageNoProvider> dataPageNumbers;
  WritePreparer preparer;
  int64_t written = 0;
  // Pages of the last batch that are written but not yet synced.
  bool pagesUnsynced = false;
  std::vector<StorageItem> batch;
  // Pages freed by the deletions in the current log, added to the free lists at rotation.
  std::vector<uint32_t> freedIndexPages;
  std::vector<uint32_t> freedDataPages;

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
};

// Checks the options (the first missing one fails with "<Name> option is required"), opens
// the data and index files (creating them), sets up page numbering over the free lists and
// opens the log: the WAL file to continue, or the log of SnapshotNumber, created if missing.
bin::Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);

// Write each page at byte offset (PageNo - 1) x page size, in list order; a content of the
// wrong length fails with "wrong data page size: %d" / "wrong index page size: %d", a short
// write with "write %d instead of %d". Recovery uses them too.
bin::Result<void> WriteDataPages(file::File& file, std::span<const PageToWrite> pages);
bin::Result<void> WriteIndexPages(file::File& file, std::span<const PageToWrite> pages);

}  // namespace zolt::storage
