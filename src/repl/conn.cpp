/*
 * Moves frames over non-blocking TCP sockets and creates those sockets by dialling or listening.
 * Conn's waits are polls in slices of about stopCheck, with the stop function asked before each
 * slice, so a silent peer cannot hold a task after a stop. Send builds a frame and passes it to
 * SendRaw; Read calls readExactly for the header and again for the payload, under one deadline.
 * Dial returns a finished Conn, while Accept returns a bare descriptor that its caller must wrap
 * or close.
 */
#include "repl/conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zolt::repl {

namespace {

std::string sysError(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

Conn::Conn(int fd, std::function<bool()> stopped) : fd(fd), stopped(std::move(stopped)) {
  // Small frames leave at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  ::close(fd);
}

// Wakes the other task but keeps the descriptor open. Closing it here would let the system reuse
// its number while that task still polls it; only the destructor closes it.
void Conn::Shutdown() {
  ::shutdown(fd, SHUT_RDWR);
}

// There is no time limit: a peer that stops reading holds the call until the stop. After a failure
// part of the bytes may already be sent, so the stream can no longer be continued.
bin::Result<void> Conn::SendRaw(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (stopped && stopped()) return bin::Fail("replication connection stopped");
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(stopCheck.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return bin::Fail(sysError("poll"));
    if (r == 0) continue;
    // The kernel may take only part: if 4096 of 10000 bytes go, the next round sends the remaining
    // 5904. MSG_NOSIGNAL turns a vanished peer into an error instead of a signal that ends the
    // process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return bin::Fail(sysError("send"));
    sent += static_cast<size_t>(n);
  }
  return {};
}

bin::Result<void> Conn::Send(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  frame.reserve(frameHeaderSize + payload.size());
  AppendFrame(frame, type, payload);
  return SendRaw(frame);
}

// A deadline equal to the clock's zero point means no limit. An empty span succeeds at once, which
// is the case for a frame without payload.
bin::Result<void> Conn::readExactly(std::span<uint8_t> p,
                                    std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < p.size()) {
    if (stopped && stopped()) return bin::Fail("replication connection stopped");
    auto wait = stopCheck;
    if (deadline != std::chrono::steady_clock::time_point{}) {
      // With 450 ms left the slice is stopCheck's 200 ms, with 30 ms left it is 30. Less than a
      // whole millisecond rounds down to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return bin::Fail("replication peer did not answer in time");
      wait = std::min(wait, left);
    }
    pollfd pf{fd, POLLIN, 0};
    // The extra millisecond makes up for the fraction cut off above, so poll does not wake just
    // short of the deadline.
    const int r = ::poll(&pf, 1, static_cast<int>(wait.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return bin::Fail(sysError("poll"));
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, p.data() + got, p.size() - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return bin::Fail(sysError("recv"));
    // At least one byte was asked for, so 0 can only mean the end of the stream, even in the
    // middle of a frame.
    if (n == 0) return bin::Fail(bin::Error("replication peer closed the connection"));
    got += static_cast<size_t>(n);
  }
  return {};
}

bin::Result<void> Conn::Read(Frame& f, std::chrono::milliseconds limit) {
  // Fixed once for header and payload together, so a slow header leaves less time for the payload.
  const auto deadline = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                          : std::chrono::steady_clock::time_point{};
  std::array<uint8_t, frameHeaderSize> head;
  if (auto r = readExactly(head, deadline); !r) return r;
  auto h = ParseFrameHeader(head);
  if (!h) return bin::Fail(h.error());
  f.Type = h->Type;
  // The header has to be parsed before this, because the length it gives sizes the buffer. f is
  // already overwritten when a later step fails, so its contents count only on success.
  f.Payload.resize(h->Length);
  if (auto r = readExactly(f.Payload, deadline); !r) return r;
  return CheckFramePayload(*h, f.Payload);
}

bin::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9000"
  // gives host "::1" and port 9000.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return bin::Fail(fmt::format("address {} is not host:port", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 0;
  const char* b = address.data() + colon + 1;
  const char* e = address.data() + address.size();
  auto [ptr, ec] = std::from_chars(b, e, port);
  // ptr must reach the end, or "80x" would pass as 80. The host is tested again because "[]:80"
  // becomes empty once its brackets are removed.
  if (ec != std::errc() || ptr != e || port < 1 || port > 65535 || host.empty())
    return bin::Fail(fmt::format("address {} is not host:port", address));
  return std::pair{host, port};
}

bin::Result<std::unique_ptr<Conn>> Dial(const std::string& address, std::chrono::milliseconds limit,
                                        std::function<bool()> stopped) {
  auto hp = SplitHostPort(address);
  if (!hp) return bin::Fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp->second);
  if (const int g = ::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &res); g != 0)
    return bin::Fail(fmt::format("resolve {}: {}", address, ::gai_strerror(g)));
  std::string last = "no address";
  // The resolver may return several addresses, IPv6 and IPv4 alike; the first that connects wins,
  // and last keeps the reason for the final message.
  for (addrinfo* a = res; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // EINPROGRESS is the normal answer of a non-blocking connect. The error text is taken before
    // close, which may change errno.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) < 0 && errno != EINPROGRESS) {
      last = sysError("connect");
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes writable when the connect failed, so only SO_ERROR tells whether it
    // succeeded.
    if (r == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (r != 1 || err != 0) {
      last = r == 1 ? fmt::format("connect: {}", std::strerror(err)) : "connect: timed out";
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return std::make_unique<Conn>(fd, std::move(stopped));
  }
  ::freeaddrinfo(res);
  return bin::Fail(fmt::format("connect to {}: {}", address, last));
}

bin::Result<std::unique_ptr<Listener>> Listener::Listen(int port, const std::string& address) {
  // Returns a listening socket that the caller owns; the failure paths close it first. An empty
  // addr keeps the any-address set beforehand, and names are not resolved, only literals.
  const auto bindOn = [port](int family, const std::string& addr) -> bin::Result<int> {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return bin::Fail(sysError("socket"));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      // Turning V6ONLY off lets the one IPv6 socket take IPv4 clients too.
      const int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(port));
      s6->sin6_addr = in6addr_any;
      if (!addr.empty() && ::inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) != 1) {
        ::close(fd);
        return bin::Fail(fmt::format("address {} is not an IPv6 literal", addr));
      }
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(port));
      s4->sin_addr.s_addr = htonl(INADDR_ANY);
      if (!addr.empty() && ::inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) != 1) {
        ::close(fd);
        return bin::Fail(fmt::format("address {} is not an IPv4 literal", addr));
      }
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 16) < 0) {
      std::string e = sysError("bind");
      ::close(fd);
      return bin::Fail(e);
    }
    return fd;
  };
  bin::Result<int> fd = bin::Fail("no address");
  if (address.empty()) {
    // IPv4 is the fallback for hosts where an IPv6 socket cannot be opened or bound.
    fd = bindOn(AF_INET6, "");
    if (!fd) fd = bindOn(AF_INET, "");
  } else {
    // An IPv4 literal has no colon, so a colon selects IPv6.
    fd = bindOn(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, address);
  }
  if (!fd) return bin::Fail(fd.error());
  // Asks the system for the port, because with port 0 it has picked one itself.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int bound = ss.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<Listener>(new Listener(*fd, bound));
}

Listener::~Listener() {
  ::close(fd);
}

bin::Result<int> Listener::Accept() {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(stopCheck.count()));
  if (r < 0 && errno != EINTR) return bin::Fail(sysError("poll"));
  // A timeout and an interrupted wait both give -1, so the caller can check for its own stop and
  // call again.
  if (r <= 0) return -1;
  // Accepted sockets do not inherit the listener's non-blocking mode on Linux, and Conn relies on
  // it.
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) {
    // The client may be gone between poll and accept; that concerns one connection and not the
    // listener, so it is no error.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return -1;
    return bin::Fail(sysError("accept"));
  }
  return c;
}

}  // namespace zolt::repl
