#pragma once
// The example requests program: its configuration, command line, sample data and the
// request sequence it sends to a server. Everything runs on the program's one task.

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "client/client.h"
#include "proto/proto.h"

namespace play {

struct Config {
  std::string DatabaseAddr;  // "host:port"; empty when the key is missing
};

// Returns the configuration read from the top level of an INI file, or the reader's error.
bin::Result<Config> loadConfig(const std::string& iniFileName);

// What the command line asks for.
struct Flags {
  std::string configPath = "requests.ini";
  bool exit = false;  // the program should end now with exitCode (help, or a bad line)
  int exitCode = 0;
};

// Returns the usage text for a program started as progName.
std::string usage(std::string_view progName);

// Parses -c (as "-c path", "-c=path", with one or two dashes). Help (-h, -help) prints the
// usage to err and asks for exit 0; a malformed line prints the parser's error line and the
// usage to err and asks for exit 2.
Flags parseFlags(int argc, const char* const* argv, std::FILE* err);

// Returns the measures of a counter read every quarter hour (minutes 14, 29, 44, 59) over the
// last `days` calendar days before `now`, in local time: 96 a day, the first value 0 and
// each next one larger by a random amount in [0, 1).
std::vector<zolt::proto::Measure> GenerateCumulativeMeasures(int days, std::time_t now,
                                                             std::mt19937_64& rng);
// As above from the current time, seeded differently on every run.
std::vector<zolt::proto::Measure> GenerateCumulativeMeasures(int days);

// Returns the timestamp as local "YYYY-MM-DD HH:MM:SS".
std::string formatTime(uint32_t timestamp);

// Returns the printed name of a metric type: "", "cumulative", "instant", else "unknown(N)".
std::string metricTypeToName(uint8_t metricType);

// The request sequence: add the metric, read it back, append 62 days of readings, list them.
// Every failure ends the program through the fatal logger.
void sendRequests(zolt::client::Connection& conn);

inline constexpr uint32_t kMetricID = 10001;
inline constexpr uint8_t kFracDigits = 2;
inline constexpr int kDays = 62;

}  // namespace play
