/*
 * Turns the words of a command line into a map from flag name to text and hands the values out
 * through getters that note which names were asked for. Parse knows the switches but not the other
 * flags, so a misspelt name passes it and is caught by CheckAllUsed, which has to run after the
 * workload's getters. CheckLoopback stands apart from Args and judges the address by its text
 * alone, without resolving a name.
 */
#include "options.h"

#include <fmt/format.h>

#include <charconv>

namespace zolt::loadgen {

bin::Result<Args> Args::Parse(std::span<const std::string_view> args,
                              const std::set<std::string, std::less<>>& switches) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (!w.starts_with("--") || w.size() == 2)
      return bin::Fail(fmt::format("unexpected argument {:?}", w));
    w.remove_prefix(2);
    std::string name;
    std::string value;
    // Splitting at the first '=' lets a value hold more of them: "--label=a=b" gives the name
    // "label" and the value "a=b".
    if (const size_t eq = w.find('='); eq != std::string_view::npos) {
      name = std::string(w.substr(0, eq));
      value = std::string(w.substr(eq + 1));
      if (switches.contains(name)) return bin::Fail(fmt::format("--{} takes no value", name));
    } else {
      name = std::string(w);
      if (!switches.contains(name)) {
        if (i + 1 >= args.size()) return bin::Fail(fmt::format("--{} needs a value", name));
        // The next word becomes the value whatever it looks like, so a negative number such as
        // "--min -5" works.
        value = std::string(args[++i]);
      }
    }
    if (!a.values.emplace(name, value).second)
      return bin::Fail(fmt::format("--{} given twice", name));
  }
  return a;
}

bin::Result<int64_t> Args::Int(std::string_view name, int64_t def, int64_t min, int64_t max) {
  auto it = values.find(name);
  // The default is returned as it is, without the range check.
  if (it == values.end()) return def;
  used.emplace(name);
  const std::string& s = it->second;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the test of end refuses "12x".
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return bin::Fail(fmt::format("--{}: {:?} is not an integer", name, s));
  if (v < min || v > max)
    return bin::Fail(fmt::format("--{}: {} is outside [{}, {}]", name, v, min, max));
  return v;
}

std::string Args::Text(std::string_view name, std::string_view def) {
  auto it = values.find(name);
  if (it == values.end()) return std::string(def);
  used.emplace(name);
  return it->second;
}

bool Args::Switch(std::string_view name) {
  auto it = values.find(name);
  if (it == values.end()) return false;
  used.emplace(name);
  return true;
}

bin::Result<void> Args::CheckAllUsed() const {
  for (const auto& [name, _] : values)
    if (!used.contains(name)) return bin::Fail(fmt::format("unknown flag --{}", name));
  return {};
}

bin::Result<void> CheckLoopback(std::string_view address) {
  std::string_view host;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return bin::Fail(fmt::format("bad address {}", address));
    host = address.substr(1, close - 1);
  } else {
    // The last colon separates the port, so an unbracketed "::1:80" still yields the host "::1".
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return bin::Fail(fmt::format("address {} has no port", address));
    host = address.substr(0, colon);
  }
  const bool dotted127 =
      host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
  if (host.empty() || host == "localhost" || host == "::1" || dotted127) return {};
  return bin::Fail(fmt::format("address {}: only this machine's addresses are loaded", address));
}

}  // namespace zolt::loadgen
