/*
 * Control passes between two saved contexts: Resume stores its caller in callerCtx and jumps into
 * fiberCtx, and Suspend or the end of a body jumps back. The constructor only prepares the stack
 * and the context; Start records a body, and the first Resume enters run, whose loop serves later
 * bodies on the same stack. The done flag tells Resume whether the switch back was a suspension or
 * a return.
 */
#include "database/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "log/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define MARVEK_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define MARVEK_FIBER_TSAN 1
#endif

namespace zolt::database {

Fiber::Fiber(size_t stackBytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 10000 becomes 12288, and the guard page makes
  // the mapping 16384.
  usable = (stackBytes + page - 1) / page * page;
  mapped = usable + page;
  // Pages of the stack become resident only as the requests run on it reach them.
  stack = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  // A request that runs past its stack meets the guard page rather than other memory.
  if (::mprotect(stack, page, PROT_NONE) != 0) {
    // Saved first, since munmap may overwrite errno.
    const int err = errno;
    ::munmap(stack, mapped);
    throw std::system_error(err, std::generic_category(), "mprotect");
  }
  if (::getcontext(&fiberCtx) != 0) {
    const int err = errno;
    ::munmap(stack, mapped);
    throw std::system_error(err, std::generic_category(), "getcontext");
  }
  fiberCtx.uc_stack.ss_sp = static_cast<uint8_t*>(stack) + page;
  fiberCtx.uc_stack.ss_size = usable;
  // With no successor context, a return from entry would end the thread; the endless loop in run
  // prevents that.
  fiberCtx.uc_link = nullptr;
  // makecontext passes int arguments, so the pointer travels as two halves: 0x7F1234567890 gives
  // 0x7F12 and 0x34567890, which entry joins again.
  const auto self = reinterpret_cast<uintptr_t>(this);
  ::makecontext(&fiberCtx, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
                static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xFFFFFFFFu));
#if MARVEK_FIBER_TSAN
  tsanFiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
  if (running) log::Fatal("bug: a fiber destroyed while its body runs");
#if MARVEK_FIBER_TSAN
  __tsan_destroy_fiber(tsanFiber);
#endif
  ::munmap(stack, mapped);
}

void Fiber::Start(void (*f)(void*), void* a) {
  if (running) log::Fatal("bug: a fiber started while its body runs");
  fn = f;
  arg = a;
  running = true;
  done = false;
}

bool Fiber::Resume() {
  if (!running) log::Fatal("bug: a fiber resumed with no body");
  switchIn();
  // Cleared only once control has left the fiber's stack; from then on Start accepts another body.
  if (done) running = false;
  return done;
}

void Fiber::Suspend() {
  switchOut();
}

void Fiber::entry(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
  f->run();
}

void Fiber::run() {
#if MARVEK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &callerBottom, &callerSize);
#endif
  // One body after another: each returns here, and the next begins at the next Resume.
  for (;;) {
    // Both members are read anew each turn, so what Start stored last is what runs.
    fn(arg);
    done = true;
    switchOut();
  }
}

void Fiber::switchIn() {
#if MARVEK_FIBER_ASAN
  void* callerFake = nullptr;
  __sanitizer_start_switch_fiber(&callerFake, fiberCtx.uc_stack.ss_sp, usable);
#endif
#if MARVEK_FIBER_TSAN
  // Taken at each switch, because the resuming thread may differ from the last one.
  tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber, 0);
#endif
  if (::swapcontext(&callerCtx, &fiberCtx) != 0) log::Fatal("bug: swapcontext into a fiber failed");
#if MARVEK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFake, nullptr, nullptr);
#endif
}

void Fiber::switchOut() {
#if MARVEK_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fakeStack, callerBottom, callerSize);
#endif
#if MARVEK_FIBER_TSAN
  __tsan_switch_to_fiber(tsanCaller, 0);
#endif
  if (::swapcontext(&fiberCtx, &callerCtx) != 0)
    log::Fatal("bug: swapcontext out of a fiber failed");
#if MARVEK_FIBER_ASAN
  // Reached at the next Resume, so the bounds recorded are those of the new caller's stack.
  __sanitizer_finish_switch_fiber(fakeStack, &callerBottom, &callerSize);
#endif
}

}  // namespace zolt::database
