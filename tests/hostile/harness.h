#pragma once
// Runs the real `database` program against a fresh directory on a free loopback port, for
// the tests that talk to it over raw sockets (support/wire_client.h): well-behaved calls that
// check every reply, and the hostile moves (cut requests, resets, idle connections).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/files.h"
#include "support/wire_client.h"

namespace zolt::hostile {

using Bytes = std::vector<uint8_t>;

using testsupport::TempDir;

// Raises the soft limit of open files of this process (and so of the servers it starts) to
// at least `want`, as far as the hard limit allows; returns the limit now in force.
uint64_t RaiseOpenFilesLimit(uint64_t want);

// The `database` program of the build, started on a free port with its data in `dataDir`
// (`dir` when empty); its configuration and its standard output and error (dir/database.out)
// stay in `dir`. Its allocator is set to give freed memory back, so that the resident size
// shows what it holds. Stopped with SIGTERM (then SIGKILL) when the object goes.
class Server : public testsupport::Database {
 public:
  explicit Server(const std::string& dir, const std::string& dataDir = "",
                  const std::string& databaseName = "hostile");

  // Waits until the server has started and accepts connections; false when it ended or took
  // too long.
  bool WaitListening(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitStarted(limit);
  }
  // Returns the resident set size in KiB, 0 once the process is gone.
  int64_t RssKiB() const;
};

// The connections of the tests: the shared wire client, with the encoding of its requests
// and the records of its replies.
using testsupport::WireClient;
using testsupport::wire::CurrentValue;
using testsupport::wire::Measure;
namespace wire = testsupport::wire;

}  // namespace zolt::hostile
