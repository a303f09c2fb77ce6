/*
 * Keeps the newest synced log position and the best follower acknowledgement under one mutex and
 * wakes whoever waits on them. Synced publishes a position through moved, which frees WaitPast;
 * Acked raises bestAck through acked, which frees Synced. Both waits wake at stopCheck intervals
 * to ask stopped, so shutdown needs no notification.
 */
#include "repl/shipping.h"

#include "repl/conn.h"

namespace zolt::repl {

Shipping::Shipping(AckMode mode, std::chrono::milliseconds syncTimeout,
                   std::function<void(std::string_view)> warn)
    : mode(mode), syncTimeout(syncTimeout), warn(std::move(warn)) {}

bool Shipping::Synced(Position at, const std::function<bool()>& stopped) {
  std::unique_lock<std::mutex> lock(mu);
  synced = at;
  moved.notify_all();
  if (mode != AckMode::Sync || at.Offset == 0) return true;
  const auto bound = std::chrono::steady_clock::now() + syncTimeout;
  // Positions order by log first, so an acknowledgement of 5:0 also covers 4:900.
  while (bestAck < at) {
    // This runs with mu held, so stopped must not call back into this object.
    if (stopped && stopped()) return false;
    if (!refusing && std::chrono::steady_clock::now() >= bound) {
      refusing = true;
      if (warn) warn("no follower synced the log within syncTimeout: changes are refused");
    }
    acked.wait_for(lock, stopCheck);
  }
  if (refusing) {
    refusing = false;
    if (warn) warn("a follower caught up: changes are accepted again");
  }
  return true;
}

void Shipping::Start(Position at) {
  std::lock_guard<std::mutex> lock(mu);
  synced = at;
}

Position Shipping::Current() const {
  std::lock_guard<std::mutex> lock(mu);
  return synced;
}

Position Shipping::WaitPast(Position from, const std::function<bool()>& stopped) const {
  std::unique_lock<std::mutex> lock(mu);
  while (synced == from) {
    if (stopped && stopped()) break;
    moved.wait_for(lock, stopCheck);
  }
  return synced;
}

void Shipping::Acked(Position at) {
  std::lock_guard<std::mutex> lock(mu);
  if (bestAck < at) bestAck = at;
  acked.notify_all();
}

bool Shipping::Refusing() const {
  std::lock_guard<std::mutex> lock(mu);
  return refusing;
}

}  // namespace zolt::repl
