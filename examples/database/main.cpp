// The `database` program: reads its INI file, builds the server, serves TCP clients and
// stops on the first SIGINT or SIGTERM.

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "database/cmdline.h"
#include "database/config.h"
#include "database/database.h"
#include "database/helpers.h"
#include "inbox/inbox.h"
#include "zolt/trace.h"

namespace db = zolt::database;

int main(int argc, char** argv) {
  // Lines reach a pipe or a file as they are printed, in the order they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A client that went away must never kill the server through a write.
  ::signal(SIGPIPE, SIG_IGN);

  const db::CommandLine flags = db::ParseCommandLine(argc, argv);

  auto cfg = db::loadConfig(flags.ConfigPath);
  if (!cfg) db::Fatal(cfg.error().Text());
  zolt::SetTrace(cfg->Trace);

  zolt::inbox::ExitSignal exitCh;
  zolt::inbox::WaitGroup waitGroup;

  auto server = db::New(db::Options{cfg->TcpPort, cfg->Dir, cfg->DatabaseName, stdout, &exitCh,
                                    &waitGroup, cfg->RotateAfterBytes});
  if (!server) db::Fatal(fmt::format("database.New: {}\n", server.error().Text()));

  // Blocked here, before any task starts, so that every thread inherits the mask and the
  // signals are taken by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  db::Database* d = server->get();
  std::thread([d] {
    auto r = d->ListenAndServe();
    if (!r) db::Fatal(r.error().Text());
  }).detach();

  db::PrintOut(
      fmt::format("database {} started on port {}.\n", db::Quote(cfg->DatabaseName), cfg->TcpPort));
  db::PrintOut(cfg->String() + "\n");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  d->Stop(std::chrono::seconds(5));
  // Connection tasks are not stopped; they end with the process. Holding the lock of
  // standard output keeps them from printing after the last line.
  flockfile(stdout);
  std::fputs("database stopped.\n", stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
