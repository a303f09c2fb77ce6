/*
 * Gives a file descriptor one owner whose reads and writes go on until the whole span is done, and
 * adds a buffered reader over a borrowed descriptor. Write, WriteAt and ReadAt each hand a lambda
 * to `whole`, which holds the loop, the EINTR retry and the error text; Open, the syncs and
 * Truncate retry for themselves. A descriptor of -1 marks a File as closed or moved from, and
 * Close, moves and the destructor rest on it. FileReader never closes its descriptor and may
 * return fewer bytes than asked.
 */
#include "freelist/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zolt::freelist {

namespace {

bin::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return bin::Error(std::move(text));
}

// Repeats `call(done)`, a read or write of the bytes from `done` on, until `size` bytes are
// done or it returns 0; EINTR is retried, any other failure returned with the count so far.
template <class Call>
bin::IoResult whole(size_t size, std::string_view op, std::string_view path, Call call) {
  // For 10 bytes, a first call that moves 4 leaves `done` at 4 and the next one asks for the other
  // 6. A size of 0 makes no call at all.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = call(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), SysError(op, path, errno)};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

}  // namespace

bin::Result<File> File::Open(std::string_view path, int flags, mode_t perm) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return bin::Fail(SysError("open", p, errno));
  return File(fd, std::move(p));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  (void)Close();
}

bin::IoResult File::Write(std::span<const uint8_t> p) {
  return whole(p.size(), "write", path_,
               [&](size_t done) { return ::write(fd_, p.data() + done, p.size() - done); });
}

bin::IoResult File::WriteAt(std::span<const uint8_t> p, int64_t off) {
  // pwrite leaves the file position alone, so each call needs its own offset: with off 4096 and
  // 1000 bytes done, the next one writes at 5096.
  return whole(p.size(), "write", path_, [&](size_t done) {
    return ::pwrite(fd_, p.data() + done, p.size() - done, off + static_cast<off_t>(done));
  });
}

bin::IoResult File::ReadAt(std::span<uint8_t> p, int64_t off) {
  return whole(p.size(), "read", path_, [&](size_t done) {
    return ::pread(fd_, p.data() + done, p.size() - done, off + static_cast<off_t>(done));
  });
}

bin::Result<void> File::Sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return bin::Fail(SysError("sync", path_, errno));
  return {};
}

bin::Result<void> File::DataSync() {
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return bin::Fail(SysError("sync", path_, errno));
  return {};
}

bin::Result<void> File::Truncate(int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return bin::Fail(SysError("truncate", path_, errno));
  return {};
}

bin::Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) < 0) return bin::Fail(SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

bin::Result<void> File::Close() {
  if (fd_ < 0) return {};
  // Cleared before the call, so that after a failed close neither a second Close nor the
  // destructor closes this number again, which another open may have been given by then.
  int fd = std::exchange(fd_, -1);
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) < 0 && errno != EINTR) return bin::Fail(SysError("close", path_, errno));
  return {};
}

bin::Result<void> SyncDir(std::string_view dir) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!f) return bin::Fail(f.error());
  if (auto r = f->Sync(); !r) return r;
  return f->Close();
}

FileReader::FileReader(int fd, std::string path, size_t bufferSize)
    : fd_(fd), path_(std::move(path)), buf_(bufferSize == 0 ? 1 : bufferSize) {}

bin::IoResult FileReader::Read(std::span<uint8_t> p) {
  // Answered before any read, so that an empty request is not taken for the end of the file.
  if (p.empty()) return {0, std::nullopt};
  if (pos_ == end_) {
    // A request at least as large as the buffer bypasses it.
    if (p.size() >= buf_.size()) {
      for (;;) {
        ssize_t n = ::read(fd_, p.data(), p.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {0, SysError("read", path_, errno)};
        if (n == 0) return {0, bin::ErrEOF};
        return {static_cast<int64_t>(n), std::nullopt};
      }
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, SysError("read", path_, errno)};
      if (n == 0) return {0, bin::ErrEOF};
      // The bounds move only after a successful read; an error or end of file leaves the buffer
      // empty, and the next call reads again.
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      break;
    }
  }
  // Serves only what is buffered, without a refill: with 100 bytes left, a request for 300 gets
  // 100.
  size_t n = std::min(p.size(), end_ - pos_);
  std::memcpy(p.data(), buf_.data() + pos_, n);
  pos_ += n;
  return {static_cast<int64_t>(n), std::nullopt};
}

}  // namespace zolt::freelist
