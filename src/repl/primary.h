#pragma once
// The primary's side of replication: a listener on the replication port and one session per
// follower. A session proves its follower (cluster, shard, the key's HMAC over a nonce; a
// stranger gets one refusal and is logged once), then ships: the log from the follower's
// position, read back from the log files as the writer synced them, a new generation (the
// snapshot and the free lists' frozen pages) at each rotation, and a full copy of the
// database when the follower's position is no longer kept. The writer never waits for a
// session: a session that falls behind reads older bytes from the files. The listener and
// each session run on tasks of their own; Run is the listener's body.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "repl/conn.h"
#include "repl/shipping.h"
#include "repl/wire.h"

namespace zolt::repl {

struct PrimaryOptions {
  std::string Dir;
  std::string DatabaseName;
  std::string Cluster;
  uint32_t Shard = 0;
  std::vector<uint8_t> Key;  // the shared key; empty proves no one
  Shipping* Ship = nullptr;  // must outlive the primary
  std::function<bool()> Stopped;
  std::function<void(std::string_view)> Warn;  // a WARN line of the server log
  std::function<void(std::string_view)> Info;  // an INFO line
};

class Primary {
 public:
  Primary(PrimaryOptions opts, std::unique_ptr<Listener> listener);
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  ~Primary();

  // Accepts followers until Stopped says so, then waits for the sessions to end.
  void Run();
  int Port() const { return listener->Port(); }

 private:
  void session(std::unique_ptr<Conn> conn);
  // The handshake; returns the follower's hello, or the refusal sent.
  bin::Result<Hello> handshake(Conn& conn);
  bin::Result<void> ship(Conn& conn, const Hello& hello);
  // Sends the log `log` from `from` to `to` as whole packets.
  bin::Result<void> sendLog(Conn& conn, int64_t log, int64_t from, int64_t to);
  // Sends a full copy for the current generation; returns the position the log follows from.
  bin::Result<Position> sendFull(Conn& conn);
  // Sends generation `log`'s snapshot and frozen free-list pages; false when the primary has
  // moved past it meanwhile (the caller sends a full copy instead).
  bin::Result<bool> sendGeneration(Conn& conn, int64_t log);
  // Sends the snapshot of `log` (when it has one) and its free lists' frozen pages.
  bin::Result<void> sendSnapshot(Conn& conn, int64_t log);
  bin::Result<void> sendFile(Conn& conn, CopiedFile kind, const std::string& path, int64_t size);

  const PrimaryOptions opts;
  const std::unique_ptr<Listener> listener;
  std::mutex mu;
  std::vector<std::thread> sessions;
};

// Binds the replication port; fails with "replication listen: <reason>".
bin::Result<std::unique_ptr<Primary>> NewPrimary(PrimaryOptions opts, int port,
                                                 const std::string& address);

}  // namespace zolt::repl
