/*
 * Composes log lines and writes them by one of two routes. compose chooses the prefix and the line
 * end, reading the process-wide stamp switch; emit then writes the finished text to a C stream
 * under the print lock and flushes it. Fatal and Halt write straight to the descriptor without
 * that lock, while Last takes it and keeps it. All three end in _exit, which flushes no stream, so
 * output still buffered is lost unless the function flushes it first.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace zolt::log {

namespace {

// How the text of a call becomes a line.
enum class Ending : uint8_t { Add, IfMissing, AsGiven };

// Held while a line is written, so that lines of different tasks never interleave.
std::mutex printMu;

// Relaxed order is enough because the flag publishes no other data: a reader needs only its value.
std::atomic<bool> stamped{false};

// Every line of `text` behind `prefix`; a text that ends open stays open.
std::string prefixLines(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(text.size() + prefix.size() + 1);
  size_t at = 0;
  // The body runs once even for an empty text, so an empty line still gets its prefix. "a\nb"
  // becomes two prefixed lines with the second left open; "a\n" gets one prefix, as nothing
  // follows its line end.
  do {
    const size_t end = text.find('\n', at);
    const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix);
    out.append(text.substr(at, stop - at));
    at = stop;
  } while (at < text.size());
  return out;
}

// The one place that puts a line together: the prefix (the stamp of a stamped log, the date
// of a dated line), the text, the line end.
std::string compose(Level level, bool dated, Ending ending, std::string_view text) {
  // The emptiness test must come before back(), which is undefined on an empty view.
  const bool endIt = ending == Ending::Add ||
                     (ending == Ending::IfMissing && (text.empty() || text.back() != '\n'));
  if (stamped.load(std::memory_order_relaxed)) {
    std::timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (!endIt) return prefixLines(StampedPrefix(now, level), text);
    // The line end is added before the text is split, so that an empty last line is prefixed too:
    // "a\n" with Ending::Add becomes "a\n\n", which is two stamped lines.
    std::string whole(text);
    whole.push_back('\n');
    return prefixLines(StampedPrefix(now, level), whole);
  }
  // Only a plain log looks at dated; a stamped one has returned above with its own date, so no
  // line carries two.
  std::string line = dated ? Stamp(std::time(nullptr)) : std::string();
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  if (endIt) line.push_back('\n');
  return line;
}

void emit(std::FILE* out, std::string_view line) {
  std::lock_guard<std::mutex> lock(printMu);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
  }
  return "INFO";
}

void SetStamped(bool on) {
  stamped.store(on, std::memory_order_relaxed);
}

bool Stamped() {
  return stamped.load(std::memory_order_relaxed);
}

std::string StampedPrefix(const std::timespec& t, Level level) {
  std::tm tm{};
  localtime_r(&t.tv_sec, &tm);
  // tm counts years from 1900 and months from 0. The milliseconds are cut, not rounded: 123999999
  // ns prints as 123, so the field never reaches 1000.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:03} {} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     t.tv_nsec / 1000000, LevelName(level));
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Line(Level level, std::string_view line, std::FILE* to) {
  emit(to, compose(level, false, Ending::Add, line));
}

void Text(Level level, std::string_view text, std::FILE* to) {
  emit(to, compose(level, false, Ending::AsGiven, text));
}

void Logger::Print(Level level, std::string_view text) const {
  emit(out_, compose(level, true, Ending::IfMissing, text));
}

void Fatal(std::string_view text) {
  const std::string line = compose(Level::Fatal, true, Ending::IfMissing, text);
  // Earlier output must leave the stdout buffer here, since _exit would discard it.
  std::fflush(stdout);
  WriteRaw(STDERR_FILENO, line);
  ::_exit(1);
}

void Last(Level level, std::string_view line, int status) {
  const std::string text = compose(level, false, Ending::Add, line);
  printMu.lock();  // never released: the process ends below
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void Halt(std::string_view line, int status) {
  WriteRaw(STDOUT_FILENO, compose(Level::Fatal, false, Ending::Add, line));
  ::_exit(status);
}

void WriteRaw(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 stops the loop as an error does; retrying with no progress could spin forever.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zolt::log
