#pragma once
// A TCP connection to a server as a byte source and sink, as the client library uses it.
// Reads and writes loop over interrupted calls and short writes; a closed peer reads as
// end-of-stream; writing to a closed peer is an error, never a signal. Owned by one task.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::client {

// How long a connection waits: for the server to accept, and for the next bytes of a reply
// (a reply that keeps arriving is never cut, however long it takes). Zero waits for ever.
struct Timeouts {
  std::chrono::milliseconds Connect{10000};
  std::chrono::milliseconds Reply{60000};
};

// Checks an address ("host:port", "[v6]:port" or ":port"; the port a number from 1 to
// 65535) without looking anything up; fails with what is wrong with it ("address 12345:
// missing port").
bin::Result<void> CheckAddress(std::string_view address);

class TCPConn final : public bin::Reader, public bin::Writer {
 public:
  // Dials address ("host:port", "[v6]:port", or ":port" for this machine) and returns the
  // open connection, or the dial error ("dial tcp :1: connect: Connection refused", "dial tcp
  // h:1: connect: no answer within 10 s").
  static bin::Result<std::unique_ptr<TCPConn>> Dial(std::string_view address,
                                                    Timeouts timeouts = {});

  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Reads what has arrived, up to p.size() bytes, waiting for at least one; a closed peer
  // gives bin::ErrEOF, a wait longer than the reply timeout an error ("read tcp ...: no reply
  // within 60 s").
  bin::IoResult Read(std::span<uint8_t> p) override;
  // Writes all of p; a count below p.size() comes with the error.
  bin::IoResult Write(std::span<const uint8_t> p) override;

  // Closes the socket; later reads and writes fail. Closing twice is harmless.
  void Close();
  // Returns "local->remote" (numeric addresses), or "closed".
  std::string String() const;

 private:
  TCPConn(int fd, std::string local, std::string remote, Timeouts timeouts);

  int fd;
  const Timeouts timeouts;
  const std::string local;
  const std::string remote;
};

}  // namespace zolt::client
