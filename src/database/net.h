#pragma once
// TCP endpoints of the server: the listener on one or every local address and the accepted
// connection as a byte source and sink. A connection belongs to its connection task; the
// listener to the accept loop.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::database {

// How long a send to a client may make no progress before it fails: a client that stops
// reading is let go after this.
inline constexpr std::chrono::seconds SendTimeout{60};

// An accepted connection. Read returns end-of-stream when the peer has closed; Write writes
// everything or fails, and never raises SIGPIPE on a closed peer. Read and Write block, also
// on a socket made non-blocking for the event front, where Write gives up after a minute
// without progress; TryRead and TrySend never block. One task uses a connection at a time.
class TCPConn final : public bin::Reader, public bin::Writer {
 public:
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  bin::IoResult Read(std::span<uint8_t> p) override;
  bin::IoResult Write(std::span<const uint8_t> p) override;
  // Makes the socket non-blocking; false when the system refuses.
  bool SetNonBlocking();
  // Reads what the socket holds, at most p.size() bytes: n = 0 with no error when it holds
  // nothing yet; end-of-stream when the peer has closed.
  bin::IoResult TryRead(std::span<uint8_t> p);
  // Sends what the socket takes now of p; n may be short (0 when its buffer is full).
  bin::IoResult TrySend(std::span<const uint8_t> p);
  // The error of a send that made no progress for SendTimeout, as Write returns it.
  bin::Error SendTimedOut();
  // The socket, for the event front's registration; -1 once closed.
  int Fd() const { return fd_; }
  // Closes the socket; later reads and writes fail.
  void Close();
  // The peer's address, "host:port" ("[v6]:port" for IPv6).
  const std::string& Remote() const { return remote_; }
  // Returns whether a read or a write failed because the client reset the connection or
  // had closed it: a client that went away, not a fault of the server.
  bool PeerGone() const { return peerGone_; }

 private:
  bin::Error opError(const char* op, const char* call, int err);

  int fd_;
  bool peerGone_ = false;
  const std::string local_;
  const std::string remote_;
};

// An address to listen on: an IPv4 or IPv6 literal, or none (every address).
struct Address {
  int family = 0;  // AF_INET, AF_INET6, or 0 for every address
  in_addr v4{};
  in6_addr v6{};
};
// Reads "" (every address), an IPv4 literal ("127.0.0.1") or an IPv6 literal ("::1", also
// in brackets); fails with "address <text>: not an IPv4 or IPv6 literal".
bin::Result<Address> ParseAddress(std::string_view text);

// Listens on port at one address, or at every address: IPv6 any with IPv4 mapped, or IPv4
// any where IPv6 is missing.
class TCPListener {
 public:
  // Fails with "listen tcp <address>:%d: <call>: <reason>".
  static bin::Result<std::unique_ptr<TCPListener>> Listen(int64_t port,
                                                          std::string_view address = {});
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
