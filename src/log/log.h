#pragma once
// The one printer of every program: progress lines, trace lines, the server log with its
// date prefix, the fatal line before a process ends, and the halt line of Abort. Each call
// names its level; every line is put together in one place (the prefix, the text, the line
// end) and written whole: one lock and one write per line, so lines of different tasks never
// interleave. Lines go through the C stream they are given and are flushed at once, so they
// keep their order with what a program prints there itself. Safe for use from any task.
//
// The server stamps its log: once SetStamped(true) is called, every line of the process, of
// whatever call, begins with the local date and time to the millisecond and the level
// ("2026/12/21 17:57:04.123 INFO "), each line of a block too. The clients print plain lines.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace zolt::log {

// What a line reports. The level travels with every line to the place that writes it; today
// it chooses nothing there, and a log that labels its lines reads it in that one place.
enum class Level : uint8_t { Trace, Info, Warn, Error, Fatal };

// "TRACE", "INFO", "WARN", "ERROR" or "FATAL".
std::string_view LevelName(Level level);

// "YYYY/MM/DD HH:MM:SS " of `t` in local time: the prefix of every dated line of a plain log.
std::string Stamp(std::time_t t);
// "YYYY/MM/DD HH:MM:SS.mmm LEVEL " of `t` in local time: the prefix of every stamped line.
std::string StampedPrefix(const std::timespec& t, Level level);

// The stamp switch of the process (see above); the server's entry turns it on before it
// prints anything, and nothing turns it off.
void SetStamped(bool on);
bool Stamped();

// Writes `line` and a line end to `to`, without the date. `to` must stay open.
void Line(Level level, std::string_view line, std::FILE* to = stdout);
// Writes `text` as it is to `to`: no line end is added (a block of lines, or a line left open).
void Text(Level level, std::string_view text, std::FILE* to = stdout);

// A dated log written to one stream: each line is preceded by the local date and time, and a
// line end is added when the text lacks one. The server's log is one, on the stream its
// options name. Any task may use it; `out` must outlive the logger.
class Logger {
 public:
  explicit Logger(std::FILE* out) : out_(out) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(Level level, std::string_view text) const;
  template <class... Args>
  void Printf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    Print(level, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::FILE* const out_;
};

// Writes what standard output holds, then the dated text (a line end added when it lacks one)
// to standard error in one write, and ends the process with status 1. No exit handler runs.
[[noreturn]] void Fatal(std::string_view text);

// Writes the program's last line (a line end is added) to standard output and ends the process
// with `status`. The print lock is kept: a task that prints afterwards waits until the end.
[[noreturn]] void Last(Level level, std::string_view line, int status);

// Writes `line` and a line end to standard output with one raw write, then ends the process
// with `status`: no lock is taken, nothing buffered is flushed and no exit handler runs. The
// way out when an invariant breaks (zolt::Abort).
[[noreturn]] void Halt(std::string_view line, int status);

// Writes all of `bytes` to the file descriptor with write(2), going on over short counts and
// EINTR; stops at the first failure. Takes no lock and touches no buffered stream, so that it
// can serve a process that is about to end.
void WriteRaw(int fd, std::string_view bytes);

// The trace switch of the process: per-measure and per-record lines print only when it is
// on. A disabled trace costs one relaxed load and formats nothing.
namespace trace_detail {
inline std::atomic<bool> enabled{false};
}  // namespace trace_detail

inline bool TraceOn() {
  return trace_detail::enabled.load(std::memory_order_relaxed);
}
inline void SetTrace(bool on) {
  trace_detail::enabled.store(on, std::memory_order_relaxed);
}

// Writes one trace line (a line end is added) to standard output, whether or not the switch is
// on: callers that build a line by hand test TraceOn first.
inline void TraceLine(std::string_view line) {
  Line(Level::Trace, line);
}

}  // namespace zolt::log

// ZOLT_TRACE("fmt {}", args...) prints one trace line when tracing is on.
#define ZOLT_TRACE(...)                                   \
  do {                                                    \
    if (::zolt::log::TraceOn()) [[unlikely]]              \
      ::zolt::log::TraceLine(::fmt::format(__VA_ARGS__)); \
  } while (0)
