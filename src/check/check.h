#pragma once
// The check of a database directory: it reads every file of one database and says whether a
// start-up would bring back a sound state, without changing anything (every file is opened
// read-only, no free list is opened, no repair of start-up is made). It reads every snapshot
// and every log from its start, replays the newest generation in memory, compares the pages
// of the last packet with the files, walks every metric's index and data pages and builds the
// free lists as start-up would, then sets the pages in use, free and lost against each other.
// While it runs it holds the database's lock, so no server starts meanwhile; a directory
// whose lock a running server holds is refused. Any task may call it; it shares nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "bin/io/error.h"

namespace zolt::check {

// One thing the check found. A fault makes the database unsound; a note is what start-up
// repairs or what costs only space.
struct Finding {
  bool Fault = false;
  std::string Text;
};

struct Counts {
  int64_t Generations = 0;  // distinct numbers among the snapshots and logs
  int64_t Packets = 0;      // packets with records, in every log
  int64_t Metrics = 0;      // in the newest generation, after its log
  int64_t DataPagesInUse = 0;
  int64_t IndexPagesInUse = 0;
  int64_t FreeDataPages = 0;
  int64_t FreeIndexPages = 0;
  int64_t LostDataPages = 0;  // neither in use nor free
  int64_t LostIndexPages = 0;
};

struct Report {
  std::string Dir;
  std::string DatabaseName;
  std::vector<Finding> Findings;
  Counts Count;

  bool Sound() const;
  // One line per finding ("fault: ..." or "note: ..."), then the summary line.
  std::vector<std::string> Lines() const;
};

// Checks the database `databaseName` in `dir`. Fails, without a report, when the directory
// cannot be listed or a running server holds the database's lock; everything wrong with the
// files themselves is a finding.
bin::Result<Report> Check(const std::string& dir, const std::string& databaseName);

// Returns the name of the one database whose files are in `dir`; fails when there is none or
// more than one (naming them).
bin::Result<std::string> FindDatabaseName(const std::string& dir);

}  // namespace zolt::check
