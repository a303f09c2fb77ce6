#pragma once
// The names in a directory: listing, renaming, removing, and the sync that makes a created
// or renamed entry survive a crash. Any task may call these; errors name the operation and
// the paths.

#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"

namespace zolt::file {

struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

// Returns the entries of dir without "." and "..", sorted by name; fails with
// "open <dir>: <reason>" when dir cannot be read.
bin::Result<std::vector<DirEntry>> ListDir(std::string_view dir);

// Syncs a directory, so that entries created, renamed or removed in it survive a crash.
bin::Result<void> SyncDir(std::string_view dir);

// Renames the entry from to to, replacing what to named; fails with
// "rename <from> <to>: <reason>".
bin::Result<void> Rename(std::string_view from, std::string_view to);

// Removes the file path; fails with "remove <path>: <reason>".
bin::Result<void> Remove(std::string_view path);

// Succeeds when dir is a directory in which this process may create files; fails with the
// system's reason alone ("Not a directory", ...), for the caller to word the error.
bin::Result<void> CheckWritableDir(std::string_view dir);

}  // namespace zolt::file
