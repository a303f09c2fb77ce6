// The recording build's file-system calls: each makes the real call and, when it changed a
// file or a directory, appends a record of the change to the trace named by the environment
// (trace.h) before it returns, so a change the server acknowledged is in the trace before
// the acknowledgement leaves. Defines every function of file/sys.h, so the program never
// links the plain ones; one left out makes the link fail on the duplicates.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file/sys.h"
#include "trace.h"

namespace {

struct OpenFile {
  uint64_t file = 0;
  bool dir = false;
  std::string path;
};

// What the recorder knows: the trace, the open descriptors, the files it has numbered and
// the names they have. A server started again on the same trace goes on from what the trace
// says: the names and numbers of the files the earlier runs left. One per process; every
// call holds its lock from the real call to the record's append, so the trace's order is the
// order of the changes.
class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }

  std::mutex mu;
  std::map<int, OpenFile> fds;
  std::map<std::pair<dev_t, ino_t>, uint64_t> files;
  std::map<std::string, uint64_t> names;  // path -> file
  uint64_t next = 1;

  void Named(powercut::Kind kind, uint64_t file, const std::string& name,
             const std::string& name2) {
    switch (kind) {
      case powercut::Kind::Create:
        names[name] = file;
        break;
      case powercut::Kind::Rename: {
        auto it = names.find(name);
        if (it == names.end()) break;
        const uint64_t f = it->second;
        names.erase(it);
        names[name2] = f;
        break;
      }
      case powercut::Kind::Unlink:
        names.erase(name);
        break;
      default:
        break;
    }
  }

  [[noreturn]] void Die(const std::string& why) {
    const std::string line = "powercut recorder: " + why + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(97);
  }

  void Append(powercut::Kind kind, uint64_t file, int64_t offset, const std::string& name,
              const std::string& name2, const void* bytes, size_t length) {
    powercut::Head h;
    h.kind = static_cast<uint8_t>(kind);
    h.file = file;
    h.offset = offset;
    h.length = length;
    h.nameLength = static_cast<uint32_t>(name.size());
    h.name2Length = static_cast<uint32_t>(name2.size());
    buf.resize(sizeof h + name.size() + name2.size() + length);
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + sizeof h, name.data(), name.size());
    std::memcpy(buf.data() + sizeof h + name.size(), name2.data(), name2.size());
    if (length > 0) std::memcpy(buf.data() + sizeof h + name.size() + name2.size(), bytes, length);
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(trace, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("cannot write the trace");
      done += static_cast<size_t>(n);
    }
  }

  // The number of the file open at fd (0 for a directory).
  const OpenFile& At(int fd) {
    auto it = fds.find(fd);
    if (it == fds.end()) Die("descriptor " + std::to_string(fd) + " was not opened here");
    return it->second;
  }

 private:
  Recorder() {
    const char* path = std::getenv(powercut::kTraceEnv);
    if (path == nullptr || *path == 0) Die(std::string(powercut::kTraceEnv) + " is not set");
    std::vector<powercut::Record> earlier;
    std::string err;
    struct stat st;
    if (::stat(path, &st) == 0 && !powercut::ReadTrace(path, &earlier, &err))
      Die("the trace " + std::string(path) + ": " + err);
    for (const powercut::Record& r : earlier) {
      Named(r.kind, r.file, r.name, r.name2);
      next = std::max(next, r.file + 1);
    }
    trace = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (trace < 0) Die(std::string("cannot open the trace ") + path + ": " + std::strerror(errno));
  }

  int trace = -1;
  std::vector<uint8_t> buf;
};

// Keeps errno of the real call across the recorder's own calls.
class KeepErrno {
 public:
  KeepErrno() : saved(errno) {}
  ~KeepErrno() { errno = saved; }

 private:
  const int saved;
};

}  // namespace

