#include "recovery/recovery_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "zolt/filenames.h"

namespace zolt::recovery {

namespace {

struct Entry {
  std::string name;
  bool isDir;
};

bin::Result<std::vector<Entry>> ListDir(std::string_view dir) {
  std::string path(dir);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    return bin::Fail("open " + path + ": " + std::strerror(errno));
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool isDir = ::stat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool ParseVersion(std::string_view s, int64_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string ToString(const RecoveryFiles& f) {
  return "recovery.RecoveryFiles{Snapshot:\"" + f.Snapshot + "\", WAL:\"" + f.WAL +
         "\", SnapshotNumber:" + std::to_string(f.SnapshotNumber) + "}";
}

bin::Result<FileVersion> findFileLatestVersion(std::string_view dir, std::string_view databaseName,
                                               std::string_view extPrefix) {
  std::string prefix(extPrefix);
  if (prefix.empty() || prefix.front() != '.') prefix.insert(prefix.begin(), '.');
  auto entries = ListDir(dir);
  if (!entries) return bin::Fail(entries.error());
  FileVersion best;
  bool found = false;
  for (const Entry& e : *entries) {
    if (e.isDir) continue;
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    // Only this database's files count: another database's log in the same directory
    // must never be replayed into this one.
    if (std::string_view(e.name).substr(0, dot) != databaseName) continue;
    std::string_view ext = std::string_view(e.name).substr(dot);
    if (ext.substr(0, prefix.size()) != prefix) continue;
    int64_t v = 0;
    if (!ParseVersion(ext.substr(prefix.size()), v)) continue;
    if (!found || v > best.Version) {
      best = {e.name, v};
      found = true;
    }
  }
  return best;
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
    if (w->Version != 0) return bin::Fail(ErrLostSnapshot);
    f.WAL = w->Name;
    return f;
  }
  f.Snapshot = s->Name;
  f.SnapshotNumber = s->Version;
  if (w->Name.empty() || w->Version < s->Version) return f;
  if (w->Version > s->Version) return bin::Fail(ErrLostSnapshot);
  f.WAL = w->Name;
  return f;
}

}  // namespace zolt::recovery
