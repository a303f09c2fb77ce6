/*
 * Refills the buffer behind Peek and Get, picks the format of an append from its first byte that
 * is not blank, and tells how much of a regular file is left to read.
 */
#include "cli/input.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolt::cli {

bool Input::fill() {
  // A failure is kept: later calls return here without another read, so Peek goes on giving EOF.
  if (failure) return false;
  pos = len = 0;
  // The descriptor gives what a pipe holds as it comes; fread would wait for a full buffer.
  if (const int fd = ::fileno(in); fd >= 0) {
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n < 0) failure = bin::Error(fmt::format("read: {}", std::strerror(errno)));
    len = n > 0 ? static_cast<size_t>(n) : 0;
    return len > 0;
  }
  len = std::fread(buf, 1, sizeof buf, in);
  if (len == 0 && std::ferror(in))
    failure = bin::Error(fmt::format("read: {}", std::strerror(errno)));
  return len > 0;
}

InputFormat Input::SkipBlanksAndDetect() {
  for (;;) {
    const int c = Peek();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      Get();
      continue;
    }
    return c == '[' || c == '{' ? InputFormat::JSON : InputFormat::CSV;
  }
}

std::optional<uint64_t> InputSize(std::FILE* in) {
  struct stat st;
  const int fd = ::fileno(in);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  // A file of 100 bytes whose offset is 40 gives 60; one read to its end gives 0.
  return static_cast<uint64_t>(st.st_size - at);
}

}  // namespace zolt::cli
