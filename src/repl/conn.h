#pragma once
// One replication connection's socket: frames sent whole and read whole, each read bounded by
// the frame's checked length, every wait cut short by the connection's stop (checked at
// least every stopCheck). A connection belongs to one sending task and one reading task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "repl/wire.h"

namespace zolt::repl {

inline constexpr std::chrono::milliseconds stopCheck{200};

struct Frame {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

class Conn {
 public:
  // Takes the connected socket fd. `stopped` (may be empty) is asked while waiting.
  Conn(int fd, std::function<bool()> stopped);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one frame; fails when the peer is gone or the connection stops.
  bin::Result<void> Send(uint8_t type, std::span<const uint8_t> payload);
  // Sends bytes already framed.
  bin::Result<void> SendRaw(std::span<const uint8_t> bytes);
  // Reads the next frame into f (its payload buffer reused), waiting at most `limit` in all
  // (forever when zero); fails on the end of the stream, a damaged frame, the limit or the
  // stop.
  bin::Result<void> Read(Frame& f, std::chrono::milliseconds limit = {});
  // Ends both directions: the other task's waits on this connection fail.
  void Shutdown();

 private:
  bin::Result<void> readExactly(std::span<uint8_t> p,
                                std::chrono::steady_clock::time_point deadline);
  const int fd;
  const std::function<bool()> stopped;
};

// Connects to "host:port" (a name or literal), waiting at most `limit`.
bin::Result<std::unique_ptr<Conn>> Dial(const std::string& address, std::chrono::milliseconds limit,
                                        std::function<bool()> stopped);

// A listening socket on every address (IPv6 with IPv4 mapped, or IPv4), or on `address`.
class Listener {
 public:
  static bin::Result<std::unique_ptr<Listener>> Listen(int port, const std::string& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Waits at most stopCheck for a connection; an fd, -1 when none came.
  bin::Result<int> Accept();
  // The port bound (useful with port 0).
  int Port() const { return port; }

 private:
  Listener(int fd, int port) : fd(fd), port(port) {}
  const int fd;
  const int port;
};

// Splits "host:port" ("[v6]:port" too); fails unless the port is 1..65535 and the host not
// empty.
bin::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

}  // namespace zolt::repl
