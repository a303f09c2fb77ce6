#include "database/config.h"

#include <INIReader.h>
#include <fmt/format.h>

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zolt::database {

namespace {

// Go-style integer text: an optional sign and decimal digits, nothing else.
bool parseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > ((uint64_t{1} << 63) - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string Config::String() const {
  return fmt::format(
      "starting options:\ntcpPort      = {}\ndir          = {}\nredoDir      = {}\n"
      "databaseName = {}\n",
      TcpPort, Dir, REDODir, DatabaseName);
}

bin::Result<Config> loadConfig(const std::string& iniFileName) {
  // The reader reports an unreadable file only as -1; open it first for the cause.
  std::FILE* probe = std::fopen(iniFileName.c_str(), "r");
  if (probe == nullptr)
    return bin::Fail(fmt::format("open {}: {}", iniFileName, lowerFirst(std::strerror(errno))));
  std::fclose(probe);

  INIReader reader(iniFileName);
  if (reader.ParseError() == -1)
    return bin::Fail(fmt::format("open {}: cannot read file", iniFileName));
  if (reader.ParseError() == -2) return bin::Fail(fmt::format("{}: out of memory", iniFileName));
  if (reader.ParseError() > 0)
    return bin::Fail(fmt::format("{}: syntax error on line {}", iniFileName, reader.ParseError()));

  Config cfg;
  if (!reader.HasValue("", "tcpPort") || !parseInt(reader.Get("", "tcpPort", ""), &cfg.TcpPort))
    return bin::Fail("'tcpPort' option is required in config file");
  cfg.Dir = reader.Get("", "dir", "");
  cfg.REDODir = reader.Get("", "redoDir", "");
  cfg.DatabaseName = reader.Get("", "databaseName", "");
  std::string trace = reader.Get("", "trace", "off");
  if (strcasecmp(trace.c_str(), "on") == 0)
    cfg.Trace = true;
  else if (strcasecmp(trace.c_str(), "off") == 0)
    cfg.Trace = false;
  else
    return bin::Fail("'trace' option must be on or off in config file");
  if (reader.HasValue("", "rotateAfterBytes") &&
      (!parseInt(reader.Get("", "rotateAfterBytes", ""), &cfg.RotateAfterBytes) ||
       cfg.RotateAfterBytes <= 0))
    return bin::Fail("'rotateAfterBytes' option must be a positive integer in config file");
  return cfg;
}

}  // namespace zolt::database
