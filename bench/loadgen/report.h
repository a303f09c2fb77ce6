#pragma once
// What a run measured and its two printed forms: an aligned table for people and one JSON
// object for scripts. Built by the main task after every phase has stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stats.h"

namespace zolt::loadgen {

// What the server's threads spent on the CPU during a phase (user and system time).
struct ServerCPU {
  double Seconds = 0;         // all threads
  double BusiestSeconds = 0;  // the thread that used the most
  int BusiestTid = 0;
};

// One timed phase: a set of connections doing one kind of request.
// Connections held open and idle while a phase runs, and what they cost the server.
struct IdleConns {
  int Count = 0;
  int64_t RssBeforeKiB = 0;  // the server's resident size before they were opened
  int64_t RssAfterKiB = 0;   // and once each had been served one request
};

struct Phase {
  std::string Name;  // "ingest", "small-appends", "read-full", ...
  int Conns = 0;
  int64_t Requests = 0;    // requests answered, refused ones included
  int64_t Items = 0;       // measures stored, or records received by reads
  std::string ItemUnit;    // "measures" or "records"
  int64_t Errors = 0;      // refused requests, measures not stored, failed connections
  std::string FirstError;  // text of the first error, "" without errors
  double Seconds = 0;      // from the common start to the last task's end
  bool TimedOut = false;   // stopped by the time limit before its count
  LatencySummary Latency;
  std::optional<ServerCPU> CPU;   // set when the server's pid is known
  std::optional<IdleConns> Idle;  // set when the phase held idle connections

  // Returns Items / Seconds, or 0 when nothing was timed.
  double ItemsPerSecond() const;
  double RequestsPerSecond() const;
};

struct ServerMemory {
  int Pid = 0;
  int64_t RssKiB = 0;  // VmRSS
  int64_t HwmKiB = 0;  // VmHWM, the peak resident size
};

using ParamValue = std::variant<int64_t, std::string>;

struct Report {
  std::string Workload;
  std::string Label;
  std::vector<std::pair<std::string, ParamValue>> Params;  // in print order
  std::vector<Phase> Phases;
  std::optional<ServerMemory> Memory;
  std::string MemoryError;  // why Memory is missing although a pid was given
};

// Returns the report as one JSON object (no line break at the end).
std::string ToJSON(const Report& r);
// Returns the report as a table with a heading line and a memory line.
std::string ToTable(const Report& r);

}  // namespace zolt::loadgen
