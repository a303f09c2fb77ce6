/*
 * Writes text and newline as two stdio calls under one mutex, so concurrent Print calls cannot
 * interleave.
 */
#include "zolt/trace.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace zolt::trace_detail {

namespace {
std::mutex printMu;
}

void Print(std::string_view line) {
  std::lock_guard<std::mutex> lock(printMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace zolt::trace_detail
