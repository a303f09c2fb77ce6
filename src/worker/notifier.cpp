/*
 * Sends answers on its own threads, so that the caller of `Hand` only pays for queueing them.
 * Senders take a few answers at a time under the mutex and send them outside it. `next` moves over
 * the taken ones, and the queue is cleared once all are taken.
 */
#include "worker/notifier.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zolt::worker {

namespace {

// Answers a sender takes from the queue at a time, and the shortest share worth a helper.
constexpr size_t sendChunk = 4;
constexpr size_t helperShare = 8;

}  // namespace

Notifier::Notifier(int helpers) {
  threads.emplace_back([this] { run(true); });
  try {
    for (int i = 0; i < helpers; ++i) threads.emplace_back([this] { run(false); });
  } catch (const std::system_error&) {
    // Fewer helpers: the answers are sent all the same.
  }
}

Notifier::~Notifier() {
  Stop();
}

void Notifier::Hand(Replies& replies) {
  if (replies.Empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The queue is cleared together with `next`, so an empty queue means `next` is 0 and the whole
    // list can be swapped in.
    if (queue.empty()) {
      queue.swap(replies.list);
    } else {
      for (AnyReply& r : replies.list) queue.push_back(std::move(r));
    }
  }
  replies.list.clear();
  leadCv.notify_one();
}

void Notifier::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  leadCv.notify_all();
  helperCv.notify_all();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

void Notifier::sendQueued(bool lead) {
  AnyReply taken[sendChunk];
  for (;;) {
    size_t n = 0;
    size_t wake = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      const size_t pending = queue.size() - next;
      if (pending == 0) {
        queue.clear();
        next = 0;
        return;
      }
      // At most one helper for each full share: 20 pending answers wake up to 2, and 7 wake none.
      if (lead) wake = std::min(threads.size() - 1, pending / helperShare);
      n = std::min(pending, sendChunk);
      for (size_t i = 0; i < n; ++i) taken[i] = std::move(queue[next + i]);
      next += n;
    }
    for (size_t i = 0; i < wake; ++i) helperCv.notify_one();
    lead = false;
    for (size_t i = 0; i < n; ++i) {
      std::visit([](auto& x) { x.Ch->Send(std::move(x.Value)); }, taken[i]);
      taken[i] = AnyReply{};
    }
  }
}

void Notifier::run(bool lead) {
  std::condition_variable& cv = lead ? leadCv : helperCv;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return queue.size() > next || stopping; });
      // Stopping alone does not end the loop: queued answers are taken first.
      if (queue.size() == next) return;
    }
    sendQueued(lead);
  }
}

}  // namespace zolt::worker
