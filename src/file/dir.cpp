/*
 * Wraps the directory calls of the sys layer, copying each path into a std::string because a
 * string_view need not end in the NUL those calls expect. A Rename or Remove is not synced here; a
 * caller that needs it to last follows it with SyncDir on the parent directory.
 */
#include "file/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file/file.h"
#include "file/sys.h"

namespace zolt::file {

bin::Result<std::vector<DirEntry>> ListDir(std::string_view dir) {
  const std::string path(dir);
  DIR* d = sys::OpenDir(path.c_str());
  if (d == nullptr) return bin::Fail(SysError("open", path, errno));
  std::vector<DirEntry> out;
  while (dirent* e = sys::ReadDir(d)) {
    // Copied at once, because the next ReadDir may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Stat follows symbolic links, so a link to a directory counts as one. An entry that cannot be
    // examined, such as a dangling link, is listed as no directory instead of failing the listing.
    const bool isDir = sys::Stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), isDir});
  }
  sys::CloseDir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

bin::Result<void> SyncDir(std::string_view dir) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!f) return bin::Fail(f.error());
  // On this early return the File's destructor closes the descriptor.
  if (auto r = f->Sync(); !r) return r;
  return f->Close();
}

bin::Result<void> Rename(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (sys::Rename(f.c_str(), t.c_str()) != 0)
    return bin::Fail(SysError("rename", f + " " + t, errno));
  return {};
}

bin::Result<void> Remove(std::string_view path) {
  const std::string p(path);
  if (sys::Unlink(p.c_str()) != 0) return bin::Fail(SysError("remove", p, errno));
  return {};
}

bin::Result<void> CheckWritableDir(std::string_view dir) {
  const std::string path(dir);
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) return bin::Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return bin::Fail(std::strerror(ENOTDIR));
  // Creating an entry takes both write and search permission on the directory.
  if (sys::Access(path.c_str(), W_OK | X_OK) != 0) return bin::Fail(std::strerror(errno));
  return {};
}

}  // namespace zolt::file
