#include "zolt/abort.h"

#include <unistd.h>

#include <string>

namespace zolt {

void Abort(AbortCode code, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(code);
}

void Abort(AbortCode code, const std::optional<bin::Error>& err) {
  Abort(code, err ? std::string_view(err->Text()) : std::string_view("<nil>"));
}

}  // namespace zolt
