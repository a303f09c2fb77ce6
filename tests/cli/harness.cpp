/*
 * Runs built programs as child processes whose standard streams are files in a temporary
 * directory. A single run writes its input to a file, starts the child through Spawn, waits for
 * its end and then reads the output files back. The database is started the same way but left
 * running: the constructor writes its configuration, then polls until a connection is taken, and
 * Stop ends and reaps it. A pid of -1 means there is no child to signal or wait for.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zolt::cli::testing {

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The key keeps its '=', so an entry for TZ replaces TZ alone and not a longer name such as
    // TZDIR.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || x.rfind(key, 0) == 0;
    if (!replaced) all.push_back(entry);
  }
  return all;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// closing null is the end mark that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts path; its standard input, output and error are the named files.
int Spawn(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& in, const std::string& out,
          const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Sharing one open file gives both streams a single write position; opened twice, each would
  // write from offset zero over the other's text.
  if (err == out)
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::vector<std::string> argvS = {path};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<std::string> envS = MergedEnv(env);
  auto argv = Pointers(argvS);
  auto envp = Pointers(envS);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
  return pid;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick an unused one at bind; getsockname then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  const char* dir = std::getenv("MARVEK_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& stdinText) {
  const TempDir dir;
  const std::string in = dir.Write("stdin", stdinText);
  const std::string out = dir.Path() + "/stdout";
  const std::string err = dir.Path() + "/stderr";
  const int pid = Spawn(path, args, env, in, out, err);
  int ws = 0;
  // A signal can interrupt the wait, so it is repeated; the output files are complete only once
  // the child has ended.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  if (WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "marvek_cli_XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, so path can be taken only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string file = path + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(file) << text;
  return file;
}

Server::Server() {
  port = FreePort();
  const std::string ini =
      dir.Write("database.ini", "tcpPort = " + std::to_string(port) + "\ndir = " + dir.Path() +
                                    "\nredoDir = " + dir.Path() + "\ndatabaseName = cli\n");
  const std::string out = dir.Path() + "/database.out";
  pid = Spawn(ProgramPath("database"), {"-c", ini}, {"TZ=UTC"}, "/dev/null", out, out);
  // 400 tries 50 ms apart allow about 20 seconds for the start; a child that exits earlier ends
  // the wait at once.
  for (int i = 0; i < 400 && !started; ++i) {
    int ws = 0;
    if (::waitpid(pid, &ws, WNOHANG) == pid) {
      // The child is reaped already, so Stop must not signal this number, which the system may
      // give to another process.
      pid = -1;
      return;
    }
    started = Accepts(port);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Server::~Server() {
  Stop();
}

std::string Server::Output() const {
  return ReadFile(dir.Path() + "/database.out");
}

int Server::Stop() {
  // Lets the destructor follow an explicit Stop: the second call returns the stored status.
  if (pid < 0) return status;
  ::kill(pid, SIGTERM);
  // 200 tries 50 ms apart leave about 10 seconds for a normal exit before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    int ws = 0;
    if (::waitpid(pid, &ws, WNOHANG) == pid) {
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      pid = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  pid = -1;
  status = -1;
  return status;
}

}  // namespace zolt::cli::testing
