/*
 * Talks to a server over one loopback TCP socket, trying each transfer without blocking and
 * polling under a single deadline when the socket is not ready. Request helpers send their bytes
 * and hand over to a reply reader, which takes one kind byte and decides from it how much more to
 * read. Reply bytes come through Read, which uses up prefetched bytes before it touches the
 * socket. Replies have to be read in full and in request order, since nothing here finds the next
 * reply again after a cut or broken one.
 */
#include "support/wire_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until `end`; false on the timeout (timedOut set) or an error.
bool await(int fd, short events, Clock::time_point end, bool& timedOut) {
  for (;;) {
    // The time left is worked out afresh on each pass, so a signal that interrupts poll does not
    // lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // Less than a whole millisecond rounds down to 0 and counts as the timeout; a negative number
    // must not reach poll, which would wait without limit.
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Errors and hang-ups wake poll too; the send or recv that follows tells them apart.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

WireClient::WireClient(int port, int receiveBuffer) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The size is set before connect because the handshake already announces a window based on it.
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
    return;
  }
  // Small requests leave at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

WireClient::WireClient(WireClient&& o) noexcept
    : fd(o.fd),
      timedOut(o.timedOut),
      prefetched(std::move(o.prefetched)),
      prefetchedAt(o.prefetchedAt) {
  // The source gives up the descriptor, so only the new object closes it.
  o.fd = -1;
}

WireClient::~WireClient() {
  Close();
}

// Both directions try the socket first and wait only when it has nothing to give or take.
bool WireClient::Send(std::span<const uint8_t> b) {
  size_t done = 0;
  const auto end = Clock::now() + kTimeout;
  // TimedOut() speaks of reads, so a send keeps its timeout to itself.
  bool late = false;
  while (fd >= 0 && done < b.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of a SIGPIPE,
    // which would end the test program.
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!await(fd, POLLOUT, end, late)) return false;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return fd >= 0;
}

bool WireClient::receive(uint8_t* p, size_t n) {
  timedOut = false;
  const auto end = Clock::now() + kTimeout;
  // With n at 0, as when prefetched bytes cover the whole read, this succeeds without the socket,
  // even after Close.
  while (n > 0) {
    if (fd < 0) return false;
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EAGAIN) {
      if (!await(fd, POLLIN, end, timedOut)) return false;
    } else if (r == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::optional<WireClient::Bytes> WireClient::Read(size_t n) {
  Bytes out(n);
  // With 10 prefetched bytes of which 8 are used, a read of 5 takes 2 from there and 3 from the
  // socket.
  const size_t k = std::min(n, prefetched.size() - prefetchedAt);
  std::copy_n(prefetched.begin() + static_cast<std::ptrdiff_t>(prefetchedAt), k, out.begin());
  prefetchedAt += k;
  if (!receive(out.data() + k, n - k)) return std::nullopt;
  return out;
}

bool WireClient::Prefetch(size_t n) {
  auto b = Read(n);
  if (!b) return false;
  prefetched = std::move(*b);
  prefetchedAt = 0;
  return true;
}

bool WireClient::EndsWithNothing(std::chrono::milliseconds wait) {
  // Prefetched bytes still unread count as something the server sent.
  if (fd < 0 || prefetchedAt < prefetched.size()) return false;
  bool late = false;
  if (!await(fd, POLLIN, Clock::now() + wait, late)) return false;
  uint8_t b;
  // Readiness does not tell data from the end: recv gives 0 for a FIN, a negative result for a
  // reset, and 1 for a byte, which later reads then miss.
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

void WireClient::ShutdownWrite() {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void WireClient::Close() {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second Close, and the one in the destructor, do nothing.
  fd = -1;
}

void WireClient::Reset() {
  if (fd < 0) return;
  // Lingering for 0 seconds makes close drop unsent data and send a reset instead of a FIN.
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// ---- replies --------------------------------------------------------------------------------

int WireClient::ReadStatus() {
  auto kind = Read(1);
  if (!kind) return -1;
  if ((*kind)[0] == wire::kSuccess) return 0;
  if ((*kind)[0] != wire::kError) return -1;
  auto code = Read(2);
  return code ? wire::U16(*code, 0) : -1;
}

int WireClient::Status(std::span<const uint8_t> req) {
  return Send(req) ? ReadStatus() : -1;
}

WireClient::Appended WireClient::ReadAppended() {
  auto kind = Read(1);
  if (!kind) return {};
  if ((*kind)[0] == wire::kError) {
    auto code = Read(2);
    if (!code) return {};
    return {0, 0, wire::U16(*code, 0)};
  }
  if ((*kind)[0] != wire::kValue) return {};
  auto value = Read(3);
  if (!value) return {};
  // The bytes 5, 0, 6 read as 5 measures written and error byte 6.
  return {wire::U16(*value, 0), (*value)[2], 0};
}

WireClient::Appended WireClient::Append(uint32_t id, std::span<const wire::Measure> ms) {
  return Send(wire::AppendMeasures(id, ms)) ? ReadAppended() : Appended{};
}

WireClient::Stream WireClient::ReadStream(size_t recordSize) {
  Stream s;
  for (;;) {
    auto kind = Read(1);
    if (!kind) {
      s.end = End::Cut;
      return s;
    }
    if ((*kind)[0] == wire::kEnd) {
      s.end = End::EndByte;
      return s;
    }
    // An error reply can only take the place of the whole stream; after a chunk the same byte ends
    // it as Broken.
    if ((*kind)[0] == wire::kError && s.chunks == 0) {
      auto code = Read(2);
      if (!code) {
        s.end = End::Cut;
        return s;
      }
      s.end = End::ErrorReply;
      s.error = wire::U16(*code, 0);
      return s;
    }
    if ((*kind)[0] != wire::kChunk) {
      s.end = End::Broken;
      return s;
    }
    auto count = Read(4);
    if (!count) {
      s.end = End::Cut;
      return s;
    }
    // A chunk of 0 records counts too, and so also rules out a later error reply.
    ++s.chunks;
    const uint32_t n = wire::U32(*count, 0);
    for (uint32_t i = 0; i < n; ++i) {
      // Records read before a cut stay in s, so a caller has to look at end before using them.
      auto r = Read(recordSize);
      if (!r) {
        s.end = End::Cut;
        return s;
      }
      s.records.push_back(std::move(*r));
    }
  }
}

WireClient::Stream WireClient::Call(std::span<const uint8_t> req, size_t recordSize) {
  if (Send(req)) return ReadStream(recordSize);
  Stream s;
  // A fresh Stream says Broken, so the failed send has to be marked here.
  s.end = End::Cut;
  return s;
}

namespace {

template <class Of>
auto wholeStream(const WireClient::Stream& s, Of of)
    -> std::optional<decltype(wire::Decode(s.records, of))> {
  // Records of a cut stream are withheld, so a partial list does not pass for a whole answer.
  if (s.end != WireClient::End::EndByte) return std::nullopt;
  return wire::Decode(s.records, of);
}

}  // namespace

std::optional<std::vector<wire::Measure>> WireClient::ListAllInstant(uint32_t id) {
  return wholeStream(Call(wire::ListAllInstant(id), wire::kInstantRecord), wire::InstantOf);
}

std::optional<std::vector<wire::CumulativeMeasure>> WireClient::ListAllCumulative(uint32_t id) {
  return wholeStream(Call(wire::ListAllCumulative(id), wire::kCumulativeRecord),
                     wire::CumulativeOf);
}

std::optional<std::vector<wire::CurrentValue>> WireClient::ListCurrentValues(
    std::span<const uint32_t> ids) {
  return wholeStream(Call(wire::ListCurrentValues(ids), wire::kCurrentValueRecord),
                     wire::CurrentValueOf);
}

std::ostream& operator<<(std::ostream& os, const WireClient::Appended& a) {
  return os << "{Written " << a.Written << ", ErrorByte " << a.ErrorByte << ", ErrorCode "
            << a.ErrorCode << "}";
}

std::ostream& operator<<(std::ostream& os, WireClient::End e) {
  switch (e) {
    case WireClient::End::EndByte:
      return os << "end byte";
    case WireClient::End::ErrorReply:
      return os << "error reply";
    case WireClient::End::Cut:
      return os << "cut";
    case WireClient::End::Broken:
      return os << "broken";
  }
  return os << "?";
}

}  // namespace testsupport
