#pragma once
// What the machine probes share: the percentile rank of sorted samples and a listening
// socket on an ephemeral loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace probe {

// The sample at quantile q (0 < q <= 1) of the ascending, non-empty `sorted` (nearest rank).
inline double Rank(const std::vector<double>& sorted, double q) {
  const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(std::max<size_t>(i, 1), sorted.size()) - 1];
}

// Returns a socket listening on 127.0.0.1 at a port the kernel chose, with its address in
// `addr`; -1 if any step failed (errno tells why).
inline int ListenLoopback(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return fd;
}

}  // namespace probe
