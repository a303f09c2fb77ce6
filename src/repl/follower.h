#pragma once
// The follower's side of replication: one task that connects to the primary, proves itself,
// names its position and applies what comes. Each log packet is checked (size, checksum),
// appended to the follower's own log and synced, then replayed onto the follower's metric
// states with the replay code start-up uses, which writes the packet's pages to the
// follower's data and index files: the files are the primary's, and start as a database at
// any moment. A new generation (a rotation on the primary) writes its snapshot and free-list
// pages in the order the writer's rotation does; a full copy replaces the database, marked by
// a catch-up file until the log has rewritten every copied page. After each packet message it
// reports its synced position. Errors end the connection; the task recovers its state from
// its files again and reconnects. Run is the task's body.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "file/file.h"
#include "repl/conn.h"
#include "repl/wire.h"
#include "storage/replay_metric.h"

namespace zolt::repl {

struct FollowerOptions {
  std::string Dir;
  std::string DatabaseName;
  std::string Primary;  // host:port of the primary's replication port
  std::string Cluster;
  uint32_t Shard = 0;
  std::vector<uint8_t> Key;
  std::function<bool()> Stopped;
  std::function<void(std::string_view)> Error;  // an ERROR line of the server log
  std::function<void(std::string_view)> Info;
};

// The catch-up file of a database: while it exists, a full copy is under way and the data,
// index and free-list files belong to no state yet.
std::string CatchUpFilePath(const std::string& dir, const std::string& databaseName);

// Before recovery on a follower: a full copy that a stop cut short is dropped (its files
// removed), so that recovery finds an empty database and the follower copies again. Returns
// whether there was one.
bin::Result<bool> DropCutShortCopy(const std::string& dir, const std::string& databaseName);

class Follower {
 public:
  explicit Follower(FollowerOptions opts);
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Follows the primary until Stopped says so.
  void Run();

 private:
  // Rebuilds the state from the files (recovery).
  bin::Result<void> recover();
  bin::Result<void> follow(Conn& conn);
  bin::Result<void> applyPackets(const Packets& m);
  bin::Result<void> begin(const Begin& m);
  bin::Result<void> chunk(const Chunk& m);
  bin::Result<void> end(const Position& wholeAt);
  bin::Result<void> finishFullCopy();
  bin::Result<void> syncPages();
  bin::Result<void> removeGenerations(int64_t below, bool tmpToo);
  std::string path(CopiedFile f) const;

  const FollowerOptions opts;
  // The follower's state: its synced position, the metric states after it, its files.
  bool hasPosition = false;
  Position pos;
  storage::ReplayMetrics metrics;
  file::File logFile;
  file::File dataFile;
  file::File indexFile;
  bool pagesUnsynced = false;
  // A copy being received.
  std::optional<Begin> copying;
  std::vector<std::pair<CopiedFile, file::File>> copyFiles;
  // A full copy received whose log has not yet reached wholeAt.
  std::optional<Position> wholeAt;
  bool fullHasSnapshot = false;
};

}  // namespace zolt::repl
