/*
 * Carries out the steps of a small demo client: it picks the config path from the command line,
 * reads the server address from the INI file, then sends one fixed series of requests over a
 * connection the caller has already opened. Parsing and loading hand their outcome back to the
 * caller, while a failed request ends the process on the spot. The readings sent are made up in
 * local time, and timestamps are printed in local time too.
 */
#include "play/requests.h"

#include <INIReader.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace play {

bin::Result<Config> loadConfig(const std::string& iniFileName) {
  // Cleared so that a value left by an earlier call can't end up in the open error below; if it is
  // still 0 there, ENOENT stands in.
  errno = 0;
  INIReader reader(iniFileName);
  const int rc = reader.ParseError();
  if (rc == -1)
    return bin::Fail(
        fmt::format("open {}: {}", iniFileName, std::strerror(errno ? errno : ENOENT)));
  if (rc == -2) return bin::Fail(fmt::format("{}: out of memory", iniFileName));
  if (rc > 0) return bin::Fail(fmt::format("{}: parse error on line {}", iniFileName, rc));
  return Config{reader.Get("", "databaseAddr", "")};
}

std::string usage(std::string_view progName) {
  std::string u;
  u += "Marvek project. Example requests. Version: 1.0\n";
  u += "Written by the Marvek developers.\n";
  u += "\nrequests.ini example:\n\ndatabaseAddr    = :12345\n\n";
  u += fmt::format("Usage:\n\t{} -c path/to/config.ini\n\n", progName);
  u += "  -c string\n    \tpath to *.ini config file (default \"requests.ini\")\n";
  return u;
}

Flags parseFlags(int argc, const char* const* argv, std::FILE* err) {
  Flags f;
  const std::string prog = argc > 0 ? argv[0] : "play";
  auto bad = [&](const std::string& line) {
    zolt::log::Line(zolt::log::Level::Error, line, err);
    std::fputs(usage(prog).c_str(), err);
    f.exit = true;
    f.exitCode = 2;
    return f;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" is shorter than two characters, so it ends the flags just as a plain word does.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Reached by "---c" (name "-c") and "-=x" (name "=x").
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad(fmt::format("bad flag syntax: {}", arg));
    // Optional, so that "-c=" counts as given with an empty path, while a bare "-c" goes on to
    // take the next argument.
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      // The value must be cut out before name is shortened, since both are views of the same
      // argument.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::fputs(usage(prog).c_str(), err);
      f.exit = true;
      f.exitCode = 0;
      return f;
    }
    if (name != "c") return bad(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= argc) return bad("flag needs an argument: -c");
      // The next argument is taken whatever it looks like, even with a leading dash, and the loop
      // then skips it. When -c is repeated, the last one wins.
      value = argv[++i];
    }
    f.configPath = std::string(*value);
  }
  return f;
}

std::vector<zolt::proto::Measure> GenerateCumulativeMeasures(int days, std::time_t now,
                                                             std::mt19937_64& rng) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // May go to zero or below; mktime carries it into earlier months. In a common year, 5 March less
  // 62 days is day -57 of March, which becomes 2 January.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  const std::time_t start = std::mktime(&tm);

  std::uniform_real_distribution<double> next(0.0, 1.0);
  std::vector<zolt::proto::Measure> measures;
  // A negative count would turn into a huge size in the cast; the loop below simply doesn't run
  // for it.
  measures.reserve(static_cast<size_t>(std::max(days, 0)) * 96);
  double total = 0;
  // Starts with the whole hour that holds the start time. With now at 10:20 and no clock change in
  // between, readings run from 10:14 on the first day to 09:59 today.
  for (int i = 0; i < 24 * days; ++i) {
    const std::time_t t = start + static_cast<std::time_t>(i) * 3600;
    std::tm hour{};
    ::localtime_r(&t, &hour);
    for (int m : {14, 29, 44, 59}) {
      std::tm at{};
      at.tm_year = hour.tm_year;
      at.tm_mon = hour.tm_mon;
      at.tm_mday = hour.tm_mday;
      at.tm_hour = hour.tm_hour;
      at.tm_min = m;
      at.tm_sec = 0;
      at.tm_isdst = -1;
      // Stored before the random step is added, which makes the first value 0.
      measures.push_back({static_cast<uint32_t>(std::mktime(&at)), total});
      total += next(rng);
    }
  }
  return measures;
}

std::vector<zolt::proto::Measure> GenerateCumulativeMeasures(int days) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^
                      static_cast<uint64_t>(std::time(nullptr)));
  return GenerateCumulativeMeasures(days, std::time(nullptr), rng);
}

std::string formatTime(uint32_t timestamp) {
  const std::time_t t = timestamp;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string metricTypeToName(uint8_t metricType) {
  static const char* const names[] = {"", "cumulative", "instant"};
  if (metricType < std::size(names)) return names[metricType];
  return fmt::format("unknown({})", metricType);
}

namespace {

std::string DebugList(const std::vector<zolt::client::CumulativeMeasure>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{Timestamp:{} Value:{} Total:{}}}", list[i].Timestamp, list[i].Value,
                       list[i].Total);
  }
  out += ']';
  return out;
}

}  // namespace

void sendRequests(zolt::client::Connection& conn) {
  if (auto r = conn.AddMetric({kMetricID, zolt::Cumulative, kFracDigits}); !r)
    zolt::log::Fatal(fmt::format("conn.AddMetric: {}\n", r.error().Text()));
  fmt::print("\nCumulative metric {} added\n", kMetricID);

  auto metric = conn.GetMetric(kMetricID);
  if (!metric) zolt::log::Fatal(fmt::format("conn.GetMetric: {}\n", metric.error().Text()));
  // Two layers: the result fails when the request does, and the optional inside is empty when the
  // metric doesn't exist.
  if (!metric->has_value())
    zolt::log::Fatal(fmt::format("conn.GetMetric: metric {} not found\n", kMetricID));
  const zolt::proto::Metric& m = **metric;
  fmt::print("\n\tGetMetric:\n\t  metricID: {}\n\t  metricType: {}\n\t  fracDigits: {}\n\t",
             m.MetricID, metricTypeToName(m.MetricType), m.FracDigits);

  zolt::proto::AppendMeasuresReq req{kMetricID, GenerateCumulativeMeasures(kDays)};
  auto appended = conn.AppendMeasures(req);
  if (!appended)
    zolt::log::Fatal(fmt::format("conn.AppendMeasures: {}\n", appended.error().Text()));
  fmt::print("\nAppended {} measures for the metric {}: count={}, errorCode={}\n",
             req.Measures.size(), kMetricID, appended->WrittenCount, appended->ErrorCode);

  auto list = conn.ListAllCumulativeMeasures(kMetricID);
  if (!list)
    zolt::log::Fatal(fmt::format("conn.ListAllCumulativeMeasures: {}\n", list.error().Text()));
  fmt::print("\nListAllCumulativeMeasures (last 15 items):\n");
  fmt::print("{}\n", DebugList(*list));
  // The sizes are unsigned, so a shorter list must not reach the subtraction: 5952 items start at
  // 5937, 10 items at 0.
  const size_t from = list->size() > 15 ? list->size() - 15 : 0;
  for (size_t i = from; i < list->size(); ++i)
    fmt::print("  {} => {:.2f}\n", formatTime((*list)[i].Timestamp), (*list)[i].Value);
}

}  // namespace play
