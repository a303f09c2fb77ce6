#include "proc.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace zolt::loadgen {

namespace {

// Returns the number in a line "Name:   1234 kB".
bin::Result<int64_t> KiBField(std::string_view status, std::string_view name) {
  size_t at = 0;
  for (;;) {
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

}  // namespace zolt::loadgen
