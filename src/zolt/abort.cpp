#include "zolt/abort.h"

#include <unistd.h>

#include <string>

#include "log/log.h"

namespace zolt {

void Abort(AbortCode code, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  log::WriteRaw(STDOUT_FILENO, line);
  ::_exit(code);
}

void Abort(AbortCode code, const std::optional<bin::Error>& err) {
  Abort(code, err ? std::string_view(err->Text()) : std::string_view("<nil>"));
}

}  // namespace zolt
