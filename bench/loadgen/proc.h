#pragma once
// The server's resident memory as the kernel reports it in /proc/<pid>/status.

#include <string_view>

#include "bin/little/error.h"
#include "report.h"

namespace zolt::loadgen {

// Returns VmRSS and VmHWM (KiB) from the text of a status file; an error when either line
// is missing or malformed.
bin::Result<ServerMemory> ParseStatus(std::string_view status);

// Reads /proc/<pid>/status.
bin::Result<ServerMemory> ReadServerMemory(int pid);

}  // namespace zolt::loadgen
