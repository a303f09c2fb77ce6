/*
 * Opens the lock file and moves it into the Lock; on failure the local File closes itself, leaving
 * nothing held.
 */
#include "file/lock.h"

#include <fcntl.h>

namespace zolt::file {

bin::Result<Lock> Lock::Acquire(std::string_view path) {
  auto f = File::Open(path, O_RDWR | O_CREAT, 0666);
  if (!f) return bin::Fail(f.error());
  auto locked = f->TryLock();
  if (!locked) return bin::Fail(locked.error());
  if (!*locked) return bin::Fail(ErrLocked.Wrap("lock " + f->Path()));
  return Lock(std::move(*f));
}

}  // namespace zolt::file
