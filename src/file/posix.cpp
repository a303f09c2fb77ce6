// The system calls of the file package, each passed straight to the system. A build that
// records them links its own definitions of all of these instead of this file.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "file/sys.h"

namespace zolt::file::sys {

int Open(const char* path, int flags, mode_t perm) {
  return ::open(path, flags, perm);
}
int Close(int fd) {
  return ::close(fd);
}
ssize_t Read(int fd, void* buf, size_t n) {
  return ::read(fd, buf, n);
}
ssize_t PRead(int fd, void* buf, size_t n, off_t off) {
  return ::pread(fd, buf, n, off);
}
ssize_t Write(int fd, const void* buf, size_t n) {
  return ::write(fd, buf, n);
}
ssize_t PWrite(int fd, const void* buf, size_t n, off_t off) {
  return ::pwrite(fd, buf, n, off);
}
int FSync(int fd) {
  return ::fsync(fd);
}
int FDataSync(int fd) {
  return ::fdatasync(fd);
}
int FTruncate(int fd, off_t size) {
  return ::ftruncate(fd, size);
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
  return ::rename(from, to);
}
int Unlink(const char* path) {
  return ::unlink(path);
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