namespace zolt::file::sys {

using powercut::Kind;

int Open(const char* path, int flags, mode_t perm) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  struct stat before;
  const bool existed = ::stat(path, &before) == 0;
  const int fd = ::open(path, flags, perm);
  if (fd < 0) return fd;
  KeepErrno keep;
  struct stat st;
  if (::fstat(fd, &st) != 0) r.Die(std::string("fstat ") + path);
  OpenFile o{0, S_ISDIR(st.st_mode), path};
  if (!o.dir) {
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (!existed) {
      o.file = r.next++;
      r.files[key] = o.file;
      r.Named(Kind::Create, o.file, path, "");
      r.Append(Kind::Create, o.file, 0, path, "", nullptr, 0);
    } else {
      auto it = r.files.find(key);
      if (it == r.files.end()) {
        // Left by an earlier run on this trace, or unknown.
        auto n = r.names.find(path);
        if (n == r.names.end()) r.Die(std::string("a file the trace never saw created: ") + path);
        it = r.files.emplace(key, n->second).first;
      }
      o.file = it->second;
      if ((flags & O_TRUNC) != 0 && before.st_size > 0)
        r.Append(Kind::Truncate, o.file, 0, "", "", nullptr, 0);
    }
  }
  r.fds[fd] = std::move(o);
  return fd;
}

int Close(int fd) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  r.fds.erase(fd);
  return ::close(fd);
}

ssize_t Read(int fd, void* buf, size_t n) {
  return ::read(fd, buf, n);
}

ssize_t PRead(int fd, void* buf, size_t n, off_t off) {
  return ::pread(fd, buf, n, off);
}

ssize_t Write(int fd, const void* buf, size_t n) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  const ssize_t w = ::write(fd, buf, n);
  if (w <= 0) return w;
  KeepErrno keep;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) r.Die("lseek " + r.At(fd).path);
  r.Append(Kind::Write, r.At(fd).file, end - w, "", "", buf, static_cast<size_t>(w));
  return w;
}

ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  const ssize_t w = ::pwrite(fd, buf, n, off);
  if (w <= 0) return w;
  KeepErrno keep;
  r.Append(Kind::Write, r.At(fd).file, off, "", "", buf, static_cast<size_t>(w));
  return w;
}

namespace {
int synced(int fd, bool dataOnly) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  const int rc = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  if (rc != 0) return rc;
  const OpenFile& o = r.At(fd);
  if (o.dir)
    r.Append(Kind::DirSync, 0, 0, o.path, "", nullptr, 0);
  else
    r.Append(dataOnly ? Kind::DataSync : Kind::Sync, o.file, 0, "", "", nullptr, 0);
  return rc;
}
}  // namespace

int FSync(int fd) {
  return synced(fd, false);
}

int FDataSync(int fd) {
  return synced(fd, true);
}

int FTruncate(int fd, off_t size) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  const int rc = ::ftruncate(fd, size);
  if (rc != 0) return rc;
  r.Append(Kind::Truncate, r.At(fd).file, size, "", "", nullptr, 0);
  return rc;
}

int FStat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}

int Stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}

int Access(const char* path, int mode) {
  return ::access(path, mode);
}

int Flock(int fd, int op) {
  return ::flock(fd, op);
}

int Rename(const char* from, const char* to) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  const int rc = ::rename(from, to);
  if (rc != 0) return rc;
  r.Named(Kind::Rename, 0, from, to);
  r.Append(Kind::Rename, 0, 0, from, to, nullptr, 0);
  return rc;
}

int Unlink(const char* path) {
  Recorder& r = Recorder::Get();
  std::lock_guard lock(r.mu);
  const int rc = ::unlink(path);
  if (rc != 0) return rc;
  r.Named(Kind::Unlink, 0, path, "");
  r.Append(Kind::Unlink, 0, 0, path, "", nullptr, 0);
  return rc;
}

DIR* OpenDir(const char* path) {
  return ::opendir(path);
}

dirent* ReadDir(DIR* dir) {
  return ::readdir(dir);
}

int CloseDir(DIR* dir) {
  return ::closedir(dir);
}

}  // namespace zolt::file::sys
