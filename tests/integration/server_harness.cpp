/*
 * Starts the `database` program for the suites: in the background, to its end, or as a Server with
 * its own directory and configuration. Both free functions pass a UTC environment and the same
 * argv0 to testsupport. A Server makes its data directory when built, and may then be started and
 * stopped.
 */
#include "server_harness.h"

#include <sys/stat.h>

#include <chrono>

namespace itest {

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

// Kill runs before either base is destroyed. ServerDir is the first base and so goes last, which
// keeps the directory in place until the process is gone.
Server::~Server() {
  Kill();
}

bool Server::Start() {
  return Database::Start(std::chrono::seconds(20));
}

int Server::Stop(int sig) {
  testsupport::Process* p = Proc();
  if (p == nullptr) return -3;
  // An empty result becomes -2, which can't be confused with an exit status or with the -1 of a
  // signal death.
  return p->Stop(sig, std::chrono::seconds(30)).value_or(-2);
}

}  // namespace itest
