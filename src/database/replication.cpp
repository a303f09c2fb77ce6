// The server's side of replication: the shared key, the primary's shipping point and
// listener, the follower's task, and the refusal of changes they bring.
#include <fmt/format.h>

#include "database/database.h"
#include "repl/auth.h"

namespace zolt::database {

// Comes before setUpReplication and listenReplication, which both put the key loaded here into
// their options. A server that neither follows nor has a replication port needs no key and loads
// none.
bin::Result<void> Database::prepareReplication() {
  const bool following = !replication.Follow.empty();
  if (!following && replication.Port == 0) return {};
  auto key = repl::LoadKey(replication.KeyFile);
  if (!key) return bin::Fail(key.error());
  replicationKey = std::move(*key);
  // Runs on a follower only, so a primary's own files are never candidates for dropping.
  if (following) {
    auto dropped = repl::DropCutShortCopy(dir, databaseName);
    if (!dropped) return bin::Fail(dropped.error());
    if (*dropped) log::Line(log::Level::Info, "replication: dropped a copy cut short");
  }
  return {};
}

// Sets at most one of follower and shipping. Following wins over a port: the early return leaves
// shipping null and wo untouched.
void Database::setUpReplication(storage::WriterOptions& wo) {
  // The callbacks hold the addresses of the logger and of exitCh, so both must outlive the objects
  // built here.
  const log::Logger* log = &logger;
  if (!replication.Follow.empty()) {
    // The follower's task writes the files; changes are refused, so the worker hands the
    // writer nothing and it never runs.
    follower = std::make_unique<repl::Follower>(repl::FollowerOptions{
        .Dir = dir,
        .DatabaseName = databaseName,
        .Primary = replication.Follow,
        .Cluster = replication.Cluster,
        .Shard = replication.Shard,
        .Key = replicationKey,
        .Stopped = [exit = &exitCh] { return exit->Fired(); },
        .Error = [log](std::string_view line) { log->Print(log::Level::Error, line); },
        .Info = [log](std::string_view line) { log->Print(log::Level::Info, line); },
    });
    return;
  }
  if (replication.Port == 0) return;
  shipping = std::make_unique<repl::Shipping>(
      replication.SyncAck ? repl::AckMode::Sync : repl::AckMode::Async, replication.SyncTimeout,
      [log](std::string_view line) { log->Print(log::Level::Warn, line); });
  // The hook keeps a plain pointer to shipping, which must therefore live until the writer's last
  // sync. It is set in the caller's wo, so the writer has to be made from wo after this call. The
  // second argument lets Synced find out that the server is stopping.
  wo.AfterSync = [s = shipping.get(), exit = &exitCh](int64_t log, int64_t synced) {
    return s->Synced(repl::Position{log, synced}, [exit] { return exit->Fired(); });
  };
}

// Runs after setUpReplication: the pointer from shipping.get() is taken at this moment and would
// stay null if shipping were made later.
bin::Result<void> Database::listenReplication() {
  if (replication.Port == 0) return {};
  const log::Logger* log = &logger;
  auto p = repl::NewPrimary(
      repl::PrimaryOptions{
          .Dir = dir,
          .DatabaseName = databaseName,
          .Cluster = replication.Cluster,
          .Shard = replication.Shard,
          .Key = replicationKey,
          .Ship = shipping.get(),
          .Stopped = [this] { return exitCh.Fired(); },
          .Warn = [log](std::string_view line) { log->Print(log::Level::Warn, line); },
          .Info = [log](std::string_view line) { log->Print(log::Level::Info, line); },
      },
      static_cast<int>(replication.Port), listenAddress);
  if (!p) return bin::Fail(p.error());
  primary = std::move(*p);
  return {};
}

// Gives 0 when the change may go ahead. The follower test comes first, and a server without
// replication has neither object and refuses nothing.
uint16_t Database::changeRefused() const {
  if (follower) return proto::ErrNotPrimary;
  if (shipping && shipping->Refusing()) return proto::ErrNotReplicated;
  return 0;
}

}  // namespace zolt::database
