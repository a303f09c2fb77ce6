#include "server_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace itest {

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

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

// Waits for pid for at most timeoutMs; returns the exit code, -1 for a signal, nullopt on
// timeout.
std::optional<int> waitExit(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err) {
  // Everything the child needs is made before the fork: the test may have threads.
  const std::string bin = BinPath("database");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.push_back(*e);
  env.push_back("TZ=UTC");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("database"));
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execve(bin.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

pid_t SpawnDatabase(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& out, const std::string& err) {
  return spawn(args, cwd, out, err);
}

std::optional<int> WaitExit(pid_t pid, int timeoutMs) {
  return waitExit(pid, timeoutMs);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/marvek-itest-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string BinPath(const std::string& program) {
  const char* dir = std::getenv("MARVEK_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + program;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

Finished RunDatabase(const std::vector<std::string>& args, const std::string& cwd, int timeoutSec) {
  const std::string out = cwd + "/.stdout";
  const std::string err = cwd + "/.stderr";
  pid_t pid = spawn(args, cwd, out, err);
  Finished f;
  std::optional<int> code = waitExit(pid, timeoutSec * 1000);
  if (!code) {
    ::kill(pid, SIGKILL);
    code = waitExit(pid, 5000);
  }
  f.exitCode = code.value_or(-1);
  f.out = ReadFile(out);
  f.err = ReadFile(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return f;
}

// ---- server ---------------------------------------------------------------------------------

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  ::mkdir(DataDir().c_str(), 0755);
}

Server::~Server() {
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, 5000);
  }
}

bool Server::Start() {
  exitCode_.reset();  // a stopped server may be started again on its directory
  port_ = FreePort();
  const std::string redo = cfg_.redoDir.value_or(DataDir());
  WriteFile(dir_.File("db.ini"), "tcpPort = " + std::to_string(port_) + "\ndir = " + DataDir() +
                                     (redo.empty() ? "" : "\nredoDir = " + redo) +
                                     "\ndatabaseName = " + cfg_.databaseName + "\ntrace = " +
                                     (cfg_.trace ? "on" : "off") + "\n" + cfg_.extra);
  pid_ = spawn({"-c", dir_.File("db.ini")}, dir_.Path(), dir_.File("stdout"), dir_.File("stderr"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    // The port is bound before the worker and the storage writer run; the server is up once
    // it has logged "database started", which follows their start.
    if (ok && Out().find(" database started\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Server::Running() {
  if (pid_ <= 0 || exitCode_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int Server::Stop(int sig) {
  if (Running()) {
    ::kill(pid_, sig);
    std::optional<int> code = waitExit(pid_, 30000);
    if (!code) {
      ::kill(pid_, SIGKILL);
      waitExit(pid_, 5000);
      code = -2;  // it did not stop by itself
    }
    exitCode_ = *code;
  }
  return exitCode_.value_or(-3);
}

std::string Server::Out() const {
  return ReadFile(dir_.File("stdout"));
}
std::string Server::Err() const {
  return ReadFile(dir_.File("stderr"));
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
