#pragma once
// One TCP connection to a server on 127.0.0.1, speaking the wire byte by byte with the
// encoding of support/wire_format.h: raw writes for hostile input, reads of exactly so many
// bytes, and the reply shapes (success, error with its code, value, record streams ended by
// their end byte or cut). Every read and write waits at most `kTimeout` in all, so a server
// that stops answering fails a test instead of hanging it. A connection belongs to one thread
// at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "support/wire_format.h"

namespace testsupport {

class WireClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30000};

  using Bytes = wire::Bytes;

  // Connects; a failed connect leaves the client closed (Open() is false). A receive buffer
  // size above 0 makes the socket's buffer that small, so that a long answer stalls in the
  // server until the test reads it.
  explicit WireClient(int port, int receiveBuffer = 0);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  WireClient(WireClient&& o) noexcept;

  bool Open() const { return fd >= 0; }
  // Sends all of b; false when the connection failed or took too long.
  bool Send(std::span<const uint8_t> b);
  bool Send(std::initializer_list<uint8_t> b) { return Send(std::span(b.begin(), b.size())); }
  // Reads exactly n bytes; nullopt on the end of the stream, an error or the timeout
  // (TimedOut() tells the last apart).
  std::optional<Bytes> Read(size_t n);
  // Takes in n bytes of what the server sends now; the reads after return them first.
  bool Prefetch(size_t n);
  // True when the last failed read ran out of time rather than meeting the end.
  bool TimedOut() const { return timedOut; }
  // True when the server ends (or resets) the connection within `wait` without sending a
  // byte first.
  bool EndsWithNothing(std::chrono::milliseconds wait = kTimeout);
  // Ends the sending side (FIN) and keeps reading open.
  void ShutdownWrite();
  // Closes normally (FIN).
  void Close();
  // Closes with a reset: the unread bytes and the server's later writes meet an error.
  void Reset();

  // ---- replies ------------------------------------------------------------------------------

  // Reads a success-or-error reply: 0 for success, the error code, or -1 when the reply is
  // missing or out of the protocol.
  int ReadStatus();
  // Sends req, then ReadStatus (-1 when the send failed).
  int Status(std::span<const uint8_t> req);

  // An append's value reply, or the error reply that came instead.
  struct Appended {
    int Written = -1;   // the stored count; -1 when the reply is missing or out of the protocol
    int ErrorByte = 0;  // the reply's error byte: the reason of the first measure refused
    int ErrorCode = 0;  // the code of an error reply (Written is then 0)
    bool operator==(const Appended&) const = default;
  };
  Appended ReadAppended();
  // Sends an append of ms to metric id, then ReadAppended.
  Appended Append(uint32_t id, std::span<const wire::Measure> ms);
  Appended Append(uint32_t id, std::initializer_list<wire::Measure> ms) {
    return Append(id, std::span(ms.begin(), ms.size()));
  }

  // How a record stream ended.
  enum class End {
    EndByte,     // whole: the end byte came after the chunks
    ErrorReply,  // an error reply came instead of the stream
    Cut,         // the connection ended (or ran out of time) before the end byte
    Broken,      // a byte out of the protocol came where a chunk or the end was due
  };
  struct Stream {
    End end = End::Broken;
    int error = 0;  // the code of an error reply
    std::vector<Bytes> records;
    size_t chunks = 0;
    // A whole stream or an error reply: the connection is still in step.
    bool ok() const { return end == End::EndByte || end == End::ErrorReply; }
  };
  // Reads a record stream of records of recordSize bytes.
  Stream ReadStream(size_t recordSize);
  // Sends req, then ReadStream (a Cut stream when the send failed).
  Stream Call(std::span<const uint8_t> req, size_t recordSize);

  // The records of a whole stream decoded, nullopt for any other reply.
  std::optional<std::vector<wire::Measure>> ListAllInstant(uint32_t id);
  std::optional<std::vector<wire::CumulativeMeasure>> ListAllCumulative(uint32_t id);
  std::optional<std::vector<wire::CurrentValue>> ListCurrentValues(std::span<const uint32_t> ids);
  std::optional<std::vector<wire::CurrentValue>> ListCurrentValues(
      std::initializer_list<uint32_t> ids) {
    return ListCurrentValues(std::span(ids.begin(), ids.size()));
  }

 private:
  bool receive(uint8_t* p, size_t n);

  int fd = -1;
  bool timedOut = false;
  Bytes prefetched;
  size_t prefetchedAt = 0;
};

// As a failed expectation shows them.
std::ostream& operator<<(std::ostream& os, const WireClient::Appended& a);
std::ostream& operator<<(std::ostream& os, WireClient::End e);

}  // namespace testsupport
