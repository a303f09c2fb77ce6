#pragma once
// The one progress line of a long command on a terminal: how many records so far, how many
// per second, and, when the size of the input is known, how far through it and the time
// left. The line is redrawn in place (a carriage return, then the text padded over the last
// one) at most every ProgressInterval, and cleared by Finish. Nothing is drawn unless the
// command's error stream is a terminal and --quiet was not given. A Progress belongs to the
// program's one task.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::cli {

using ProgressClock = std::chrono::steady_clock;

// The shortest time between two drawings, and before the first one: a command that ends
// sooner draws nothing.
inline constexpr std::chrono::milliseconds ProgressInterval{250};

// What the progress line draws with: whether a stream is a terminal (isatty by default) and
// the clock (the steady clock by default). Tests put their own.
struct Console {
  std::function<bool(std::FILE*)> IsTerminal;
  std::function<ProgressClock::time_point()> Now;
};

// Returns the console of the program: isatty and the steady clock.
Console SystemConsole();

// The figures one line shows.
struct ProgressFigures {
  uint64_t Count = 0;                   // records so far
  std::chrono::nanoseconds Elapsed{0};  // since the start
  uint64_t Done = 0;                    // bytes of the input read so far
  std::optional<uint64_t> Total{};      // the input's size in bytes, when known
  std::string_view Unit = "measures";   // what Count counts
};

// Returns the text of the line for figures: "1250000 measures, 312000/s", and with a known
// total ", 42%, 0:08 left" (the time left once a rate is known; hours as "1:02:03").
std::string ProgressText(const ProgressFigures& figures);

class Progress {
 public:
  // Draws on `to` when draw is true (see ShouldDraw); unit names what is counted.
  // `total` is the input's size in bytes when known. console's clock must stay valid while
  // the Progress lives; `to` must stay open.
  Progress(std::FILE* to, bool draw, const Console& console, std::string_view unit,
           std::optional<uint64_t> total = std::nullopt);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Returns whether a progress line belongs on err: it is a terminal and quiet is false.
  static bool ShouldDraw(const Console& console, std::FILE* err, bool quiet);

  // Takes the figures so far (done: bytes of the input read, when its total is known) and
  // redraws the line when ProgressInterval has passed since the last drawing. Reads the
  // clock on every call, so a hot loop calls it every few hundred records.
  void Update(uint64_t count, uint64_t done = 0);
  // Clears a drawn line, leaving the cursor at the start of the empty line, so that another
  // line can be printed; the next update draws it again.
  void Clear();
  // Clears the line for good: later updates draw nothing.
  void Finish();

 private:
  void draw(uint64_t count, uint64_t done, ProgressClock::time_point now);

  std::FILE* const to;
  bool drawing;
  const std::function<ProgressClock::time_point()>& now;
  const std::string unit;
  const std::optional<uint64_t> total;
  const ProgressClock::time_point start;
  ProgressClock::time_point next;  // the earliest time of the next drawing
  size_t width = 0;                // of the line drawn last; 0 when none is on the screen
};

}  // namespace zolt::cli
