/*
 * Turns a textual address into a connected TCP socket and moves bytes over it, reporting failures
 * as text. Dial splits and checks the address, looks it up, tries the results in turn and hands
 * the first connected descriptor to a TCPConn, which owns it from then on. The socket is in
 * blocking mode by then, so Read and Write simply wait in the kernel, with the reply timeout set
 * as a socket option. A descriptor of -1 marks a closed connection.
 */
#include "client/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zolt::client {

namespace {

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // Ports are stored in network byte order: without the conversion 7003 would show as 23323 on a
    // little-endian machine.
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    // The brackets keep the port's colon apart from those of the IPv6 address.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failure here costs only the readable name, so it does not fail the dial.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// The host has its brackets removed and may be empty. The port stays text, as getaddrinfo takes
// it, but has been checked as a number.
struct HostPort {
  std::string host;
  std::string port;
};

bin::Result<HostPort> SplitHostPort(std::string_view address) {
  if (address.empty()) return bin::Fail("missing address");
  HostPort hp;
  if (address.front() == '[') {
    // In "[::1]:7003" the bracket closes at 4, so the host is the three characters from 1 and the
    // port starts at 6.
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return bin::Fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return bin::Fail("missing port in address");
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    // Splits at the last colon, so an unbracketed "::1:7003" leaves "::1" as host and is refused
    // by the colon test below.
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bin::Fail("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bin::Fail("too many colons in address");
    hp.port = std::string(address.substr(colon + 1));
  }
  if (hp.port.empty()) return bin::Fail("missing port in address");
  int port = 0;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  // Requiring the parse to end at the last character refuses "70x", which from_chars alone would
  // accept as 70.
  if (ec != std::errc() || end != hp.port.data() + hp.port.size() || port < 1 || port > 65535)
    return bin::Fail("port " + hp.port + " is not a number from 1 to 65535");
  return hp;
}

// Whole seconds read as such, other values stay exact: 10000 gives "10 s", 1500 gives "1500 ms".
std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Connects fd to the address, waiting at most `limit` (0: for ever); returns 0 or an errno
// value, ETIMEDOUT when the wait ran out.
int ConnectWithin(int fd, const sockaddr* a, socklen_t len, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A blocking connect has no limit of its own. In non-blocking mode it returns EINPROGRESS at
  // once, and poll does the waiting.
  if (limit.count() > 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc;
  do {
    rc = ::connect(fd, a, len);
  } while (rc != 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      err = ETIMEDOUT;
    } else if (n < 0) {
      err = errno;
    } else {
      socklen_t l = sizeof err;
      // The socket also becomes ready when the connect has failed; SO_ERROR tells which, with 0
      // for connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
    }
  }
  // Blocking mode must come back: otherwise recv would return EAGAIN at once when no data is
  // there, and Read would report that as a reply timeout.
  if (limit.count() > 0) ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

// Uses the same parser as Dial, so both accept the same forms.
bin::Result<void> CheckAddress(std::string_view address) {
  if (auto hp = SplitHostPort(address); !hp)
    return bin::Fail(hp.error().Wrap("address " + std::string(address)));
  return {};
}

bin::Result<std::unique_ptr<TCPConn>> TCPConn::Dial(std::string_view address, Timeouts timeouts) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto hp = SplitHostPort(address);
  if (!hp) {
    if (address.empty()) return bin::Fail(hp.error().Wrap("dial tcp"));
    return bin::Fail(hp.error().Wrap("dial tcp: address " + std::string(address)));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // With a null host and no passive flag, getaddrinfo gives the loopback addresses, which is how
  // ":7003" comes to mean this machine.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &list); rc != 0)
    return bin::Fail(prefix + "lookup: " + ::gai_strerror(rc));

  std::string lastErr = "no address";
  // A name may have several addresses, IPv6 and IPv4 alike. The first that connects wins; if none
  // does, only the last failure is reported.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (const int err = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeouts.Connect);
        err != 0) {
      lastErr = err == ETIMEDOUT && timeouts.Connect.count() > 0
                    ? "connect: no answer within " + Seconds(timeouts.Connect)
                    : std::string("connect: ") + std::strerror(err);
      ::close(fd);
      continue;
    }
    // Sends small requests at once instead of holding them back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (timeouts.Reply.count() > 0) {
      // Each receive waits at most this long for the next bytes.
      const auto ms = timeouts.Reply.count();
      // The microseconds hold only the part below a second: 1500 ms becomes 1 s and 500000 us.
      const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Must precede freeaddrinfo, since the address belongs to the list.
    std::string remote = SockaddrText(ai->ai_addr);
    ::freeaddrinfo(list);
    return std::unique_ptr<TCPConn>(new TCPConn(fd, LocalText(fd), std::move(remote), timeouts));
  }
  ::freeaddrinfo(list);
  return bin::Fail(prefix + lastErr);
}

TCPConn::TCPConn(int fd, std::string local, std::string remote, Timeouts timeouts)
    : fd(fd), timeouts(timeouts), local(std::move(local)), remote(std::move(remote)) {}

TCPConn::~TCPConn() {
  Close();
}

void TCPConn::Close() {
  if (fd >= 0) {
    ::close(fd);
    // Without this a second Close could close an unrelated descriptor that had since been given
    // the same number.
    fd = -1;
  }
}

std::string TCPConn::String() const {
  if (fd < 0) return "closed";
  return local + "->" + remote;
}

bin::IoResult TCPConn::Read(std::span<uint8_t> p) {
  // recv with no room returns 0, which would be mistaken below for the peer's end of stream.
  if (p.empty()) return {0, std::nullopt};
  if (fd < 0) return {0, bin::Error("read tcp: use of closed network connection")};
  for (;;) {
    ssize_t n = ::recv(fd, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<int64_t>(n), std::nullopt};
    if (n == 0) return {0, bin::ErrEOF};
    if (errno == EINTR) continue;
    // On a blocking socket this is how an expired SO_RCVTIMEO shows itself.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return {0, bin::Error("read tcp " + local + "->" + remote + ": no reply within " +
                            Seconds(timeouts.Reply))};
    return {0, bin::Error("read tcp " + local + "->" + remote + ": " + std::strerror(errno))};
  }
}

bin::IoResult TCPConn::Write(std::span<const uint8_t> p) {
  if (fd < 0) return {0, bin::Error("write tcp: use of closed network connection")};
  size_t done = 0;
  while (done < p.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. The kernel may take
    // less than offered: after 4 of 10 bytes the next call sends the remaining 6.
    ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that takes nothing ends the loop as an error rather than repeating without progress.
    const std::string why = n < 0 ? std::strerror(errno) : "short write";
    return {static_cast<int64_t>(done),
            bin::Error("write tcp " + local + "->" + remote + ": " + why)};
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

}  // namespace zolt::client
