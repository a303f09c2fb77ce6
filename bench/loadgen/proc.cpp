/*
 * Reads a process's memory and CPU use from the text files under /proc. The Parse functions work
 * on text alone, and the Read functions fetch the files and add the path to an error. CPU use
 * takes two steps: ReadCPU is called at both ends of a span, and CPUBetween subtracts the two
 * samples and converts ticks to seconds.
 */
#include "proc.h"

#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

namespace zolt::loadgen {

namespace {

// Returns the number in a line "Name:   1234 kB".
bin::Result<int64_t> KiBField(std::string_view status, std::string_view name) {
  size_t at = 0;
  for (;;) {
    // A match counts only at the start of a line; one in the middle of a line is stepped over and
    // the search goes on behind it.
    at = status.find(name, at);
    if (at == std::string_view::npos) return bin::Fail(fmt::format("no {} line", name));
    if (at == 0 || status[at - 1] == '\n') break;
    at += name.size();
  }
  std::string_view rest = status.substr(at + name.size());
  rest = rest.substr(0, rest.find('\n'));
  const size_t digits = rest.find_first_of("0123456789");
  if (digits == std::string_view::npos || !rest.ends_with(" kB"))
    return bin::Fail(fmt::format("malformed {} line", name));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), v);
  // What follows the digits must be exactly " kB", so "12 34 kB" is refused although it ends
  // correctly.
  if (ec != std::errc() || std::string_view(end, rest.data() + rest.size()) != " kB")
    return bin::Fail(fmt::format("malformed {} line", name));
  return v;
}

}  // namespace

bin::Result<ServerMemory> ParseStatus(std::string_view status) {
  auto rss = KiBField(status, "VmRSS:");
  if (!rss) return bin::Fail(rss.error());
  auto hwm = KiBField(status, "VmHWM:");
  if (!hwm) return bin::Fail(hwm.error());
  // The text is not asked for the pid; ReadServerMemory fills in the 0 afterwards.
  return ServerMemory{0, *rss, *hwm};
}

bin::Result<ServerMemory> ReadServerMemory(int pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  std::ifstream f(path);
  if (!f) return bin::Fail(fmt::format("cannot read {}", path));
  std::stringstream text;
  text << f.rdbuf();
  auto m = ParseStatus(text.str());
  if (!m) return bin::Fail(m.error().Wrap(path));
  m->Pid = pid;
  return m;
}

bin::Result<int64_t> ParseStatTicks(std::string_view stat) {
  // The command name may itself hold parentheses, so the last one ends it: in "7 (a) b) S 1" the
  // fields resume at "S".
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return bin::Fail("no command name");
  std::string_view rest = stat.substr(close + 1);
  // After the name: state is field 3, utime field 14, stime field 15.
  int64_t ticks = 0;
  // Each turn consumes one blank-separated field; the last two are added up, so utime 30 and stime
  // 12 give 42.
  for (int field = 3; field <= 15; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return bin::Fail("too few fields");
    rest = rest.substr(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, v);
      if (ec != std::errc() || p != rest.data() + end) return bin::Fail("malformed time field");
      ticks += v;
    }
    rest = rest.substr(end);
  }
  return ticks;
}

bin::Result<CPUSample> ReadCPU(int pid) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return bin::Fail(fmt::format("cannot list {}", dir));
  CPUSample s;
  {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::stringstream text;
    text << f.rdbuf();
    auto total = ParseStatTicks(text.str());
    if (!total) return bin::Fail(total.error().Wrap(fmt::format("/proc/{}/stat", pid)));
    s.Total = *total;
  }
  while (const dirent* e = ::readdir(d.get())) {
    int tid = 0;
    const std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // This skips the entries "." and "..", which are not numbers.
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    std::ifstream f(fmt::format("{}/{}/stat", dir, tid));
    // A thread may end between the listing and this open, so a failure here drops the thread and
    // not the sample.
    if (!f) continue;
    std::stringstream text;
    text << f.rdbuf();
    auto ticks = ParseStatTicks(text.str());
    if (ticks) s.Threads[tid] = *ticks;
  }
  return s;
}

ServerCPU CPUBetween(const CPUSample& before, const CPUSample& after) {
  // Seconds per tick, asked of the system once; at 100 ticks per second, 250 ticks are 2.5 s.
  static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  ServerCPU c;
  c.Seconds = static_cast<double>(after.Total - before.Total) * tick;
  for (const auto& [tid, ticks] : after.Threads) {
    auto it = before.Threads.find(tid);
    const int64_t used = ticks - (it == before.Threads.end() ? 0 : it->second);
    // The strict comparison keeps the lowest tid on a tie, as the map is ordered, and leaves tid 0
    // when no thread used a tick.
    if (static_cast<double>(used) * tick > c.BusiestSeconds) {
      c.BusiestSeconds = static_cast<double>(used) * tick;
      c.BusiestTid = tid;
    }
  }
  return c;
}

}  // namespace zolt::loadgen
