/*
 * Starts child programs with their streams in files, follows them to their end, and finds free
 * loopback ports for them. A Process holds its child's pid until waitpid has reaped it; from then
 * on pid is -1 and status keeps the result. Running does the reaping without blocking, WaitExit
 * polls it, and Stop falls back to Kill when the limit passes. RunProgram puts these together for
 * a program that is run once with given input.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of v, so v must stay alive and unchanged while they are used.
// The closing nullptr ends the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// An exit with 3 gives 3; death by a signal has no exit code and gives -1.
int ExitStatus(int ws) {
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  const char* dir = std::getenv("MARVEK_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

bool ProgramBuilt(const std::string& name) {
  return ::access(ProgramPath(name).c_str(), X_OK) == 0;
}

void UseProgramsBesideThisOne() {
  // A directory set from outside wins over the one worked out here.
  if (std::getenv("MARVEK_BIN_DIR") != nullptr) return;
  char exe[4096] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  // Cuts off the program's own name: /b/tests/unit becomes /b/tests, and the variable
  // /b/tests/../bin.
  dir = dir.substr(0, dir.rfind('/'));
  ::setenv("MARVEK_BIN_DIR", (dir + "/../bin").c_str(), 1);
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The key keeps its "=", so that an extra "TZ=UTC" replaces TZ but leaves TZDIR alone.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.rfind(key, 0) == 0;
    if (!replaced) all.push_back(entry);
  }
  return all;
}

namespace {

// The kernel hands out ports of this range to outgoing connections and to bind(0); a port
// taken from it can be given to some client socket before the server binds it.
std::pair<int, int> EphemeralRange() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A failed scan may already have set low, so both defaults are put back together.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  return {low, high};
}

// Tells only that the port was free at this moment: closing the socket releases it again, and
// another program may take it before the caller does.
bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Ports below the ephemeral range, walked from a start that differs per process, so test
  // processes running side by side rarely try the same one and no client socket holds it.
  constexpr int kFirst = 10000;
  // Shared by all threads of the process, so that concurrent calls try different ports.
  static std::atomic<int> next{static_cast<int>(::getpid()) * 211};
  const auto [low, high] = EphemeralRange();
  // 0 means that too little room, or none, lies below the ephemeral range, and the walk is
  // skipped.
  const int last = low > kFirst + 1000 ? low - 1 : 0;
  for (int tries = 0; last != 0 && tries < 1000; ++tries) {
    // With low at 32768 there are 22768 ports to walk, 10000 to 32767; process 1000 starts at
    // 211000 % 22768 = 6088, so at port 16088.
    const int port = kFirst + next.fetch_add(1) % (last - kFirst + 1);
    if (Bindable(port)) return port;
  }
  // The fallback binds to port 0, which lets the kernel choose, and getsockname then reads the
  // choice back into addr.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  (void)high;
  return ntohs(addr.sin_port);
}

// A completed connect shows that something listens on the port, not which program it is.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// ---- Process -------------------------------------------------------------------------------

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const ProcessOptions& opt) {
  // posix_spawn rather than fork: the test may run threads, and everything the child needs
  // is made here, before it starts.
  posix_spawn_file_actions_t fa;
  // The child carries out these actions in the order they are added, before the program runs.
  posix_spawn_file_actions_init(&fa);
  if (!opt.in.empty())
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, opt.in.c_str(), O_RDONLY, 0);
  if (!opt.out.empty())
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, opt.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opt.err.empty() && opt.err == opt.out) {
    // Sharing one open file gives both streams a common offset, so their output is interleaved.
    // Opening the path twice would let each stream overwrite the other's text.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  } else if (!opt.err.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, opt.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // The files are opened first, so their paths are taken from here, as is the program's.
  const std::string program = opt.cwd.empty() ? path : std::filesystem::absolute(path).string();
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  std::vector<std::string> argvS = {opt.argv0.empty() ? path : opt.argv0};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<std::string> envS = MergedEnv(opt.env);
  // argvS and envS must not change from here until posix_spawn returns, as these arrays point into
  // them.
  auto argv = Pointers(argvS);
  auto envp = Pointers(envS);
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid = -1;
    throw std::runtime_error("cannot start " + path);
  }
}

Process::~Process() {
  Stop();
}

// Also collects the exit status, which waitpid hands out only once. Setting pid to -1 then keeps
// later signals from reaching another process that was given the same number.
bool Process::Running() {
  if (pid < 0) return false;
  int ws = 0;
  if (::waitpid(pid, &ws, WNOHANG) == pid) {
    status = ExitStatus(ws);
    pid = -1;
    return false;
  }
  return true;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // The process is checked before the clock, so even a limit of zero returns the status of one
  // that has already ended.
  while (Running()) {
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds limit) {
  // A process that has ended gets no signal, and its stored status is returned again on repeated
  // calls.
  if (!Running()) return status;
  ::kill(pid, sig);
  if (auto s = WaitExit(limit)) return s;
  Kill();
  // Empty tells the caller that the process outlasted the limit and had to be killed.
  return std::nullopt;
}

void Process::Kill() {
  if (pid < 0) return;
  ::kill(pid, SIGKILL);
  int ws = 0;
  // A signal handled by the test can interrupt the wait; without the retry the child would stay a
  // zombie.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  status = -1;
}

// ---- RunProgram ----------------------------------------------------------------------------

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& opt) {
  // Files rather than pipes carry the streams, so a program with much output cannot block on a
  // full pipe while nobody reads.
  const TempDir dir("marvek_run");
  ProcessOptions po;
  po.env = opt.env;
  po.argv0 = opt.argv0;
  po.cwd = opt.cwd;
  po.in = dir.Write("stdin", opt.stdinText);
  po.out = dir.File("stdout");
  po.err = dir.File("stderr");
  ProgramRun run;
  {
    Process p(path, args, po);
    // A timeout gives -1, the same as death by a signal.
    run.status = p.WaitExit(opt.limit).value_or(-1);
    // Ends a program that outlasted the limit, and does nothing to one already reaped; either way
    // it has stopped writing before the files are read.
    p.Kill();
  }
  run.out = ReadFile(po.out);
  run.err = ReadFile(po.err);
  return run;
}

}  // namespace testsupport
