#pragma once
// Runs the real `database` program against a fresh directory on a free loopback port and
// talks to it over raw sockets: well-behaved calls that check every reply, and the hostile
// moves (cut requests, resets, idle connections) the tests are made of. Every read waits at
// most a fixed time, so a server that stops answering fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/files.h"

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

// One TCP connection to 127.0.0.1:port. Reads wait at most `timeout` in all.
class Wire {
 public:
  static constexpr std::chrono::milliseconds timeout{20000};

  // Connects; a failed connect leaves the wire closed (Open() is false).
  explicit Wire(int port);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  Wire(Wire&& o) noexcept : fd(o.fd) { o.fd = -1; }

  bool Open() const { return fd >= 0; }
  // Sends all of b; false when the connection failed.
  bool Send(std::span<const uint8_t> b);
  // Reads exactly n bytes; nullopt on end of stream, error or timeout.
  std::optional<Bytes> Read(size_t n);
  // Ends the sending side (FIN) and keeps reading open.
  void ShutdownWrite();
  // True when the peer closes (or resets) the connection within `wait` without sending a
  // byte first.
  bool EndsWithNothing(std::chrono::milliseconds wait);
  // Closes normally (FIN).
  void Close();
  // Closes with a reset: the unread bytes and the server's later writes meet an error.
  void Reset();

 private:
  int fd = -1;
};

// ---- well-behaved calls ------------------------------------------------------------------
// Each sends one request and reads its whole reply; anything out of the protocol, a closed
// connection or a timeout is a failure (nullopt or a negative code).

struct Measure {
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const Measure&) const = default;
};
struct CurrentValue {
  uint32_t MetricID = 0;
  uint32_t Timestamp = 0;
  double Value = 0;
  bool operator==(const CurrentValue&) const = default;
};
struct AppendResult {
  int Written = 0;
  int ErrorByte = 0;
  bool operator==(const AppendResult&) const = default;
};

// Returns 0 for success, the error code of an error reply, or -1 when the reply is missing
// or out of the protocol.
int AddMetric(Wire& w, uint32_t id, uint8_t type, uint8_t digits);
// Returns the append value reply; ErrorByte is 256 + code for an error reply, Written -1
// when the reply is missing.
AppendResult Append(Wire& w, uint32_t id, const std::vector<Measure>& measures);
// Returns the records of a list-all-instant stream, or nullopt on an error reply or failure.
std::optional<std::vector<Measure>> ListAllInstant(Wire& w, uint32_t id);
std::optional<std::vector<CurrentValue>> ListCurrentValues(Wire& w,
                                                           const std::vector<uint32_t>& ids);

}  // namespace zolt::hostile
