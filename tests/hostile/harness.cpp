#include "harness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "proto/proto.h"
#include "support/wire.h"

namespace zolt::hostile {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
double loadF64(const uint8_t* p) {
  return std::bit_cast<double>(uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32);
}

// Reads a record stream (chunks, then the end byte) of records of `size` bytes; nullopt on
// an error reply or a failure.
std::optional<std::vector<Bytes>> readStream(Wire& w, size_t size) {
  std::vector<Bytes> out;
  // A stream cannot hold more records than the server could ever send for one request.
  for (int chunks = 0; chunks < 1 << 20; ++chunks) {
    auto kind = w.Read(1);
    if (!kind) return std::nullopt;
    if ((*kind)[0] == proto::RespEndOfValue) return out;
    if ((*kind)[0] == proto::RespError) {
      (void)w.Read(2);
      return std::nullopt;
    }
    if ((*kind)[0] != proto::RespPartOfValue) return std::nullopt;
    auto count = w.Read(4);
    if (!count) return std::nullopt;
    const uint32_t n = load32(count->data());
    auto body = w.Read(static_cast<size_t>(n) * size);
    if (!body) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i)
      out.emplace_back(body->begin() + i * size, body->begin() + (i + 1) * size);
  }
  return std::nullopt;
}

}  // namespace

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

// ---- Wire ----------------------------------------------------------------------------------

Wire::Wire(int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Wire::~Wire() {
  Close();
}

bool Wire::Send(std::span<const uint8_t> b) {
  size_t done = 0;
  const auto end = Clock::now() + timeout;
  while (fd >= 0 && done < b.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd >= 0;
}

std::optional<Bytes> Wire::Read(size_t n) {
  Bytes out(n);
  size_t done = 0;
  const auto end = Clock::now() + timeout;
  while (fd >= 0 && done < n) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
    const ssize_t r = ::recv(fd, out.data() + done, n - done, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return std::nullopt;
    done += static_cast<size_t>(r);
  }
  if (fd < 0) return std::nullopt;
  return out;
}

void Wire::ShutdownWrite() {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

bool Wire::EndsWithNothing(std::chrono::milliseconds wait) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  uint8_t b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

void Wire::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Wire::Reset() {
  if (fd < 0) return;
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// ---- well-behaved calls --------------------------------------------------------------------

int AddMetric(Wire& w, uint32_t id, uint8_t type, uint8_t digits) {
  if (!w.Send(fuzz::Encode(proto::AddMetricReq{id, type, digits}))) return -1;
  auto kind = w.Read(1);
  if (!kind) return -1;
  if ((*kind)[0] == proto::RespSuccess) return 0;
  if ((*kind)[0] != proto::RespError) return -1;
  auto code = w.Read(2);
  if (!code) return -1;
  return (*code)[0] | (*code)[1] << 8;
}

AppendResult Append(Wire& w, uint32_t id, const std::vector<Measure>& measures) {
  proto::AppendMeasuresReq req{id, {}};
  for (const Measure& m : measures) req.Measures.push_back({m.Timestamp, m.Value});
  if (!w.Send(fuzz::Encode(req))) return {-1, 0};
  auto kind = w.Read(1);
  if (!kind) return {-1, 0};
  if ((*kind)[0] == proto::RespError) {
    auto code = w.Read(2);
    if (!code) return {-1, 0};
    return {0, 256 + ((*code)[0] | (*code)[1] << 8)};
  }
  if ((*kind)[0] != proto::RespValue) return {-1, 0};
  auto value = w.Read(3);
  if (!value) return {-1, 0};
  return {(*value)[0] | (*value)[1] << 8, (*value)[2]};
}

std::optional<std::vector<Measure>> ListAllInstant(Wire& w, uint32_t id) {
  if (!w.Send(fuzz::Encode(proto::ListAllInstantMetricMeasuresReq{id}))) return std::nullopt;
  auto recs = readStream(w, 12);
  if (!recs) return std::nullopt;
  std::vector<Measure> out;
  for (const Bytes& r : *recs) out.push_back({load32(r.data()), loadF64(r.data() + 4)});
  return out;
}

std::optional<std::vector<CurrentValue>> ListCurrentValues(Wire& w,
                                                           const std::vector<uint32_t>& ids) {
  if (!w.Send(fuzz::Encode(proto::ListCurrentValuesReq{ids}))) return std::nullopt;
  auto recs = readStream(w, 16);
  if (!recs) return std::nullopt;
  std::vector<CurrentValue> out;
  for (const Bytes& r : *recs)
    out.push_back({load32(r.data()), load32(r.data() + 4), loadF64(r.data() + 8)});
  return out;
}

}  // namespace zolt::hostile
