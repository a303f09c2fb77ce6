/*
 * Wraps a descriptor in a File that closes it when it goes, and builds buffered reading and
 * whole-file helpers on that. Full-length reads and writes share one loop, whole, which hides
 * short counts and EINTR; ReadSome makes a single read, and FileReader relies on that to return
 * what is available. System failures become errors through SysError, given errno straight after
 * the failing call.
 */
#include "file/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "file/sys.h"

namespace zolt::file {

bin::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return bin::Error(std::move(text));
}

namespace {

// Repeats `call(done)`, a read or write of the bytes from `done` on, until `size` bytes are
// done or it returns 0; EINTR is retried, any other failure returned with the count so far.
template <class Call>
bin::IoResult whole(size_t size, std::string_view op, std::string_view path, Call call) {
  // For 10 bytes of which the first call moves 4, the next is call(4), asking for the remaining 6.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = call(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), SysError(op, path, errno)};
    }
    // Zero is the end of the file for a read, so it ends the loop without an error; callers that
    // need every byte must compare the count.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

}  // namespace

bin::Result<File> File::Open(std::string_view path, int flags, mode_t perm) {
  std::string p(path);
  // O_CLOEXEC is added to the caller's flags so that a program started by exec does not inherit
  // the descriptor.
  const int fd = RetryEINTR([&] { return sys::Open(p.c_str(), flags | O_CLOEXEC, perm); });
  if (fd < 0) return bin::Fail(SysError("open", p, errno));
  return File(fd, std::move(p));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its own descriptor.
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
               [&](size_t done) { return sys::Write(fd_, p.data() + done, p.size() - done); });
}

bin::IoResult File::WriteAt(std::span<const uint8_t> p, int64_t off) {
  return whole(p.size(), "write", path_, [&](size_t done) {
    return sys::PWrite(fd_, p.data() + done, p.size() - done, off + static_cast<off_t>(done));
  });
}

bin::IoResult File::ReadAt(std::span<uint8_t> p, int64_t off) {
  return whole(p.size(), "read", path_, [&](size_t done) {
    return sys::PRead(fd_, p.data() + done, p.size() - done, off + static_cast<off_t>(done));
  });
}

bin::IoResult File::ReadSome(std::span<uint8_t> p) {
  const ssize_t n = RetryEINTR([&] { return sys::Read(fd_, p.data(), p.size()); });
  if (n < 0) return {0, SysError("read", path_, errno)};
  return {static_cast<int64_t>(n), std::nullopt};
}

bin::Result<void> File::Sync() {
  if (RetryEINTR([&] { return sys::FSync(fd_); }) < 0)
    return bin::Fail(SysError("sync", path_, errno));
  return {};
}

bin::Result<void> File::DataSync() {
  if (RetryEINTR([&] { return sys::FDataSync(fd_); }) < 0)
    return bin::Fail(SysError("sync", path_, errno));
  return {};
}

bin::Result<void> File::Truncate(int64_t size) {
  if (RetryEINTR([&] { return sys::FTruncate(fd_, static_cast<off_t>(size)); }) < 0)
    return bin::Fail(SysError("truncate", path_, errno));
  return {};
}

bin::Result<int64_t> File::Size() const {
  struct stat st;
  if (sys::FStat(fd_, &st) < 0) return bin::Fail(SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

bin::Result<bool> File::TryLock() {
  if (RetryEINTR([&] { return sys::Flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return true;
  // Another holder is an ordinary answer, not an error.
  if (errno == EWOULDBLOCK) return false;
  return bin::Fail(SysError("lock", path_, errno));
}

bin::Result<void> File::Close() {
  if (fd_ < 0) return {};
  // Cleared before the call, so even after a failed close the destructor cannot close the same
  // number again, which the system may have given to another file by then.
  int fd = std::exchange(fd_, -1);
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  if (sys::Close(fd) < 0 && errno != EINTR) return bin::Fail(SysError("close", path_, errno));
  return {};
}

FileReader::FileReader(File& file, size_t bufferSize)
    : file_(file), buf_(bufferSize == 0 ? 1 : bufferSize) {}

// Turns a count of 0 into ErrEOF, so p must not be empty: a read of no bytes would look like the
// end of the file.
bin::IoResult FileReader::fill(std::span<uint8_t> p) {
  bin::IoResult r = file_.ReadSome(p);
  if (!r.err && r.n == 0) return {0, bin::ErrEOF};
  return r;
}

bin::IoResult FileReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, std::nullopt};
  if (pos_ == end_) {
    // A request at least as large as the buffer bypasses it.
    if (p.size() >= buf_.size()) return fill(p);
    bin::IoResult r = fill(buf_);
    // pos_ still equals end_ here, so the next Read tries the file again.
    if (r.err) return r;
    pos_ = 0;
    end_ = static_cast<size_t>(r.n);
  }
  // Hands out only what is buffered: with 5 bytes left, a request for 7 returns 5, and the next
  // Read refills.
  size_t n = std::min(p.size(), end_ - pos_);
  std::memcpy(p.data(), buf_.data() + pos_, n);
  pos_ += n;
  return {static_cast<int64_t>(n), std::nullopt};
}

bin::Result<std::vector<uint8_t>> ReadFile(std::string_view path) {
  auto f = File::Open(path, O_RDONLY, 0);
  if (!f) return bin::Fail(f.error());
  auto size = f->Size();
  if (!size) return bin::Fail(size.error());
  // The size is taken once: bytes appended after that are not read, and a file that shrank is
  // trimmed by the resize below.
  std::vector<uint8_t> out(static_cast<size_t>(*size));
  bin::IoResult r = f->ReadAt(out, 0);
  if (r.err) return bin::Fail(*r.err);
  out.resize(static_cast<size_t>(r.n));
  if (auto c = f->Close(); !c) return bin::Fail(c.error());
  return out;
}

bin::Result<void> WriteFile(std::string_view path, std::span<const uint8_t> bytes, mode_t perm) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f) return bin::Fail(f.error());
  bin::IoResult w = f->Write(bytes);
  if (w.err) return bin::Fail(*w.err);
  // Write can stop early without an error, so the count needs its own check.
  if (w.n != static_cast<int64_t>(bytes.size()))
    return bin::Fail("write " + f->Path() + ": short write");
  return f->Close();
}

bin::Result<bool> File::IsAt(std::string_view path) const {
  struct stat self {};
  if (sys::FStat(fd_, &self) != 0) return bin::Fail(SysError("fstat", path_, errno));
  // An open file outlives its last name, and with no links left no path can lead to it.
  if (self.st_nlink == 0) return false;
  const std::string p(path);
  struct stat named {};
  if (sys::Stat(p.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return bin::Fail(SysError("stat", p, errno));
  }
  // Inode numbers are unique only within one device, so both must match.
  return self.st_dev == named.st_dev && self.st_ino == named.st_ino;
}

}  // namespace zolt::file
