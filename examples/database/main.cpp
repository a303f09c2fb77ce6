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
#include "log/log.h"

namespace db = zolt::database;

int main(int argc, char** argv) {
  // Lines reach a pipe or a file as they are printed, in the order they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A client that went away must never kill the server through a write.
  ::signal(SIGPIPE, SIG_IGN);

  const db::CommandLine flags = db::ParseCommandLine(argc, argv);

  auto cfg = db::loadConfig(flags.ConfigPath);
  if (!cfg) zolt::log::Fatal(cfg.error().Text());
  zolt::log::SetTrace(cfg->Trace);

  zolt::inbox::ExitSignal exitCh;
  zolt::inbox::WaitGroup waitGroup;

  auto server = db::New(db::Options{cfg->TcpPort, cfg->Dir, cfg->DatabaseName, stdout, &exitCh,
                                    &waitGroup, cfg->RotateAfterBytes});
  if (!server) zolt::log::Fatal(fmt::format("database.New: {}\n", server.error().Text()));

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
    if (!r) zolt::log::Fatal(r.error().Text());
  }).detach();

  zolt::log::Line(zolt::log::Level::Info, fmt::format("database {} started on port {}.",
                                                      db::Quote(cfg->DatabaseName), cfg->TcpPort));
  zolt::log::Line(zolt::log::Level::Info, cfg->String());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  d->Stop(std::chrono::seconds(5));
  // Connection tasks are not stopped; they end with the process. The last line keeps the
  // print lock, so that none of them prints after it.
  zolt::log::Last(zolt::log::Level::Info, "database stopped.", 0);
}
