#include "server_harness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace itest {

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putF64(Bytes& b, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::unique_ptr<testsupport::Process> SpawnDatabase(const std::vector<std::string>& args,
                                                    const std::string& cwd, const std::string& out,
                                                    const std::string& err) {
  testsupport::ProcessOptions opt;
  opt.env = {"TZ=UTC"};
  opt.argv0 = "database";
  opt.cwd = cwd;
  opt.out = out;
  opt.err = err;
  return std::make_unique<testsupport::Process>(testsupport::ProgramPath("database"), args, opt);
}

Finished RunDatabase(const std::vector<std::string>& args, const std::string& cwd, int timeoutSec) {
  const testsupport::ProgramRun run =
      testsupport::RunProgram(testsupport::ProgramPath("database"), args,
                              {.env = {"TZ=UTC"},
                               .argv0 = "database",
                               .cwd = cwd,
                               .limit = std::chrono::seconds(timeoutSec)});
  return Finished{run.status, run.out, run.err};
}

// ---- server ---------------------------------------------------------------------------------

Server::Server(Config cfg)
    : Database({.dir = dir_.Path(),
                .dataDir = DataDir(),
                .redoDir = cfg.redoDir,
                .databaseName = cfg.databaseName,
                .extraIni = std::string("trace = ") + (cfg.trace ? "on" : "off") + "\n" + cfg.extra,
                .iniName = "db.ini",
                .outFile = dir_.File("stdout"),
                .errFile = dir_.File("stderr"),
                .runInDir = true}) {
  ::mkdir(DataDir().c_str(), 0755);
}

Server::~Server() {
  Kill();
}

bool Server::Start() {
  return Database::Start(std::chrono::seconds(20));
}

int Server::Stop(int sig) {
  testsupport::Process* p = Proc();
  if (p == nullptr) return -3;
  return p->Stop(sig, std::chrono::seconds(30)).value_or(-2);
}

// ---- client ---------------------------------------------------------------------------------

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

Client::~Client() {
  Close();
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::Reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  Close();
}

void Client::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool Client::Send(const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Bytes> Client::Recv(size_t n) {
  Bytes b(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd_, b.data() + done, n - done, 0);
    if (r <= 0) return std::nullopt;
    done += static_cast<size_t>(r);
  }
  return b;
}

bool Client::ServerClosed() {
  uint8_t c;
  ssize_t r = ::recv(fd_, &c, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

int Client::ReadStatus() {
  auto k = Recv(1);
  if (!k) return -1;
  if ((*k)[0] == 252) return 0;
  if ((*k)[0] != 253) return -1;
  auto c = Recv(2);
  return c ? U16(*c, 0) : -1;
}

Client::Stream Client::ReadStream(size_t recordSize) {
  Stream s;
  for (;;) {
    auto k = Recv(1);
    if (!k) {
      s.ok = false;
      return s;
    }
    if ((*k)[0] == 254) return s;
    if ((*k)[0] == 253 && s.chunks == 0 && s.records.empty()) {
      auto c = Recv(2);
      if (!c)
        s.ok = false;
      else
        s.error = U16(*c, 0);
      return s;
    }
    if ((*k)[0] != 255) {
      s.ok = false;
      return s;
    }
    auto cnt = Recv(4);
    if (!cnt) {
      s.ok = false;
      return s;
    }
    ++s.chunks;
    const uint32_t n = U32(*cnt, 0);
    for (uint32_t i = 0; i < n; ++i) {
      auto r = Recv(recordSize);
      if (!r) {
        s.ok = false;
        return s;
      }
      s.records.push_back(std::move(*r));
    }
  }
}

// ---- requests ---------------------------------------------------------------------------------

Bytes AddMetric(uint32_t id, uint8_t type, uint8_t digits) {
  Bytes b{6};
  put32(b, id);
  b.push_back(type);
  b.push_back(digits);
  return b;
}

static Bytes idOnly(uint8_t type, uint32_t id) {
  Bytes b{type};
  put32(b, id);
  return b;
}

Bytes GetMetric(uint32_t id) {
  return idOnly(5, id);
}
Bytes DeleteMetric(uint32_t id) {
  return idOnly(12, id);
}
Bytes ListAll(uint8_t type, uint32_t id) {
  return idOnly(type, id);
}

Bytes DeleteMeasures(uint32_t id, uint32_t since) {
  Bytes b = idOnly(1, id);
  put32(b, since);
  return b;
}

Bytes Append(uint32_t id, const std::vector<M>& ms) {
  Bytes b = idOnly(11, id);
  put16(b, static_cast<uint16_t>(ms.size()));
  for (const M& m : ms) {
    put32(b, m.ts);
    putF64(b, m.value);
  }
  return b;
}

Bytes List(uint8_t type, uint32_t id, uint32_t since, uint32_t until) {
  Bytes b = idOnly(type, id);
  put32(b, since);
  put32(b, until);
  return b;
}

static void putDate(Bytes& b, int y, int m, int d) {
  put16(b, static_cast<uint16_t>(y));
  b.push_back(static_cast<uint8_t>(m));
  b.push_back(static_cast<uint8_t>(d));
}

Bytes InstantPeriods(uint32_t id, int sy, int sm, int sd, int uy, int um, int ud, uint8_t groupBy,
                     uint8_t aggs, uint8_t firstHour) {
  Bytes b = idOnly(4, id);
  putDate(b, sy, sm, sd);
  putDate(b, uy, um, ud);
  b.push_back(groupBy);
  b.push_back(aggs);
  b.push_back(firstHour);
  return b;
}

Bytes CumulativePeriods(uint32_t id, int sy, int sm, int sd, int uy, int um, int ud,
                        uint8_t groupBy, uint8_t firstHour) {
  Bytes b = idOnly(44, id);
  putDate(b, sy, sm, sd);
  putDate(b, uy, um, ud);
  b.push_back(groupBy);
  b.push_back(firstHour);
  return b;
}

Bytes CurrentValues(const std::vector<uint32_t>& ids) {
  Bytes b{2};
  put16(b, static_cast<uint16_t>(ids.size()));
  for (uint32_t id : ids) put32(b, id);
  return b;
}

uint16_t U16(const Bytes& b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
uint32_t U32(const Bytes& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
double F64(const Bytes& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + static_cast<size_t>(i)];
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

}  // namespace itest
