#pragma once
// A request's own stack, so that a blocking task can set a request aside half-way through its
// answer and serve others. The blocking pool runs each request it serves in a Fiber; when the
// request's answer fills its connection's outgoing buffer and the socket takes no more, the
// request suspends, the task goes back to the pool, and any blocking task resumes the request
// where it stopped once the connection has room again. The fiber's stack keeps everything
// the request held (its reader, its record writer, a scan's place among the stored pages).
//
// A fiber may be resumed on another task than the one that started it: code run inside one
// keeps no thread-local state across a suspension (nothing in the server's packages has any).
// That takes in errno and the task's identity, which the compiler may read once per
// function: only functions that do not suspend read them (TCPConn's calls, for one).
// One task at a time resumes a fiber; only the fiber itself suspends.

#include <ucontext.h>

#include <cstddef>

namespace zolt::database {

class Fiber {
 public:
  // Maps a stack of `stackBytes` (and a guard page below it); nothing runs until Start.
  // Throws std::system_error when the stack cannot be mapped.
  explicit Fiber(size_t stackBytes);
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  // A fiber is destroyed only while no body has begun or after its body has returned.
  ~Fiber();

  // Sets the body, fn(arg), that the next Resume begins; only when no body has begun or the
  // last one returned, so that one fiber (and its stack) serves one request after another.
  // arg must outlive the body.
  void Start(void (*fn)(void*), void* arg);
  // Runs the body on this fiber's stack, from its start or from where it last suspended,
  // until it suspends or returns. Returns true once it has returned.
  bool Resume();
  // From inside the body: goes back to the task in Resume, which returns false; the body goes
  // on from here at the next Resume, possibly on another task.
  void Suspend();

 private:
  static void entry(unsigned hi, unsigned lo);
  void run();
  // The switches into the fiber (from Resume) and out of it (Suspend, or the body's end),
  // with the sanitizers' notes around them.
  void switchIn();
  void switchOut();

  void* stack = nullptr;  // the mapping, guard page first
  size_t mapped = 0;
  size_t usable = 0;
  ucontext_t fiberCtx{};
  ucontext_t callerCtx{};
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool running = false;  // a body has begun and not returned
  bool done = false;     // set as the body returns, read by Resume
  // The sanitizers' view of the two stacks (unused in plain builds).
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
  void* tsanFiber = nullptr;
  void* tsanCaller = nullptr;
};

}  // namespace zolt::database
