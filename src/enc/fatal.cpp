/*
 * Builds one stamped line, writes it straight to standard error and leaves through _exit, so no
 * exit handlers or destructors run.
 */
#include "enc/fatal.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace zolt::enc {

void Fatal(std::string_view msg) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the local time cannot be had, stamp stays empty and the message goes out without it.
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(msg);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // Continues after a short write; a failed one is given up, since the process must end anyway.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(1);
}

void FatalError(const bin::Error& err) {
  Fatal(err.Text());
}

}  // namespace zolt::enc
