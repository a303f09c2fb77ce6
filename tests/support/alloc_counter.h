#pragma once
// Counts what the global operator new hands out while a test watches. Only a binary that
// links the marvek_test_alloc object library has the counting replacements; they are meant
// for a single test thread watching at a time.

#include <cstddef>

namespace testsupport {

struct Allocations {
  size_t largest = 0;  // the largest single allocation
  size_t total = 0;    // all allocations added up
};

// Starts counting from zero.
void StartCountingAllocations();
// Stops counting and returns what was allocated since the start.
Allocations StopCountingAllocations();

}  // namespace testsupport
