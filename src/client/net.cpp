#include "client/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolt::client {

namespace {

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

struct HostPort {
  std::string host;
  std::string port;
};

bin::Result<HostPort> SplitHostPort(std::string_view address) {
  if (address.empty()) return bin::Fail("missing address");
  HostPort hp;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return bin::Fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return bin::Fail("missing port in address");
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bin::Fail("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bin::Fail("too many colons in address");
    hp.port = std::string(address.substr(colon + 1));
  }
  if (hp.port.empty()) return bin::Fail("missing port in address");
  return hp;
}

}  // namespace

bin::Result<std::unique_ptr<TCPConn>> TCPConn::Dial(std::string_view address) {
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
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &list); rc != 0)
    return bin::Fail(prefix + "lookup: " + ::gai_strerror(rc));

  std::string lastErr = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      lastErr = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = SockaddrText(ai->ai_addr);
    ::freeaddrinfo(list);
    return std::unique_ptr<TCPConn>(new TCPConn(fd, LocalText(fd), std::move(remote)));
  }
  ::freeaddrinfo(list);
  return bin::Fail(prefix + lastErr);
}

TCPConn::TCPConn(int fd, std::string local, std::string remote)
    : fd(fd), local(std::move(local)), remote(std::move(remote)) {}

TCPConn::~TCPConn() {
  Close();
}

void TCPConn::Close() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string TCPConn::String() const {
  if (fd < 0) return "closed";
  return local + "->" + remote;
}

bin::IoResult TCPConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, std::nullopt};
  if (fd < 0) return {0, bin::Error("read tcp: use of closed network connection")};
  for (;;) {
    ssize_t n = ::recv(fd, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<int64_t>(n), std::nullopt};
    if (n == 0) return {0, bin::ErrEOF};
    if (errno == EINTR) continue;
    return {0, bin::Error("read tcp " + local + "->" + remote + ": " + std::strerror(errno))};
  }
}

bin::IoResult TCPConn::Write(std::span<const uint8_t> p) {
  if (fd < 0) return {0, bin::Error("write tcp: use of closed network connection")};
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const std::string why = n < 0 ? std::strerror(errno) : "short write";
    return {static_cast<int64_t>(done),
            bin::Error("write tcp " + local + "->" + remote + ": " + why)};
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

}  // namespace zolt::client
