// loopback_bandwidth: how fast one TCP connection over 127.0.0.1 carries bytes. A sender
// writes --chunk-sized blocks until --mib MiB have gone or --seconds have passed; the
// receiver reads until the end and prints bytes per second as it saw them.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "probe.h"

namespace {

// Reads errno, so call it straight after the failing call. Exiting ends the whole process from
// whichever thread hits the error, so the other needs no signal to stop.
[[noreturn]] void Die(const char* what) {
  zolt::log::Line(zolt::log::Level::Error,
                  fmt::format("loopback_bandwidth: {}: {}", what, std::strerror(errno)), stderr);
  std::exit(1);
}

[[noreturn]] void Usage() {
  fmt::print(stderr,
             "usage: loopback_bandwidth [--mib N (8192)] [--seconds S (3)] [--chunk KIB (1024)] "
             "[--json]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 8192;
  double seconds = 3;
  long chunkKiB = 1024;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json")
      json = true;
    else if (i + 1 < argc && a == "--mib")
      mib = std::atol(argv[++i]);
    else if (i + 1 < argc && a == "--seconds")
      seconds = std::atof(argv[++i]);
    else if (i + 1 < argc && a == "--chunk")
      chunkKiB = std::atol(argv[++i]);
    else
      Usage();
  }
  // Text that is not a number parses as 0 and is rejected here. The upper bounds keep the shifts
  // below small: at most 2^40 bytes in all and 64 MiB per block.
  if (mib < 1 || mib > (1 << 20) || seconds <= 0 || seconds > 60 || chunkKiB < 1 ||
      chunkKiB > 65536)
    Usage();

  sockaddr_in a;
  // Must be listening before the sender starts, or its connect could be refused; the backlog holds
  // the connection until accept.
  const int lfd = probe::ListenLoopback(a);
  if (lfd < 0) Die("listen");

  const size_t chunk = static_cast<size_t>(chunkKiB) << 10;
  const int64_t limit = static_cast<int64_t>(mib) << 20;
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    std::vector<char> buf(chunk, 'x');
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    int64_t sent = 0;
    // Both limits are tested only between sends, so the last block may overshoot: --mib 1 with
    // --chunk 768 sends 1.5 MiB if each send takes a full block.
    while (sent < limit && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        Die("send");
      }
      // A send may take only part of the block; since every byte is the same, the next one simply
      // starts at the front again.
      sent += n;
    }
    ::close(fd);
  });

  const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (cfd < 0) Die("accept");
  std::vector<char> buf(chunk);
  int64_t got = 0;
  // Started after accept, so connection setup is not timed.
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::recv(cfd, buf.data(), buf.size(), 0);
    // Zero means the sender closed its socket, which is how the receiver learns the transfer is
    // over.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("recv");
    }
    got += n;
  }
  // Taken before the join, so thread teardown does not count.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sender.join();
  ::close(cfd);
  ::close(lfd);
  // Decimal gigabytes: 8589934592 bytes in 2 s gives 4.295.
  const double gbps = s > 0 ? static_cast<double>(got) / s / 1e9 : 0;
  if (json)
    fmt::print(R"({{"bytes":{},"seconds":{:.3f},"gb_per_s":{:.3f},"chunk":{}}})"
               "\n",
               got, s, gbps, chunk);
  else
    fmt::print("one loopback connection: {:.3f} GB/s ({} bytes in {:.3f} s, {} KiB writes)\n", gbps,
               got, s, chunkKiB);
  return 0;
}
