#pragma once
// The storage writer is the task that makes every change durable. It drains the storage
// inbox in batches, appends one log packet per batch and syncs it, writes the pages the
// batch sealed, and hands the batch's commits to the worker. Past the rotation threshold it
// closes the log, has the worker write a snapshot, merges the free lists, opens the log of
// the snapshot's number and removes the generations no start-up needs any more. One task
// runs Run; the writer alone owns the log, data and index files and both free lists.
//
// Freed pages. A deletion's freed page numbers wait in the writer until the packet that logs
// the deletion is synced and no FreeHold is held; then they go into the free lists, so the
// batches after it can seal pages under them. Replay after a crash at any point gives the
// same pages in use: a number enters the free lists only after its deletion record is on
// disk, and a number a sealed page takes is logged, in the packet that seals the page,
// before the page is written and before anyone hears of it. The replay's ledger
// (PageNumberLedger) takes the snapshot's free numbers, frees what each deletion record
// frees and takes what each sealed page takes, in log order, the latest change deciding;
// so a number freed and taken again within one log is in use after replay, as it was while
// the server ran. The only numbers free after replay but not in the live free lists are
// those still waiting for the hold (free after a restart, where no scan runs) and those a
// torn last packet took (never acknowledged).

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
#include "stats/stats.h"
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
  // While it is held, freed page numbers wait outside the free lists; must outlive the
  // writer. Without one they go in after the batch that logs their deletion.
  const FreeHold* Hold = nullptr;
  // The generations kept besides the newest at a rotation: after snapshot N and log N exist,
  // every snapshot and log of the database numbered below N - KeepGenerations goes. At least
  // 1, so snapshot N-1 with logs N-1 and N stays a way back.
  int64_t KeepGenerations = 1;
  // The server's figures the writer keeps up to date (bytes written, batch sizes, sync times,
  // rotations, pages and free pages); must outlive the writer. May be unset.
  stats::Stats* Stats = nullptr;
  // Told, on the writer's task, where the log's synced end is: after each batch's packet is
  // synced (before its commits go to the worker) with the log's number and size, and after a
  // rotation with the new log's number and 0. It may wait (replication in sync mode); it must
  // not touch the writer's files. False after a batch's sync keeps its commits from the worker:
  // the server stops before the batch may be answered. May be unset.
  std::function<bool(int64_t log, int64_t synced)> AfterSync = nullptr;
};

class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The writer task's body: one batch per wake-up of the storage inbox; at the exit signal
  // one last batch of what is left, then it returns. The last batch never rotates the log,
  // as the worker may have stopped and would never answer. A failed batch stops the process
  // (FailedWriteToTxLog); its commits never reach the worker. So does a batch that finds its
  // log, or the data or index file it wrote pages to, no longer at its name (removed or
  // replaced while the server ran): what it wrote would be lost at the next start, so nothing
  // more is acknowledged.
  void Run();

  // Waits at most `timeout` for Run to have written its last batch and returned; true when
  // it has. Safe from any task.
  bool WaitDone(std::chrono::milliseconds timeout);

  // Bytes in the current log: its size when the writer continued it, plus what the writer
  // wrote to it. Read it on the writer's task, or after Run has returned.
  int64_t Written() const { return written; }

 private:
  friend bin::Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);
  Writer(WriterOptions opts, file::File data, file::File index, file::File log,
         std::unique_ptr<PageNoProvider> indexPages, std::unique_ptr<PageNoProvider> dataPages,
         WritePreparer preparer);

  bin::Result<void> packAndWrite(bool final);
  bin::Result<void> rotate(std::vector<Commit> commits);
  bin::Result<void> rotateLog(std::vector<Commit> commits);
  // Adds the page numbers the deletions of the batch just logged free to the waiting ones.
  void keepFreedPages();
  // Puts the free lists' and the files' page counts into the figures.
  void countPages();
  // Puts the waiting numbers into the free lists unless a hold is held.
  bin::Result<void> releaseFreedPages();
  // Fails unless the log, and after a batch that wrote pages the data and index files, are
  // still the files their names open. A batch that wrote no page has nothing in the data or
  // index file to lose (what it changed is in the log), and the check costs two system calls
  // a file: the first batch that writes a page to a lost file stops.
  bin::Result<void> checkFilesInPlace(bool wrotePages) const;
  // Removes the snapshots and logs numbered below `snapshotNumber - keepGenerations` and any
  // temporary snapshot file, then syncs the directory. A file that cannot be removed is
  // logged and left (it costs space, and start-up never reads a generation older than one
  // kept); a snapshot left keeps its log and the later ones.
  void removeOldGenerations(int64_t snapshotNumber);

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
  const int64_t keepGenerations;
  stats::Stats* const stats;
  const std::function<bool(int64_t, int64_t)> afterSync;

  file::File dataFile;
  file::File indexFile;
  file::File logFile;
  std::unique_ptr<PageNoProvider> indexPageNumbers;
  std::unique_ptr<PageNoProvider> dataPageNumbers;
  WritePreparer preparer;
  int64_t written = 0;
  int64_t logNumber = 0;  // the log being written: the number of the snapshot it follows
  // Pages of the last batch that are written but not yet synced.
  bool pagesUnsynced = false;
  std::vector<StorageItem> batch;
  // Pages freed by logged deletions that wait for the hold to go before entering the free
  // lists.
  std::vector<uint32_t> waitingIndexPages;
  std::vector<uint32_t> waitingDataPages;
  // The free numbers a rotation's snapshot records: the free lists' and the waiting ones.
  std::vector<uint32_t> snapshotIndexPages;
  std::vector<uint32_t> snapshotDataPages;

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
};

// Checks the options (the first missing one fails with "<Name> option is required", a
// KeepGenerations below 1 with "KeepGenerations option must be at least 1"), opens the data
// and index files (creating them), sets up page numbering over the free lists and opens the
// log: the WAL file to continue, counting its size as written, or the log of SnapshotNumber,
// created if missing.
bin::Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);

// Write each page at byte offset (PageNo - 1) x page size, in list order; a content of the
// wrong length fails with "wrong data page size: %d" / "wrong index page size: %d", a short
// write with "write %d instead of %d". Recovery uses them too.
bin::Result<void> WriteDataPages(file::File& file, std::span<const PageToWrite> pages);
bin::Result<void> WriteIndexPages(file::File& file, std::span<const PageToWrite> pages);

}  // namespace zolt::storage
