/*
 * Formats and draws a single progress line. Update reads the clock, returns early until the next
 * drawing is due, and otherwise hands its figures to draw, which gets the text from ProgressText,
 * overwrites the old line and sets the next due time. The width of the last text is what tells
 * draw and Clear how much to blank out.
 */
#include "cli/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

namespace zolt::cli {

Console SystemConsole() {
  return Console{
      .IsTerminal = [](std::FILE* f) { return f && ::isatty(::fileno(f)) == 1; },
      .Now = [] { return ProgressClock::now(); },
  };
}

namespace {

std::string Duration(uint64_t seconds) {
  if (seconds >= 3600)
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string ProgressText(const ProgressFigures& f) {
  std::string s = fmt::format("{} {}", f.Count, f.Unit);
  const double seconds = std::chrono::duration<double>(f.Elapsed).count();
  if (seconds > 0) s += fmt::format(", {}/s", static_cast<uint64_t>(f.Count / seconds));
  if (!f.Total) return s;
  const uint64_t done = std::min(f.Done, *f.Total);
  // An empty input counts as fully read, which also keeps zero out of the division.
  const uint64_t percent = *f.Total == 0 ? 100 : done * 100 / *f.Total;
  s += fmt::format(", {}%", percent);
  if (seconds > 0 && done > 0) {
    // Assumes the average pace so far holds: 300 of 1000 bytes in 6 s leaves 700 * 6 / 300 = 14 s,
    // shown as 0:14.
    const double left = static_cast<double>(*f.Total - done) * seconds / static_cast<double>(done);
    s += fmt::format(", {} left", Duration(static_cast<uint64_t>(left + 0.5)));
  }
  return s;
}

// start calls the member now, so now must stay declared before it, and start before next.
Progress::Progress(std::FILE* to, bool draw, const Console& console, std::string_view unit,
                   std::optional<uint64_t> total)
    : to(to),
      drawing(draw),
      now(console.Now),
      unit(unit),
      total(total),
      start(draw ? now() : ProgressClock::time_point{}),
      next(start + ProgressInterval) {}

bool Progress::ShouldDraw(const Console& console, std::FILE* err, bool quiet) {
  return !quiet && console.IsTerminal && console.IsTerminal(err);
}

void Progress::Update(uint64_t count, uint64_t done) {
  if (!drawing) return;
  const ProgressClock::time_point t = now();
  if (t < next) return;
  draw(count, done, t);
}

void Progress::draw(uint64_t count, uint64_t done, ProgressClock::time_point t) {
  const std::string text = ProgressText(
      {.Count = count, .Elapsed = t - start, .Done = done, .Total = total, .Unit = unit});
  // Blanks cover the tail of a longer old text: 30 characters after 34 give a pad of 4.
  const size_t pad = width > text.size() ? width - text.size() : 0;
  fmt::print(to, "\r{}{:{}}", text, "", pad);
  std::fflush(to);
  width = text.size();
  next = t + ProgressInterval;
}

void Progress::Clear() {
  if (width == 0) return;
  fmt::print(to, "\r{:{}}\r", "", width);
  std::fflush(to);
  width = 0;
}

void Progress::Finish() {
  Clear();
  drawing = false;
}

}  // namespace zolt::cli
