// wakeup_latency: the cost of handing work to another thread and of one small request over
// loopback, the two steps every server request takes several times. Measures --count round
// trips of (a) two threads waking each other through a mutex and condition variable, and
// (b) one byte sent back and forth over a 127.0.0.1 TCP connection with TCP_NODELAY, and
// prints p50, p99 and max of a round trip (microseconds).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "probe.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
};

// Sorts the caller's vector in place. It must hold at least one sample, since back() on an empty
// vector is undefined; the range check on --count in main ensures that.
Summary Summarize(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return Summary{probe::Rank(us, 0.5), probe::Rank(us, 0.99), us.back()};
}

// Reads errno, so it has to be called before anything else can overwrite the failing call's value.
// std::exit leaves the stack frames as they are, so a still joinable echo thread is not destroyed,
// which would call std::terminate.
[[noreturn]] void Die(const char* what) {
  zolt::log::Line(zolt::log::Level::Error,
                  fmt::format("wakeup_latency: {}: {}", what, std::strerror(errno)), stderr);
  std::exit(1);
}

Summary ThreadPingPong(int count) {
  std::mutex mu;
  std::condition_variable cv;
  // Read and written only with mu held, like done.
  int turn = 0;  // 1: the echo thread's, 0: the main thread's
  bool done = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // The predicate is tested before sleeping, so a turn handed over before this thread first
      // gets here is not lost, and a spurious wakeup goes back to sleep. Waiting releases mu,
      // which is what lets the main thread take its turn.
      cv.wait(lock, [&] { return turn == 1 || done; });
      if (done) return;
      turn = 0;
      cv.notify_all();
    }
  });
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The clock starts before the lock is taken, so a sample covers the locking too. The first one
    // may also include the echo thread's start.
    const auto t0 = Clock::now();
    std::unique_lock<std::mutex> lock(mu);
    turn = 1;
    cv.notify_all();
    // The echo thread can run its half only once this wait gives up mu, although it was notified
    // earlier.
    cv.wait(lock, [&] { return turn == 0; });
    lock.unlock();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  {
    // Set under mu so that the change cannot fall between the echo thread's test of its predicate
    // and its going to sleep, where the notification would be missed.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  echo.join();
  return Summarize(us);
}

Summary SocketPingPong(int count) {
  sockaddr_in a;
  const int lfd = probe::ListenLoopback(a);
  if (lfd < 0) Die("listen");
  std::thread echo([&] {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Die("accept");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b = 0;
    // Ends when recv returns 0, after the main thread has closed its end.
    while (::recv(fd, &b, 1, 0) == 1)
      if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  char b = 'x';
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &b, 1, 0) != 1) Die("ping");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  // Joined only after the close above: with the connection still open the echo thread would stay
  // blocked in recv.
  echo.join();
  ::close(lfd);
  return Summarize(us);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (i + 1 < argc && a == "--count") {
      // atoi gives 0 for text that is not a number, which the range check below rejects. A --count
      // with no value after it falls through to the usage message.
      count = std::atoi(argv[++i]);
    } else {
      fmt::print(stderr, "usage: wakeup_latency [--count N (10000)] [--json]\n");
      return 2;
    }
  }
  if (count < 1 || count > 10000000) {
    zolt::log::Line(zolt::log::Level::Error, "wakeup_latency: --count must lie in [1, 10000000]",
                    stderr);
    return 2;
  }
  // One after the other, so the two measurements do not compete for the processor.
  const Summary threads = ThreadPingPong(count);
  const Summary socket = SocketPingPong(count);
  if (json) {
    fmt::print(R"({{"count":{},"thread_round_trip_us":{{"p50":{:.1f},"p99":{:.1f},"max":{:.1f}}},)"
               R"("loopback_round_trip_us":{{"p50":{:.1f},"p99":{:.1f},"max":{:.1f}}}}})"
               "\n",
               count, threads.p50, threads.p99, threads.max, socket.p50, socket.p99, socket.max);
  } else {
    fmt::print("{} round trips:\n", count);
    fmt::print(
        "  two threads, mutex + condition variable  p50 {:7.1f} us  p99 {:7.1f} us  max {:8.1f} "
        "us\n",
        threads.p50, threads.p99, threads.max);
    fmt::print(
        "  one byte over loopback TCP               p50 {:7.1f} us  p99 {:7.1f} us  max {:8.1f} "
        "us\n",
        socket.p50, socket.p99, socket.max);
  }
  return 0;
}
