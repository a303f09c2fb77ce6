#pragma once
// The real `database` program of the build, run by the end-to-end tests: a configuration on
// a free loopback port written into a directory, the program started on it in UTC, and the
// wait for its "database started" line. It belongs to the thread that made it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The stamp that begins every line of the server's log, as a regular expression: the local
// date and time to the millisecond and the level ("2026/12/21 17:57:04.123 INFO ").
inline constexpr const char* kLogStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]+ )";
// The server's log without the stamps: what its lines say, to compare with the texts.
std::string LogText(const std::string& log);

struct DatabaseConfig {
  std::string dir{};      // holds the configuration file, and the output unless named below
  std::string dataDir{};  // `dir` when empty
  std::optional<std::string> redoDir{};  // the data directory unless set; "" leaves it out
  std::string databaseName = "test";
  std::string extraIni{};  // more configuration lines, each ending in "\n"
  std::string iniName = "database.ini";
  std::vector<std::string> env{};        // beside TZ=UTC, replacing inherited entries
  std::string outFile{};                 // dir/database.out when empty
  std::string errFile{};                 // the output file when empty
  bool runInDir = false;                 // runs with `dir` as its working directory
  std::vector<std::string> extraArgs{};  // after "-c <ini>"
  std::string program{};                 // a program of the build; "database" when empty
  int port = 0;                          // a free port when 0
};

// Started by Start (again after it ended, on the same directories with a new port unless the
// configuration names one); stopped with SIGTERM (then SIGKILL) when the object goes.
class Database {
 public:
  explicit Database(DatabaseConfig cfg);

  // Returns whether the build has the program (the tests skip without it).
  static bool Built() { return ProgramBuilt("database"); }

  // Writes the configuration for a free port and starts the program; throws when it cannot
  // be started. Does not wait.
  void Spawn();
  // Waits until the program has logged "database started" and accepts connections; false
  // when it ended first or took longer than `limit`.
  bool WaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Spawn, then WaitStarted.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30));

  int Port() const { return port; }
  // The process ID, -1 before the start and once the process has ended.
  pid_t Pid() const { return process ? process->Pid() : -1; }
  // The process, nullptr before the first start.
  Process* Proc() { return process.get(); }
  bool Running() { return process && process->Running(); }
  // Waits at most `limit` for the program to end by itself; returns its exit status (-1 for
  // a signal), or nullopt while it still runs (or was never started).
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Sends sig and waits for the end (SIGKILL after `limit`); returns the exit status, -1 when
  // it died of a signal or had to be killed, or was never started.
  int Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends SIGKILL and reaps the process.
  void Kill();
  // Returns what the program wrote to its output (and error) file so far, and to its error
  // file when that is another.
  std::string Output() const;
  std::string Errors() const;
  // The configuration; changes to it count from the next Spawn.
  DatabaseConfig& Config() { return cfg; }
  const DatabaseConfig& Config() const { return cfg; }
  std::string IniPath() const { return cfg.dir + "/" + cfg.iniName; }

 private:
  std::string OutFile() const;
  std::string ErrFile() const;

  DatabaseConfig cfg;
  int port = 0;
  std::unique_ptr<Process> process;
};

}  // namespace testsupport
