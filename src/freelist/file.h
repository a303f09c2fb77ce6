#pragma once
// A POSIX file kept open by the one task that owns it: positioned and sequential writes that
// loop over short counts and EINTR, positioned reads, sync, truncation and size. Used by the
// free lists and by the storage writer; errors name the operation and the file.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::freelist {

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
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Writes p at the file position (the end in append mode). The count is below p.size()
  // only with an error or when the system accepts no more bytes.
  bin::IoResult Write(std::span<const uint8_t> p);
  // Writes p at byte offset off, as Write.
  bin::IoResult WriteAt(std::span<const uint8_t> p, int64_t off);
  // Reads into p from byte offset off until p is full or the file ends; the count is below
  // p.size() at the end of the file (no error) or with a read error.
  bin::IoResult ReadAt(std::span<uint8_t> p, int64_t off);

  bin::Result<void> Sync();
  bin::Result<void> DataSync();
  bin::Result<void> Truncate(int64_t size);
  bin::Result<int64_t> Size() const;
  // Closes the file; later calls do nothing.
  bin::Result<void> Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Syncs a directory, so that files created in it survive a crash.
bin::Result<void> SyncDir(std::string_view dir);

// A buffered source over an open file descriptor, reading from its current position; the
// descriptor must outlive the reader. End of file reads as bin::ErrEOF.
class FileReader final : public bin::Reader {
 public:
  FileReader(int fd, std::string path, size_t bufferSize);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bin::IoResult Read(std::span<uint8_t> p) override;

 private:
  const int fd_;
  const std::string path_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace zolt::freelist
