#pragma once
// A POSIX file kept open by the one task that owns it: positioned and sequential writes that
// loop over short counts and EINTR, positioned reads, sync, truncation, size and a lock;
// a buffered source over it; whole files read and written in one call. Every open, read,
// write, sync and truncation of the server's files goes through here. Errors name the
// operation and the file.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::file {

class File {
 public:
  // Opens path with open(2) flags and permission bits; fails with "open <path>: <reason>".
  static bin::Result<File> Open(std::string_view path, int flags, mode_t perm);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Writes p at the file position (the end in append mode). The count is below p.size()
  // only with an error or when the system accepts no more bytes.
  bin::IoResult Write(std::span<const uint8_t> p);
  // Writes p at byte offset off, as Write.
  bin::IoResult WriteAt(std::span<const uint8_t> p, int64_t off);
  // Reads into p from byte offset off until p is full or the file ends; the count is below
  // p.size() at the end of the file (no error) or with a read error.
  bin::IoResult ReadAt(std::span<uint8_t> p, int64_t off);
  // Reads up to p.size() bytes from the file position with one read; the count is 0 at the
  // end of the file.
  bin::IoResult ReadSome(std::span<uint8_t> p);

  bin::Result<void> Sync();
  bin::Result<void> DataSync();
  bin::Result<void> Truncate(int64_t size);
  bin::Result<int64_t> Size() const;
  // Takes an exclusive lock on the file without waiting; returns false when another open
  // of the file holds it. The lock goes with the close.
  bin::Result<bool> TryLock();
  // Closes the file; later calls do nothing.
  bin::Result<void> Close();
  // Returns whether path still names this open file: the same device and inode, and the
  // file still has a link. False when path no longer exists, or names another file (the
  // file was removed, or replaced by a rename); fails when either status cannot be read.
  bin::Result<bool> IsAt(std::string_view path) const;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// A buffered source over an open file, reading from its current position; the file must
// outlive the reader and is read by no one else meanwhile. End of file reads as bin::ErrEOF.
class FileReader final : public bin::Reader {
 public:
  FileReader(File& file, size_t bufferSize);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bin::IoResult Read(std::span<uint8_t> p) override;

 private:
  bin::IoResult fill(std::span<uint8_t> p);

  File& file_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Returns the whole content of the file at path.
bin::Result<std::vector<uint8_t>> ReadFile(std::string_view path);

// Creates the file at path with permission bits perm, or empties it, and writes bytes to it;
// the file is not synced.
bin::Result<void> WriteFile(std::string_view path, std::span<const uint8_t> bytes, mode_t perm);

}  // namespace zolt::file
