#pragma once
// An exclusive lock on a lock file, held from Acquire until the Lock goes: a process takes it
// to keep every other process, and every other Lock of the same file in this process, out.
// The lock is advisory (flock) and never waited for. Owned by one task; it may be moved.

#include <string>
#include <string_view>

#include "bin/io/error.h"
#include "file/file.h"

namespace zolt::file {

// The error Acquire returns, wrapped as "lock <path>: ...", while another holder has the lock.
inline const bin::Error ErrLocked = bin::Error::Named("held by another process");

class Lock {
 public:
  // Creates the lock file at path if it is missing and locks it. Fails with ErrLocked,
  // wrapped with the path, while another holder has it.
  static bin::Result<Lock> Acquire(std::string_view path);

  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases the lock; the lock file stays.
  ~Lock() = default;

  const std::string& Path() const { return file_.Path(); }

 private:
  explicit Lock(File f) : file_(std::move(f)) {}

  File file_;
};

}  // namespace zolt::file
