/*
 * Exercises the queue between pushing threads and one consumer, which waits for a wakeup or an
 * exit signal and then drains all that is queued. Pushes share a single wakeup token, so a
 * consumer must drain everything each time it wakes. A counter that threads wait on is tested too.
 */
#include "inbox/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zolt::inbox {
namespace {

TEST(Inbox, DrainKeepsPushOrderAndLeavesOneToken) {
  Inbox<int> in;
  ExitSignal exit;
  in.Push(1);
  in.Push(2);
  in.Push(3);
  Wakeup w = in.Wait(exit);
  EXPECT_TRUE(w.ready);
  EXPECT_FALSE(w.exit);
  EXPECT_EQ(in.Drain(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(in.Drain().empty());
  // The three pushes left a single token: the next wait times out.
  EXPECT_FALSE(in.WaitFor(exit, std::chrono::milliseconds(10)).ready);
}

TEST(Inbox, ExitWakesAWaitingConsumer) {
  Inbox<int> in;
  ExitSignal exit;
  std::thread consumer([&] {
    Wakeup w = in.Wait(exit);
    EXPECT_TRUE(w.exit);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Firing twice does no harm, and the signal stays set: the Wait after the join returns at once.
  exit.Fire();
  exit.Fire();
  consumer.join();
  EXPECT_TRUE(in.Wait(exit).exit);
}

TEST(Inbox, ManyProducersLoseNothing) {
  Inbox<int> in;
  ExitSignal exit;
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) in.Push(p * kEach + i);
    });
  }
  std::vector<int> got, batch;
  while (got.size() < size_t(kProducers * kEach)) {
    in.Wait(exit);
    // The batch must hold just what this drain took, or the values appended to got would repeat.
    in.DrainInto(batch);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  for (auto& t : producers) t.join();
  std::sort(got.begin(), got.end());
  // Each producer pushes its own range, so the sorted values must be 0 to 15999 without a gap or
  // repeat.
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(got[i], i);
}

TEST(WaitGroup, WaitReturnsWhenCountReachesZero) {
  WaitGroup wg;
  // Counted before the threads start, so Wait cannot see zero too early.
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  wg.Wait();
  a.join();
  b.join();
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace zolt::inbox
