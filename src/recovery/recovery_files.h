#pragma once
// Choosing the files that start-up recovery loads: the newest snapshot and the newest
// write-ahead log of one database in its directory, and whether they belong together.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"

namespace zolt::recovery {

inline const bin::Error ErrLostSnapshot = bin::Error::Named("lost snapshot");

struct FileVersion {
  std::string Name;  // file name within the directory; empty when none was found
  int64_t Version = 0;
};

struct RecoveryFiles {
  std::string Snapshot;  // snapshot file to load, or empty
  std::string WAL;       // log file to replay and continue, or empty
  int64_t SnapshotNumber = 0;
};

// The "%#v" form: recovery.RecoveryFiles{Snapshot:"...", WAL:"...", SnapshotNumber:3}.
std::string ToString(const RecoveryFiles& f);

// Reads the number that ends a numbered file's name ("3" of "db.wal_3"; a leading '+' is
// taken): false when s is not a decimal integer.
bool ParseVersion(std::string_view s, int64_t& v);

// The entry of dir named "<databaseName>.<extPrefix><number>" with the greatest number
// (the first in name order among equals); directories and names whose rest after the
// prefix is not a decimal integer are skipped. An empty Name when there is none.
bin::Result<FileVersion> findFileLatestVersion(std::string_view dir, std::string_view databaseName,
                                               std::string_view extPrefix);

// The numbers of every entry of dir named "<databaseName>.<extPrefix><number>", ascending.
bin::Result<std::vector<int64_t>> ListVersions(std::string_view dir, std::string_view databaseName,
                                               std::string_view extPrefix);

// Pairs the newest snapshot with the newest log: a log older than the snapshot is left
// out, a log newer than it (or any log but log 0 without a snapshot) is ErrLostSnapshot.
bin::Result<RecoveryFiles> resolveRecoveryFiles(std::string_view dir,
                                                std::string_view databaseName);

}  // namespace zolt::recovery
