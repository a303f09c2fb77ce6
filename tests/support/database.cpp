#include "support/database.h"

#include <regex>

#include <thread>

#include "support/files.h"

namespace testsupport {

std::string LogText(const std::string& log) {
  static const std::regex stamp(std::string("(^|\n)") + kLogStamp);
  return std::regex_replace(log, stamp, "$1");
}

Database::Database(DatabaseConfig c) : cfg(std::move(c)) {}

std::string Database::OutFile() const {
  return cfg.outFile.empty() ? cfg.dir + "/database.out" : cfg.outFile;
}

std::string Database::ErrFile() const {
  return cfg.errFile.empty() ? OutFile() : cfg.errFile;
}

void Database::Spawn() {
  process.reset();
  port = cfg.port != 0 ? cfg.port : FreePort();
  const std::string data = cfg.dataDir.empty() ? cfg.dir : cfg.dataDir;
  const std::string redo = cfg.redoDir.value_or(data);
  WriteFile(IniPath(), "tcpPort = " + std::to_string(port) + "\ndir = " + data + "\n" +
                           (redo.empty() ? "" : "redoDir = " + redo + "\n") +
                           "databaseName = " + cfg.databaseName + "\n" + cfg.extraIni);
  ProcessOptions opt;
  opt.env = cfg.env;
  opt.env.push_back("TZ=UTC");
  opt.argv0 = "database";
  if (cfg.runInDir) opt.cwd = cfg.dir;
  opt.out = OutFile();
  opt.err = ErrFile();
  std::vector<std::string> args{"-c", IniPath()};
  args.insert(args.end(), cfg.extraArgs.begin(), cfg.extraArgs.end());
  process = std::make_unique<Process>(ProgramPath(cfg.program.empty() ? "database" : cfg.program),
                                      args, opt);
}

bool Database::WaitStarted(std::chrono::milliseconds limit) {
  // The port is bound before the worker and the storage writer run; the program is up once
  // it has logged "database started", which follows their start.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!Running()) return false;
    if (ReadFile(OutFile()).find(" database started\n") != std::string::npos && Accepts(port))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Database::Start(std::chrono::milliseconds limit) {
  // Another program may bind the chosen port between its choice and the server's bind; the
  // server then ends at once saying so, and it is started again on another port.
  for (int attempt = 0;; ++attempt) {
    Spawn();
    if (WaitStarted(limit)) return true;
    if (attempt == 4 || Running() || !WaitExit(limit).has_value()) return false;
    if ((Output() + Errors()).find("address already in use") == std::string::npos) return false;
  }
}

std::optional<int> Database::WaitExit(std::chrono::milliseconds limit) {
  if (!process) return std::nullopt;
  return process->WaitExit(limit);
}

int Database::Stop(int sig, std::chrono::milliseconds limit) {
  if (!process) return -1;
  return process->Stop(sig, limit).value_or(-1);
}

void Database::Kill() {
  if (process) process->Kill();
}

std::string Database::Output() const {
  return ReadFile(OutFile());
}

std::string Database::Errors() const {
  return ReadFile(ErrFile());
}

}  // namespace testsupport
