#pragma once
// The way back from a damaged newest snapshot or log: which older generation still reads
// whole, and the start from it. RecoverFrom loads an older snapshot, replays every log from
// it on, moves the files it cannot use aside (never deleting them), rebuilds both free lists
// from the pages in use and writes a new generation, on which the server then starts as
// usual. Runs once, on the main task, before recovery and before any other task.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "snapshot/snapshot.h"
#include "storage/replay_metric.h"

namespace zolt::recovery {

// The suffix a file moved aside gets, followed by the number of the generation written then;
// start-up and the check ignore such names.
inline constexpr std::string_view movedAsideSuffix = ".moved-";

// Returns the line that names the newest generation a start can go back to: "generation K
// reads whole (snapshot K, logs K-L): start with -recover-from K to go back to it", or that
// none does. Reads the files only.
std::string WayBackHint(const std::string& dir, const std::string& databaseName);

// What RecoverFrom did, one line each: what it replayed and lost, what it moved aside, the
// rebuilt free lists and the generation it wrote.
struct RecoverFromReport {
  int64_t Generation = 0;  // the generation written
  std::vector<std::string> Lines;
};

// Starts over from generation `from` (0: no snapshot, log 0): loads snapshot `from`, replays
// logs from, from+1, ... up to the newest, stopping at the first damaged packet (a torn tail
// of the newest log was never acknowledged); writes back the last replayed packet's pages;
// renames every snapshot newer than `from` and every log not replayed whole to
// "<name><movedAsideSuffix><M>"; rebuilds both free lists from the pages in use (every page
// of the data and index files no metric uses is free); writes snapshot M, above every number
// present, with the free lists' frozen pages, creates log M and syncs the directory. A stop
// at any point leaves a directory on which the same call works again; once snapshot M is
// whole a plain start works too. Fails when snapshot `from` (or log 0 for 0) is missing or
// does not read.
bin::Result<RecoverFromReport> RecoverFrom(const std::string& dir, const std::string& databaseName,
                                           int64_t from);

// Writes sealed pages at their places in the data file (data) or the index file, creating it
// if missing, and syncs it. Nothing to do for no pages.
bin::Result<void> WritePagesBack(const std::string& path,
                                 std::span<const storage::PageToWrite> pages, bool data);

// The snapshot record of a recovered metric; it views the metric's buffers, which must outlive
// it unchanged.
snapshot::MetricRecord RecordOf(uint32_t id, const storage::ReplayMetric& m);

}  // namespace zolt::recovery
