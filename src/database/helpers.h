#pragma once
// Output helpers of the server front: the server log with its local date-and-time prefix,
// the fatal logger of the program entry, progress lines on standard output, and the
// quoting used when the database name is printed. Safe for use from any task.

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace zolt::database {

// "YYYY/MM/DD HH:MM:SS " of `t` in local time.
std::string LogPrefix(std::time_t t);

// Writes one line per call to `out`, preceded by the local date and time; a line end is added
// when the message lacks one. `out` must outlive the logger.
class Logger {
 public:
  explicit Logger(std::FILE* out) : out_(out) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view msg) const;
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::FILE* const out_;
};

// Writes the message with the log prefix to standard error and ends the process with
// status 1.
[[noreturn]] void Fatal(std::string_view msg);

// Writes `text` to standard output in one call (progress lines and the start-up block).
void PrintOut(std::string_view text);

// The text in double quotes with quotes, backslashes and non-printable characters escaped.
std::string Quote(std::string_view s);

}  // namespace zolt::database
