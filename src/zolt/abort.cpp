/*
 * Stops the process through log::Halt, the error overload first turning its error into text.
 */
#include "zolt/abort.h"

#include "log/log.h"

namespace zolt {

void Abort(AbortCode code, std::string_view text) {
  log::Halt(text, code);
}

void Abort(AbortCode code, const std::optional<bin::Error>& err) {
  Abort(code, err ? std::string_view(err->Text()) : std::string_view("<nil>"));
}

}  // namespace zolt
