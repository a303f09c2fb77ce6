/*
 * Wraps IPv4 and IPv6 stream sockets: the listener parses an address, binds, listens, and turns
 * each accepted descriptor into a connection that owns it. The blocking read is a loop of one
 * receive and a poll, and the blocking write loops over send and a poll, so both work whether or
 * not the socket was made non-blocking. Socket failures of a connection go through one error
 * builder, which also marks a peer that has gone. The address texts are taken at construction and
 * stay usable in errors after the close.
 */
#include "database/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolt::database {

namespace {

std::string reason(int err) {
  std::string s = std::strerror(err);
  // Lowers only the first letter, so that the text reads on after a colon: "Broken pipe" becomes
  // "broken pipe".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 client of a socket that serves both families shows up as a mapped IPv6 address; its
    // last four bytes, from index 12, are the IPv4 address, printed without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, host, sizeof(host));
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  return "?";
}

std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return addrText(ss);
}

std::string remoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return addrText(ss);
}

}  // namespace

// Takes ownership of fd. Both addresses are read now because the system no longer gives them once
// the socket is closed.
TCPConn::TCPConn(int fd) : fd_(fd), local_(localAddr(fd)), remote_(remoteAddr(fd)) {}

TCPConn::~TCPConn() {
  Close();
}

void TCPConn::Close() {
  // May be called repeatedly: -1 marks the socket as closed, so the destructor does not close a
  // descriptor number the system has since given to something else.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bin::Error TCPConn::opError(const char* op, const char* call, int err) {
  // Only these two codes set the mark, and nothing clears it; an orderly end-of-stream and a send
  // timeout leave it alone.
  if (err == ECONNRESET || err == EPIPE) peerGone_ = true;
  return bin::Error(fmt::format("{} tcp {}->{}: {}: {}", op, local_, remote_, call, reason(err)));
}

bin::IoResult TCPConn::Read(std::span<uint8_t> p) {
  // Has to come before the loop: a receive into an empty buffer returns 0, which TryRead would
  // take for end-of-stream.
  if (p.empty()) return {0, std::nullopt};
  for (;;) {
    bin::IoResult r = TryRead(p);
    if (r.n > 0 || r.err) return r;
    // A non-blocking socket that holds nothing yet: wait as a blocking read would.
    pollfd w{fd_, POLLIN, 0};
    // The wait has no limit, so a silent client is waited for without end; a signal only sends the
    // loop round again.
    if (::poll(&w, 1, -1) < 0 && errno != EINTR) return {0, opError("read", "read", errno)};
  }
}

