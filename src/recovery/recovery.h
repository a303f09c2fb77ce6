#pragma once
// Start-up recovery: brings the files of a database back to the state that was last
// acknowledged. It loads the newest snapshot, replays the log that follows it, writes back
// the pages of the last logged batch, cuts a torn last packet off the log and builds the
// two free lists. Its report hands the metrics and the snapshot number to the worker and
// the log name and free lists to the storage writer. Runs once, before any other task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bin/io/error.h"
#include "freelist/freelist.h"
#include "storage/replay_metric.h"

namespace zolt::recovery {

// Bytes of the largest buffer a log is read through by the check of a database directory;
// start-up reads the log in the log reader's own blocks.
inline constexpr size_t walReadBufferSize = 8388608;

struct RecoveryReport {
  int64_t SnapshotNumber = 0;
  std::string WAL;  // the log (file name in the directory) the writer continues
  storage::ReplayMetrics ReplayMetrics;
  std::shared_ptr<freelist::FreeList> IndexFreeList;
  std::shared_ptr<freelist::FreeList> DataFreeList;
  // For the start-up summary: the bytes of the log replayed (after any torn end was cut) and
  // the pages of the data and index files.
  int64_t LogBytesReplayed = 0;
  int64_t DataPages = 0;
  int64_t IndexPages = 0;
};

// Recovers the database `databaseName` in `dir`. Prints its progress ("before replay",
// "after replay"; with the trace on also "recovery files: ..." and "snapshot: ..." with the
// whole records) and a line for each repair it makes on standard output. Fails, leaving the caller
// not to start, on a lost snapshot, a damaged snapshot, damage inside the log (a damaged packet
// followed by a valid one), a record that does not fit the state, a head page whose stored streams
// do not read, and file and free-list errors. A directory with neither snapshot nor log whose data
// or index file holds a page is refused ("<dir>: data pages but no snapshot or log ..."): those
// pages belong to a state that is gone, and an empty database would hide the loss. A rebuilt head
// page whose checksum differs from the logged one stops the process (WALReplayFailed).
//
// A last packet cut short by the end of the log, or whose checksum fails with nothing
// valid after it, was never acknowledged (a change is acknowledged after its packet is
// synced): the log is truncated before it. When the snapshot has no log of its own yet,
// the writer stopped between writing it and opening that log: a free-list merge it cut
// short is finished and the log is created.
bin::Result<RecoveryReport> Recovery(const std::string& dir, const std::string& databaseName);

// The one-line form of a report: the counts, never the page bytes.
std::string ToString(const RecoveryReport& r);
// The start-up's summary of a recovery that took `took`: "recovery: snapshot <n>, log <name>
// (<b> bytes replayed), <m> metrics, <d> data and <i> index pages, <f> data and <g> index
// pages free, in <t> ms" ("no snapshot", "no log" where there was none).
std::string Summary(const RecoveryReport& r, std::chrono::steady_clock::duration took);

}  // namespace zolt::recovery
