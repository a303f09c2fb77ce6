#pragma once
// The server's resident memory as the kernel reports it in /proc/<pid>/status.

#include <map>
#include <string_view>

#include "bin/io/error.h"
#include "report.h"

namespace zolt::loadgen {

// Returns VmRSS and VmHWM (KiB) from the text of a status file; an error when either line
// is missing or malformed.
bin::Result<ServerMemory> ParseStatus(std::string_view status);

// Reads /proc/<pid>/status.
bin::Result<ServerMemory> ReadServerMemory(int pid);

// CPU time (user + system, in clock ticks) of each thread of a process at one moment.
struct CPUSample {
  int64_t Total = 0;               // the whole process, ended threads included
  std::map<int, int64_t> Threads;  // tid -> ticks of the threads alive at the moment
};

// Returns the ticks from the text of a /proc/<pid>/task/<tid>/stat file (fields 14 and 15,
// counted after the parenthesised command name, which may hold blanks).
bin::Result<int64_t> ParseStatTicks(std::string_view stat);

// Samples the process and every thread of pid; threads that end while it reads are skipped.
bin::Result<CPUSample> ReadCPU(int pid);

// Returns what the process used between two samples, and its busiest thread among those
// alive at the end (a thread absent from `before` started in between and counts from zero).
ServerCPU CPUBetween(const CPUSample& before, const CPUSample& after);

}  // namespace zolt::loadgen