bin::IoResult TCPConn::Write(std::span<const uint8_t> p) {
  if (fd_ < 0) return {0, opError("write", "write", EBADF)};
  size_t done = 0;
  while (done < p.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE. The call may take only a part: if it takes 400
    // of 1000 bytes, the next one starts at p + 400.
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking socket: wait as long as a blocking send would.
        pollfd w{fd_, POLLOUT, 0};
        // The limit of 60000 ms holds for one wait, not for the whole write, so a client that
        // keeps draining a little keeps the write alive.
        const int ready =
            ::poll(&w, 1, static_cast<int>(std::chrono::milliseconds(SendTimeout).count()));
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        // A poll that times out does not set errno, so it gets the code that a timed-out blocking
        // send reports.
        if (ready == 0) errno = EAGAIN;
      }
      // The count tells the caller how much had already gone out before the failure.
      return {static_cast<int64_t>(done), opError("write", "write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

bin::Error TCPConn::SendTimedOut() {
  return opError("write", "write", EAGAIN);
}

bool TCPConn::SetNonBlocking() {
  // Reads the flags first so that the others are kept; on a closed connection this fails and the
  // result is false.
  const int flags = ::fcntl(fd_, F_GETFL);
  return flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
}

// On a socket left blocking, recv waits here, and Read then never reaches its poll. p must not be
// empty, since a return of 0 is taken for end-of-stream.
bin::IoResult TCPConn::TryRead(std::span<uint8_t> p) {
  if (fd_ < 0) return {0, opError("read", "read", EBADF)};
  for (;;) {
    ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
    if (n > 0) return {n, std::nullopt};
    if (n == 0) return {0, bin::ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, std::nullopt};
    return {0, opError("read", "read", errno)};
  }
}

// Does not loop over the rest: the caller keeps the bytes beyond n and sends them once the socket
// takes more.
bin::IoResult TCPConn::TrySend(std::span<const uint8_t> p) {
  if (fd_ < 0) return {0, opError("write", "write", EBADF)};
  for (;;) {
    ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    if (n >= 0) return {n, std::nullopt};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, std::nullopt};
    return {0, opError("write", "write", errno)};
  }
}

bin::Result<Address> ParseAddress(std::string_view text) {
  Address a;
  if (text.empty()) return a;
  // The copy gives inet_pton its terminated string. Brackets are removed before either family is
  // tried, so a bracketed IPv4 literal is accepted too.
  std::string literal(text);
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  if (::inet_pton(AF_INET, literal.c_str(), &a.v4) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, literal.c_str(), &a.v6) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return bin::Fail(fmt::format("address {}: not an IPv4 or IPv6 literal", text));
}

bin::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(int64_t port,
                                                              std::string_view address) {
  const std::string where = fmt::format("listen tcp {}:{}", address, port);
  // Port 0 passes: the system then picks a free port, and localAddr at the end reads back which
  // one.
  if (port < 0 || port > 65535)
    return bin::Fail(fmt::format("{}: address {}: invalid port", where, port));
  auto addr = ParseAddress(address);
  if (!addr) return bin::Fail(fmt::format("{}: {}", where, addr.error().Text()));
  const int one = 1;
  const int zero = 0;

  int fd = -1;
  // IPv6 is tried first unless an IPv4 address was given. If fd is still -1 after this block, the
  // IPv4 block below takes over.
  if (addr->family != AF_INET) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // Every address: IPv6 any takes IPv4 too; a given IPv6 address only itself.
      const int* v6only = addr->family == AF_INET6 ? &one : &zero;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only, sizeof(int));
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = addr->family == AF_INET6 ? addr->v6 : in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // Saved at once, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        // With no address given, only the two codes that mean IPv6 is unusable here lead on to
        // IPv4. A port in use is final, or the server would quietly listen on IPv4 alone.
        if (addr->family == AF_INET6 || (err != EAFNOSUPPORT && err != EADDRNOTAVAIL))
          return bin::Fail(fmt::format("{}: bind: {}", where, reason(err)));
        fd = -1;
      }
    } else if (errno != EAFNOSUPPORT || addr->family == AF_INET6) {
      return bin::Fail(fmt::format("{}: socket: {}", where, reason(errno)));
    }
  }

  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return bin::Fail(fmt::format("{}: socket: {}", where, reason(errno)));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (addr->family == AF_INET)
      a.sin_addr = addr->v4;
    else
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      const int err = errno;
      ::close(fd);
      return bin::Fail(fmt::format("{}: bind: {}", where, reason(err)));
    }
  }

  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return bin::Fail(fmt::format("{}: listen: {}", where, reason(err)));
  }
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<TCPListener>(new TCPListener(fd, localAddr(fd)));
}

TCPListener::~TCPListener() {
  ::close(fd_);
}

bin::Result<std::unique_ptr<TCPConn>> TCPListener::Accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that dropped its connection before it was taken, says nothing about
      // the listener, so the wait goes on; other failures, such as too many open files, go to the
      // caller.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return bin::Fail(fmt::format("accept tcp {}: accept4: {}", addr_, reason(errno)));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A client that stops reading must not hold a list's read lock (and every delete of
    // that metric) for ever: a send that makes no progress for a minute fails.
    const timeval sendTimeout{static_cast<time_t>(SendTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    return std::make_unique<TCPConn>(fd);
  }
}

}  // namespace zolt::database
