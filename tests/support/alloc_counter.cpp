// The replacements of the global allocation functions behind alloc_counter.h: malloc and free,
// counting the sizes asked for while watched.

#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements below pair every operator new with free(); GCC cannot see that
// allocate() returns memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
std::atomic<size_t> total{0};

void* allocate(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    total.fetch_add(n, std::memory_order_relaxed);
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace testsupport {

void StartCountingAllocations() {
  largest = 0;
  total = 0;
  watching = true;
}

Allocations StopCountingAllocations() {
  watching = false;
  return {largest.load(), total.load()};
}

}  // namespace testsupport

void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
