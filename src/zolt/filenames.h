#pragma once
// Names of every file of a database: the directory joined with a name made from the
// database name (and a snapshot number), cleaned lexically.

#include <cstdint>
#include <string>
#include <string_view>

namespace zolt {

// Lexical path cleaning: repeated separators collapse, "." goes, ".." removes the element
// before it (never above the root), an empty result is ".".
std::string CleanPath(std::string_view path);
// Joins dir and name with one separator, then cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name);

std::string GetIndexFilePath(std::string_view dir, std::string_view databaseName);
std::string GetDataFilePath(std::string_view dir, std::string_view databaseName);
std::string GetWALFilePath(std::string_view dir, std::string_view databaseName,
                           int64_t snapshotNumber);
std::string GetSnapshotFilePath(std::string_view dir, std::string_view databaseName,
                                int64_t snapshotNumber);
std::string GetIndexFreeListFilePath(std::string_view dir, std::string_view databaseName);
std::string GetIndexFreeListDeltaFilePath(std::string_view dir, std::string_view databaseName);
std::string GetDataFreeListFilePath(std::string_view dir, std::string_view databaseName);
std::string GetDataFreeListDeltaFilePath(std::string_view dir, std::string_view databaseName);
// The lock file a running server holds (its content is the holder's process ID).
std::string GetLockFilePath(std::string_view dir, std::string_view databaseName);

}  // namespace zolt
