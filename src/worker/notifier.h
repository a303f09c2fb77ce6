#pragma once
// The tasks that send the worker's answers (see Notifier).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "worker/messages.h"

namespace zolt::worker {

// The tasks that send the worker's answers, so that the worker never waits while a requester
// is woken: it goes on applying commits and serving appends meanwhile. A lead task takes
// each handed-over list and, when it is long, wakes helpers that send shares of it beside
// it, as every wake-up costs the sender far more than the answer. Each requester has one
// answer outstanding at a time, so the senders need not keep an order between answers. Owned
// by the worker task, which alone calls Hand and Stop.
class Notifier {
 public:
  // Starts a lead and up to `helpers` helper tasks; throws std::system_error when not even
  // the lead can be started.
  explicit Notifier(int helpers);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Stops the tasks as Stop does.
  ~Notifier();

  // Takes every answer out of `replies`, which is left empty.
  void Hand(Replies& replies);
  // Returns once every answer handed over has been sent and the tasks have ended.
  void Stop();

 private:
  // Sends answers from the queue until it is empty; the lead wakes helpers first.
  void sendQueued(bool lead);
  // The loop of a sending task: waits on its condition variable (the lead's or the
  // helpers') until answers are queued, sends them, and ends at Stop with the queue empty.
  void run(bool lead);

  std::mutex mu;
  std::condition_variable leadCv;
  std::condition_variable helperCv;
  std::vector<AnyReply> queue;       // guarded by mu; answers before `next` are taken
  size_t next = 0;                   // guarded by mu
  bool stopping = false;             // guarded by mu
  std::vector<std::thread> threads;  // the lead first
};

}  // namespace zolt::worker
