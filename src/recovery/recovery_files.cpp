/*
 * Finds the numbered snapshot and log files of one database by name and decides which pair a start
 * may use. Names are split at their last dot into the database name and an extension made of a
 * prefix and a version number. resolveRecoveryFiles takes the highest version of each kind and
 * compares the two, without opening a file.
 */
#include "recovery/recovery_files.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "file/dir.h"

namespace zolt::recovery {

// Accepts the whole string or nothing: "+7" and "007" give 7, while "12a", "++7" and a number too
// large for int64_t fail. A minus sign is accepted.
bool ParseVersion(std::string_view s, int64_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string ToString(const RecoveryFiles& f) {
  return "recovery.RecoveryFiles{Snapshot:\"" + f.Snapshot + "\", WAL:\"" + f.WAL +
         "\", SnapshotNumber:" + std::to_string(f.SnapshotNumber) + "}";
}

// With prefix "wal_", database "db" and the files db.wal_9 and db.wal_12, version 12 wins, as
// numbers are compared and not text. No match is not an error: callers test for an empty Name.
bin::Result<FileVersion> findFileLatestVersion(std::string_view dir, std::string_view databaseName,
                                               std::string_view extPrefix) {
  std::string prefix(extPrefix);
  if (prefix.empty() || prefix.front() != '.') prefix.insert(prefix.begin(), '.');
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  FileVersion best;
  bool found = false;
  for (const file::DirEntry& e : *entries) {
    if (e.IsDir) continue;
    size_t dot = e.Name.rfind('.');
    if (dot == std::string::npos) continue;
    // Only this database's files count: another database's log in the same directory
    // must never be replayed into this one.
    if (std::string_view(e.Name).substr(0, dot) != databaseName) continue;
    std::string_view ext = std::string_view(e.Name).substr(dot);
    if (ext.substr(0, prefix.size()) != prefix) continue;
    int64_t v = 0;
    if (!ParseVersion(ext.substr(prefix.size()), v)) continue;
    // The found flag lets the first match in whatever its version; on equal versions the first one
    // listed stays.
    if (!found || v > best.Version) {
      best = {e.Name, v};
      found = true;
    }
  }
  return best;
}

// The extension is taken after the dot here, so extPrefix must come without one. Sorted in
// increasing order, with spellings such as 7 and 007 merged into one entry.
bin::Result<std::vector<int64_t>> ListVersions(std::string_view dir, std::string_view databaseName,
                                               std::string_view extPrefix) {
  auto entries = file::ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  std::vector<int64_t> out;
  for (const file::DirEntry& e : *entries) {
    const size_t dot = e.Name.rfind('.');
    if (e.IsDir || dot == std::string::npos ||
        std::string_view(e.Name).substr(0, dot) != databaseName)
      continue;
    const std::string_view ext = std::string_view(e.Name).substr(dot + 1);
    int64_t v = 0;
    if (ext.substr(0, extPrefix.size()) == extPrefix &&
        ParseVersion(ext.substr(extPrefix.size()), v))
      out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bin::Result<RecoveryFiles> resolveRecoveryFiles(std::string_view dir,
                                                std::string_view databaseName) {
  auto w = findFileLatestVersion(dir, databaseName, "wal_");
  if (!w) return bin::Fail(w.error());
  auto s = findFileLatestVersion(dir, databaseName, "snapshot_");
  if (!s) return bin::Fail(s.error());
  RecoveryFiles f;
  if (s->Name.empty()) {
    if (w->Name.empty()) return f;
    // Without a snapshot only log 0 can be replayed onto an empty state; a higher number continues
    // a snapshot that is gone.
    if (w->Version != 0) return bin::Fail(ErrLostSnapshot);
    f.WAL = w->Name;
    return f;
  }
  f.Snapshot = s->Name;
  f.SnapshotNumber = s->Version;
  // For snapshot 5, newest log 5 is replayed, log 4 is left out and the WAL name stays empty, and
  // log 6 fails because snapshot 6 is missing.
  if (w->Name.empty() || w->Version < s->Version) return f;
  if (w->Version > s->Version) return bin::Fail(ErrLostSnapshot);
  f.WAL = w->Name;
  return f;
}

}  // namespace zolt::recovery
