#pragma once
// TCP endpoints of the server: the listener on all local addresses and the accepted
// connection as a byte source and sink. A connection belongs to its connection task; the
// listener to the accept loop.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::database {

// An accepted connection. Read returns end-of-stream when the peer has closed; Write writes
// everything or fails, and never raises SIGPIPE on a closed peer.
class TCPConn final : public bin::Reader, public bin::Writer {
 public:
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  bin::IoResult Read(std::span<uint8_t> p) override;
  bin::IoResult Write(std::span<const uint8_t> p) override;
  // Closes the socket; later reads and writes fail.
  void Close();
  // The peer's address, "host:port" ("[v6]:port" for IPv6).
  const std::string& Remote() const { return remote_; }

 private:
  bin::Error opError(const char* op, const char* call, int err) const;

  int fd_;
  const std::string local_;
  const std::string remote_;
};

// Listens on ":port": IPv6 any with IPv4 mapped, or IPv4 any where IPv6 is missing.
class TCPListener {
 public:
  // Fails with "listen tcp :%d: <call>: <reason>".
  static bin::Result<std::unique_ptr<TCPListener>> Listen(int64_t port);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Blocks for the next connection; the connection has TCP_NODELAY set.
  bin::Result<std::unique_ptr<TCPConn>> Accept();

 private:
  TCPListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  const int fd_;
  const std::string addr_;
};

}  // namespace zolt::database
