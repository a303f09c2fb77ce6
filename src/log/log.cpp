#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zolt::log {

namespace {

// How the text of a call becomes a line.
enum class Ending : uint8_t { Add, IfMissing, AsGiven };

// Held while a line is written, so that lines of different tasks never interleave.
std::mutex printMu;

// The one place that puts a line together: the date when it is dated, the text, the line end.
// A log that dates every line and names its level changes this function alone.
std::string compose(Level, bool dated, Ending ending, std::string_view text) {
  std::string line = dated ? Stamp(std::time(nullptr)) : std::string();
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  if (ending == Ending::Add ||
      (ending == Ending::IfMissing && (line.empty() || line.back() != '\n')))
    line.push_back('\n');
  return line;
}

void emit(std::FILE* out, std::string_view line) {
  std::lock_guard<std::mutex> lock(printMu);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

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
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zolt::log
