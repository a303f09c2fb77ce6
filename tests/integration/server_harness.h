#pragma once
// Test-side helpers that start the real `database` binary on a free loopback port and a
// temporary directory. The suites speak to it byte by byte through the shared wire client
// (support/wire_client.h), whose encoding is independent of the server's own packages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wire_client.h"

namespace itest {

using Bytes = std::vector<uint8_t>;

using namespace testsupport::wire;
using testsupport::FreePort;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WireClient;
using testsupport::WriteFile;

// What a finished process left behind.
struct Finished {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Starts `database` in UTC with args in cwd, its output going to the two files.
std::unique_ptr<testsupport::Process> SpawnDatabase(const std::vector<std::string>& args,
                                                    const std::string& cwd, const std::string& out,
                                                    const std::string& err);

// Runs `database` in UTC with args to its end (at most timeoutSec seconds) in `cwd`.
Finished RunDatabase(const std::vector<std::string>& args, const std::string& cwd,
                     int timeoutSec = 20);

// The directory of a Server, made before the program's configuration names it.
struct ServerDir {
  TempDir dir_{"marvek-itest"};
};

// A running server with its own directory and configuration, run in that directory; killed
// when the object goes.
class Server : private ServerDir, public testsupport::Database {
 public:
  struct Config {
    std::string databaseName = "test";
    bool trace = false;
    std::string extra;                   // more INI lines
    std::optional<std::string> redoDir;  // the data directory unless set; "" leaves it out
  };
  Server() : Server(Config{}) {}
  explicit Server(Config cfg);
  ~Server();

  // Starts the binary and waits until it has started; false when it ended first.
  bool Start();
  // Sends sig and waits for the exit; returns the exit code (-1 for a signal death, -2 when
  // it had to be killed, -3 when it was never started).
  int Stop(int sig = 15);

  const TempDir& Dir() const { return dir_; }
  std::string DataDir() const { return dir_.File("data"); }
  std::string Out() const { return Output(); }
  std::string Err() const { return Errors(); }
};

}  // namespace itest
