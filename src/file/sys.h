#pragma once
// What the files of this package share: the error of a failed system call, the retry of
// calls that EINTR interrupted, and the system calls themselves. Not for use outside the
// package.
//
// Every system call of this package goes through `sys::`, defined in posix.cpp alone: a
// build that links another definition of every one of these functions (a recorder of what
// reaches the disk, say) sees each call the server makes, while the program itself keeps
// the thin calls below. Each function behaves as the system call it names: the same
// arguments, the same result, errno set on failure.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "bin/io/error.h"

namespace zolt::file {

// Returns "<op> <path>: <reason of err>".
bin::Error SysError(std::string_view op, std::string_view path, int err);

// Repeats call() while it fails with EINTR; returns its last result.
template <class Call>
auto RetryEINTR(Call call) {
  for (;;) {
    auto rc = call();
    if (!(rc < 0 && errno == EINTR)) return rc;
  }
}

namespace sys {

int Open(const char* path, int flags, mode_t perm);
int Close(int fd);
ssize_t Read(int fd, void* buf, size_t n);
ssize_t PRead(int fd, void* buf, size_t n, off_t off);
ssize_t Write(int fd, const void* buf, size_t n);
ssize_t PWrite(int fd, const void* buf, size_t n, off_t off);
int FSync(int fd);
int FDataSync(int fd);
int FTruncate(int fd, off_t size);
int FStat(int fd, struct stat* st);
int Stat(const char* path, struct stat* st);
int Access(const char* path, int mode);
int Flock(int fd, int op);
int Rename(const char* from, const char* to);
int Unlink(const char* path);
// opendir(3), readdir(3), closedir(3).
DIR* OpenDir(const char* path);
dirent* ReadDir(DIR* dir);
int CloseDir(DIR* dir);

}  // namespace sys
}  // namespace zolt::file
