#pragma once
// The fatal logger of the compression streams: unreadable bytes met where a stream must be
// sound (a head page being rebuilt, a stream being read back) end the process through it.

#include <string_view>

#include "bin/io/error.h"

namespace zolt::enc {

// Writes the local date and time, `msg` and a line end to standard error in one write, then
// ends the process with exit status 1. Nothing is flushed.
[[noreturn]] void Fatal(std::string_view msg);
// Fatal with the error's text.
[[noreturn]] void FatalError(const bin::Error& err);

}  // namespace zolt::enc
