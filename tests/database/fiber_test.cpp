// The request stacks of the blocking pool: a body that suspends keeps its frames and goes on
// where it stopped, also when another task resumes it, and one fiber serves body after body.

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "database/fiber.h"

namespace zolt::database {
namespace {

struct Steps {
  Steps(Fiber& fiber, int suspensions) : fiber(&fiber), suspensions(suspensions) {}
  Fiber* fiber;
  int suspensions;
  std::vector<std::thread::id> tasks;  // the task that ran each step
  bool intact = true;
  bool finished = false;
};

// The running task's ID, read through a pointer the compiler cannot see through: the library
// call is taken to give the same answer throughout a function, suspensions included.
std::thread::id (*volatile currentTask)() = [] { return std::this_thread::get_id(); };

// Fills a frame of its own, suspends, and checks the frame is as it left it.
void suspendingBody(void* arg) {
  auto& s = *static_cast<Steps*>(arg);
  std::vector<int> heap(1000);
  int frame[4096];
  for (int step = 0; step <= s.suspensions; ++step) {
    std::iota(std::begin(frame), std::end(frame), step * 7);
    std::iota(heap.begin(), heap.end(), step);
    s.tasks.push_back(currentTask());
    if (step == s.suspensions) break;
    s.fiber->Suspend();
    for (int i = 0; i < 4096; ++i) s.intact = s.intact && frame[i] == step * 7 + i;
    for (int i = 0; i < 1000; ++i) s.intact = s.intact && heap[i] == step + i;
  }
  s.finished = true;
}

TEST(Fiber, ABodyGoesOnWhereItSuspendedOnWhicheverTaskResumesIt) {
  Fiber fiber(256 * 1024);
  Steps s(fiber, 3);
  fiber.Start(&suspendingBody, &s);
  std::vector<bool> done;
  // The steps on this task and on others in turn, one after the other.
  for (int step = 0; step <= s.suspensions; ++step) {
    if (step % 2 == 0)
      done.push_back(fiber.Resume());
    else
      std::thread([&] { done.push_back(fiber.Resume()); }).join();
  }
  EXPECT_EQ(done, (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(s.finished);
  EXPECT_TRUE(s.intact) << "a frame changed across a suspension";
  ASSERT_EQ(s.tasks.size(), 4u);
  EXPECT_NE(s.tasks[0], s.tasks[1]);
  EXPECT_EQ(s.tasks[0], s.tasks[2]);

  // The same fiber serves the next body, which may run to its end at once.
  Steps next(fiber, 0);
  fiber.Start(&suspendingBody, &next);
  EXPECT_TRUE(fiber.Resume());
  EXPECT_TRUE(next.finished);
  Steps again(fiber, 2);
  fiber.Start(&suspendingBody, &again);
  EXPECT_FALSE(fiber.Resume());
  EXPECT_FALSE(fiber.Resume());
  EXPECT_TRUE(fiber.Resume());
  EXPECT_TRUE(again.intact);
}

}  // namespace
}  // namespace zolt::database
