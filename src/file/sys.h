#pragma once
// What the files of this package share: the error of a failed system call and the retry of
// calls that EINTR interrupted. Not for use outside the package.

#include <cerrno>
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

}  // namespace zolt::file
