#pragma once
// Test-side helpers that start the real `database` binary on a free loopback port and a
// temporary directory, and speak its protocol byte by byte. The protocol is encoded here by
// hand, independently of the server's own packages, so that both sides are checked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/files.h"
#include "support/process.h"

namespace itest {

using Bytes = std::vector<uint8_t>;

using testsupport::FreePort;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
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

// A blocking client connection. Reads time out after 30 seconds (a test failure rather than
// a hang).
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(const Bytes& b);
  // Reads exactly n bytes; nullopt when the connection ended or failed first.
  std::optional<Bytes> Recv(size_t n);
  // True when the server closed the connection (no byte arrives, end of stream).
  bool ServerClosed();
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();
  // Closes the write side only.
  void ShutdownWrite();

  // The reply to a request that answers success (252) or error (253 code): 0 for success,
  // the error code otherwise, -1 for anything else.
  int ReadStatus();
  // A record stream of fixed-size records, or the error code of an error reply instead.
  struct Stream {
    int error = 0;  // 0: a stream; else the error code of the reply
    std::vector<Bytes> records;
    size_t chunks = 0;
    bool ok = true;  // false when the bytes did not form a stream
  };
  Stream ReadStream(size_t recordSize);

 private:
  int fd_ = -1;
};

// ---- requests ---------------------------------------------------------------------------------

struct M {
  uint32_t ts;
  double value;
};

Bytes AddMetric(uint32_t id, uint8_t type, uint8_t digits);
Bytes GetMetric(uint32_t id);
Bytes DeleteMetric(uint32_t id);
Bytes DeleteMeasures(uint32_t id, uint32_t since);
Bytes Append(uint32_t id, const std::vector<M>& ms);
Bytes ListAll(uint8_t type, uint32_t id);                               // 8 or 88
Bytes List(uint8_t type, uint32_t id, uint32_t since, uint32_t until);  // 3 or 33
Bytes InstantPeriods(uint32_t id, int sy, int sm, int sd, int uy, int um, int ud, uint8_t groupBy,
                     uint8_t aggs, uint8_t firstHour);
Bytes CumulativePeriods(uint32_t id, int sy, int sm, int sd, int uy, int um, int ud,
                        uint8_t groupBy, uint8_t firstHour);
Bytes CurrentValues(const std::vector<uint32_t>& ids);

// ---- record fields
// -------------------------------------------------------------------------------

uint16_t U16(const Bytes& b, size_t off);
uint32_t U32(const Bytes& b, size_t off);
double F64(const Bytes& b, size_t off);

}  // namespace itest
