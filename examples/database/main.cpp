// The `database` program: reads and checks its INI file, takes the database's lock, builds
// the server, serves TCP clients and stops on the first SIGINT or SIGTERM. With -check it
// checks a database directory instead, prints the report and exits.

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "check/check.h"
#include "database/cmdline.h"
#include "database/config.h"
#include "database/database.h"
#include "database/helpers.h"
#include "database/join.h"
#include "inbox/inbox.h"
#include "log/log.h"
#include "recovery/way_back.h"
#include "version/version.h"

namespace db = zolt::database;

namespace {

// Checks the database in dir (the one found there when name is empty) and returns the exit
// code: 0 for a sound database, 1 otherwise or when the check cannot run.
int runCheck(const std::string& dir, std::string name) {
  if (name.empty()) {
    auto found = zolt::check::FindDatabaseName(dir);
    if (!found) {
      zolt::log::Line(zolt::log::Level::Error, "check: " + found.error().Text(), stderr);
      return 1;
    }
    name = *found;
  }
  auto report = zolt::check::Check(dir, name);
  if (!report) {
    zolt::log::Line(zolt::log::Level::Error, "check: " + report.error().Text(), stderr);
    return 1;
  }
  for (const std::string& line : report->Lines()) zolt::log::Line(zolt::log::Level::Info, line);
  return report->Sound() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked first, before anything can start a thread (the process's own tasks or a
  // runtime's), so that every thread inherits the mask: a stop signal is never taken by a
  // thread with its default action, whenever it comes. One that comes before the sigwait
  // below waits for it, and the server stops as soon as it is up.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Lines reach a pipe or a file as they are printed, in the order they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A client that went away must never kill the server through a write.
  ::signal(SIGPIPE, SIG_IGN);

  const db::CommandLine flags = db::ParseCommandLine(argc, argv);
  if (!flags.CheckDir.empty()) return runCheck(flags.CheckDir, flags.Name);
  // From here on every line of the server's log carries the time and its level.
  zolt::log::SetStamped(true);

  // Every value is checked before any file is opened, any port bound or anything announced.
  auto cfg = db::loadConfig(flags.ConfigPath);
  if (!cfg) zolt::log::Fatal(cfg.error().Text());
  const zolt::log::Logger errors(stderr);
  for (const std::string& w : cfg->Warnings) errors.Print(zolt::log::Level::Warn, "warning: " + w);
  zolt::log::SetTrace(cfg->Trace);

  // Held until the process ends, however it ends; before it nothing of the database is read.
  auto lock = db::LockDatabase(cfg->Dir, cfg->DatabaseName);
  if (!lock) zolt::log::Fatal(lock.error().Text());
  zolt::log::Line(zolt::log::Level::Info, zolt::version::Line("database") + " starting");

  // A way back past damage: a new generation is written from the older one, and the start
  // below goes on from it as from any other.
  if (flags.RecoverFrom >= 0) {
    auto back = zolt::recovery::RecoverFrom(cfg->Dir, cfg->DatabaseName, flags.RecoverFrom);
    if (!back) zolt::log::Fatal(back.error().Text());
    for (const std::string& line : back->Lines) zolt::log::Line(zolt::log::Level::Info, line);
  }

  zolt::inbox::ExitSignal exitCh;
  zolt::inbox::WaitGroup waitGroup;

  auto server = db::New(
      db::Options{.TCPPort = cfg->TcpPort,
                  .Dir = cfg->Dir,
                  .DatabaseName = cfg->DatabaseName,
                  .Logfile = stdout,
                  .ExitCh = &exitCh,
                  .WaitGroup = &waitGroup,
                  .RotateAfterBytes = cfg->RotateAfterBytes,
                  .KeepGenerations = cfg->KeepGenerations,
                  .RequestLog = cfg->RequestLog,
                  .HttpPort = cfg->HttpPort,
                  .HttpWrite = cfg->HttpWrite,
                  .ListenAddress = cfg->ListenAddress,
                  .EventThreads = cfg->EventThreads,
                  .BlockingThreads = cfg->BlockingThreads,
                  .Replication = {
                      .Port = cfg->ReplicationPort,
                      .Follow = cfg->Follow,
                      .Cluster = cfg->Cluster.Name,
                      .Shard = static_cast<uint32_t>(std::max<int64_t>(cfg->Cluster.Shard, 0)),
                      .KeyFile = cfg->ReplicationKeyFile,
                      .SyncAck = cfg->SyncAck,
                      .SyncTimeout = std::chrono::milliseconds(cfg->SyncTimeoutMs),
                  }});
  if (!server) zolt::log::Fatal(fmt::format("database.New: {}\n", server.error().Text()));
  db::Database* d = server->get();

  if (auto l = d->Listen(); !l) zolt::log::Fatal(l.error().Text());
  // With etcd set, the server's shard is checked and its member registered before it serves.
  const zolt::log::Logger out(stdout);
  auto member = db::JoinCluster(*cfg, out);
  if (!member) zolt::log::Fatal(member.error().Text());
  zolt::log::Line(zolt::log::Level::Info, fmt::format("database {} started on port {}.",
                                                      db::Quote(cfg->DatabaseName), cfg->TcpPort));
  zolt::log::Line(zolt::log::Level::Info, cfg->String());

  // The tasks start here, on the main task, so that Stop below always finds them started.
  d->Start();
  std::thread([d] { d->Serve(); }).detach();

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  if (*member) db::LeaveCluster(**member, out);
  d->Stop(std::chrono::seconds(5));
  // Connection tasks are not stopped; they end with the process. The last line keeps the
  // print lock, so that none of them prints after it.
  zolt::log::Last(zolt::log::Level::Info, "database stopped.", 0);
}
