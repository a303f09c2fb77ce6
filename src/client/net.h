#pragma once
// A TCP connection to a server as a byte source and sink, as the client library uses it.
// Reads and writes loop over interrupted calls and short writes; a closed peer reads as
// end-of-stream; writing to a closed peer is an error, never a signal. Owned by one task.

#include <memory>
#include <string>
#include <string_view>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace zolt::client {

class TCPConn final : public bin::Reader, public bin::Writer {
 public:
  // Dials address ("host:port", "[v6]:port", or ":port" for this machine) and returns the
  // open connection, or the dial error ("dial tcp :1: connect: Connection refused").
  static bin::Result<std::unique_ptr<TCPConn>> Dial(std::string_view address);

  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Reads what has arrived, up to p.size() bytes, waiting for at least one; a closed peer
  // gives bin::ErrEOF.
  bin::IoResult Read(std::span<uint8_t> p) override;
  // Writes all of p; a count below p.size() comes with the error.
  bin::IoResult Write(std::span<const uint8_t> p) override;

  // Closes the socket; later reads and writes fail. Closing twice is harmless.
  void Close();
  // Returns "local->remote" (numeric addresses), or "closed".
  std::string String() const;

 private:
  TCPConn(int fd, std::string local, std::string remote);

  int fd;
  const std::string local;
  const std::string remote;
};

}  // namespace zolt::client
