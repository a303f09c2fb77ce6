#pragma once
// The meeting point of the storage writer and the replication tasks on a primary: the writer
// publishes the position after each synced packet (and the start of each new log) and never
// waits here in async mode; the primary's follower sessions wait for the position to move and
// report what their followers synced. In sync mode the writer waits, after its sync and before
// the batch's commits go to the worker, until a follower reported the batch synced; past the
// bound it marks the shard as refusing changes, which the connection tasks read, and goes on
// waiting until a follower catches up or the server stops. Shared by the writer, the sessions
// and the connection tasks; owned by the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "repl/wire.h"

namespace zolt::repl {

enum class AckMode { Async, Sync };

class Shipping {
 public:
  // `warn` prints a warning line (the refusal's start and end); may be empty.
  Shipping(AckMode mode, std::chrono::milliseconds syncTimeout,
           std::function<void(std::string_view)> warn);
  Shipping(const Shipping&) = delete;
  Shipping& operator=(const Shipping&) = delete;

  // The writer's after-sync point: the log's synced end is now `at`. In sync mode, for a
  // position past a log's start, waits as the class comment says. Returns whether the batch
  // may be answered: false when `stopped` (asked at least every stopCheck) said so before a
  // follower synced it.
  bool Synced(Position at, const std::function<bool()>& stopped);
  // Where the log stood at start-up, before the writer's first batch.
  void Start(Position at);
  // The newest synced position.
  Position Current() const;
  // Waits until the synced position differs from `from` or `stopped` says so (asked at least
  // every stopCheck); returns the synced position then.
  Position WaitPast(Position from, const std::function<bool()>& stopped) const;
  // A follower synced up to `at`.
  void Acked(Position at);
  // Whether changes are refused: sync mode found no follower within the bound.
  bool Refusing() const;
  AckMode Mode() const { return mode; }

 private:
  const AckMode mode;
  const std::chrono::milliseconds syncTimeout;
  const std::function<void(std::string_view)> warn;
  mutable std::mutex mu;
  mutable std::condition_variable moved;
  std::condition_variable acked;
  Position synced;
  Position bestAck;
  bool refusing = false;
};

}  // namespace zolt::repl
