// sync_latency: what one synced append costs on the disk of a directory. Appends --count
// blocks of --size bytes to a fresh file in --dir, syncing after each, first with fsync and
// then with fdatasync; then overwrites the same blocks of the now written file with
// fdatasync after each (a file whose size and blocks are already on disk, as a log written
// into space made ahead would be). Prints mean, p50, p99 and max of each (microseconds). The
// file is removed at the end.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "probe.h"

namespace {

struct Summary {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

enum class Mode { AppendFsync, AppendFdatasync, OverwriteFdatasync };

bool Measure(const std::string& path, int count, size_t size, Mode mode, Summary& out) {
  const bool overwrite = mode == Mode::OverwriteFdatasync;
  const int flags =
      overwrite ? O_WRONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    zolt::log::Line(zolt::log::Level::Error,
                    fmt::format("sync_latency: open {}: {}", path, std::strerror(errno)), stderr);
    return false;
  }
  std::vector<char> block(size, 'x');
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const ssize_t n = overwrite ? ::pwrite(fd, block.data(), block.size(),
                                           static_cast<off_t>(i) * static_cast<off_t>(size))
                                : ::write(fd, block.data(), block.size());
    if (n != static_cast<ssize_t>(block.size()) ||
        (mode == Mode::AppendFsync ? ::fsync(fd) : ::fdatasync(fd)) != 0) {
      zolt::log::Line(zolt::log::Level::Error,
                      fmt::format("sync_latency: write or sync {}: {}", path, std::strerror(errno)),
                      stderr);
      ::close(fd);
      return false;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  out = Summary{sum / static_cast<double>(us.size()), probe::Rank(us, 0.5), probe::Rank(us, 0.99),
                us.back()};
  return true;
}

[[noreturn]] void Usage() {
  fmt::print(stderr,
             "usage: sync_latency --dir DIR [--count N (1000)] [--size BYTES (4096)] [--json]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int count = 1000;
  long size = 4096;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (i + 1 < argc && a == "--dir") {
      dir = argv[++i];
    } else if (i + 1 < argc && a == "--count") {
      count = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--size") {
      size = std::atol(argv[++i]);
    } else {
      Usage();
    }
  }
  if (dir.empty() || count < 1 || count > 1000000 || size < 1 || size > (64 << 20)) Usage();

  const std::string path = fmt::format("{}/sync_latency.{}.tmp", dir, ::getpid());
  Summary fsyncS, fdatasyncS, overwriteS;
  const size_t bytes = static_cast<size_t>(size);
  const bool ok = Measure(path, count, bytes, Mode::AppendFsync, fsyncS) &&
                  Measure(path, count, bytes, Mode::AppendFdatasync, fdatasyncS) &&
                  Measure(path, count, bytes, Mode::OverwriteFdatasync, overwriteS);
  ::unlink(path.c_str());
  if (!ok) return 1;
  if (json) {
    auto one = [](const Summary& x) {
      return fmt::format(R"({{"mean":{:.1f},"p50":{:.1f},"p99":{:.1f},"max":{:.1f}}})", x.mean,
                         x.p50, x.p99, x.max);
    };
    fmt::print(R"({{"count":{},"size":{},"fsync_us":{},"fdatasync_us":{},)"
               R"("overwrite_fdatasync_us":{}}})"
               "\n",
               count, size, one(fsyncS), one(fdatasyncS), one(overwriteS));
  } else {
    fmt::print("{} appends of {} bytes in {}, each synced:\n", count, size, dir);
    for (const auto& [name, s] :
         {std::pair{"append + fsync", fsyncS}, std::pair{"append + fdatasync", fdatasyncS},
          std::pair{"overwrite + fdatasync", overwriteS}})
      fmt::print("  {:<22} mean {:8.1f} us  p50 {:8.1f} us  p99 {:8.1f} us  max {:8.1f} us\n", name,
                 s.mean, s.p50, s.p99, s.max);
  }
  return 0;
}
