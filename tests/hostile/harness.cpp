#include "harness.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace zolt::hostile {

uint64_t RaiseOpenFilesLimit(uint64_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// ---- Server --------------------------------------------------------------------------------

namespace {

testsupport::DatabaseConfig serverConfig(const std::string& dir, const std::string& dataDir,
                                         const std::string& databaseName) {
  testsupport::DatabaseConfig cfg;
  cfg.dir = dir;
  cfg.dataDir = dataDir;
  cfg.databaseName = databaseName;
  // The resident size should show what the program holds, not what the allocator keeps for
  // reuse: glibc otherwise raises its mmap threshold after the first large free and keeps
  // freed request buffers in one arena per connection thread, and the address sanitizer
  // keeps 256 MB of freed memory in quarantine.
  cfg.env = {"MALLOC_ARENA_MAX=2", "MALLOC_MMAP_THRESHOLD_=16384", "MALLOC_TRIM_THRESHOLD_=65536"};
  const char* asan = std::getenv("ASAN_OPTIONS");
  cfg.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                    "quarantine_size_mb=8:thread_local_quarantine_size_kb=64");
  return cfg;
}

}  // namespace

Server::Server(const std::string& dir, const std::string& dataDir, const std::string& databaseName)
    : Database(serverConfig(dir, dataDir, databaseName)) {
  Spawn();
}

int64_t Server::RssKiB() const {
  if (Pid() < 0) return 0;
  std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace zolt::hostile
