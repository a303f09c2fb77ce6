/*
 * Builds each database file's path by appending a fixed suffix to the database name and sending
 * the result through one shared join-and-clean step. The public getters differ only in that
 * suffix, and two of them add a snapshot number in decimal after it. All of it is string work: the
 * file system is not consulted, so symbolic links are not resolved and a missing directory goes
 * unnoticed here.
 */
#include "zolt/filenames.h"

#include <vector>

namespace zolt {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Views into path rather than copies, which works because path's bytes outlive this call's use
  // of them.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing to remove is dropped under a root but kept in a relative path: "/../b"
      // gives "/b", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path can be empty here, for example "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // An empty dir adds no separator, since a leading one would turn a relative name into a rooted
  // path.
  if (!joined.empty()) joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

namespace {
std::string Named(std::string_view dir, std::string_view databaseName, std::string_view suffix) {
  std::string name(databaseName);
  name.append(suffix);
  return JoinPath(dir, name);
}
}  // namespace

std::string GetIndexFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".index");
}
std::string GetDataFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".data");
}
std::string GetWALFilePath(std::string_view dir, std::string_view databaseName,
                           int64_t snapshotNumber) {
  return Named(dir, databaseName, ".wal_" + std::to_string(snapshotNumber));
}
std::string GetSnapshotFilePath(std::string_view dir, std::string_view databaseName,
                                int64_t snapshotNumber) {
  return Named(dir, databaseName, ".snapshot_" + std::to_string(snapshotNumber));
}
std::string GetIndexFreeListFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".index_free");
}
std::string GetIndexFreeListDeltaFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".index_free_delta");
}
std::string GetDataFreeListFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".data_free");
}
std::string GetDataFreeListDeltaFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".data_free_delta");
}
std::string GetLockFilePath(std::string_view dir, std::string_view databaseName) {
  return Named(dir, databaseName, ".lock");
}

}  // namespace zolt
