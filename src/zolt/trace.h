#pragma once
// The one trace switch of a process. Per-measure and per-record lines (evaluation reports,
// writer and responder traces, snapshot dumps) print only when it is on; a disabled trace
// costs one relaxed load and formats nothing. Progress lines never go through it.

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace zolt {

namespace trace_detail {
inline std::atomic<bool> enabled{false};
void Print(std::string_view line);
}  // namespace trace_detail

inline bool TraceOn() {
  return trace_detail::enabled.load(std::memory_order_relaxed);
}
inline void SetTrace(bool on) {
  trace_detail::enabled.store(on, std::memory_order_relaxed);
}

// Writes one line (a line end is added) to standard output under the print lock.
inline void TraceLine(std::string_view line) {
  trace_detail::Print(line);
}

}  // namespace zolt

// ZOLT_TRACE("fmt {}", args...) prints one trace line when tracing is on.
#define ZOLT_TRACE(...)                                      \
  do {                                                       \
    if (::zolt::TraceOn()) [[unlikely]]                      \
      ::zolt::trace_detail::Print(fmt::format(__VA_ARGS__)); \
  } while (0)
