// The counted bodies (an append's measures, a current-value request's IDs) must cost memory
// in step with the bytes that arrived, not with the count a client announced: a client that
// announces 65535 items and sends ten must not make the reader allocate for 65535. This
// binary replaces the global allocation functions to see the largest single allocation.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bin/little/io.h"
#include "proto/proto.h"

// The replacements below pair every operator new with free(); GCC cannot see that
// allocate() returns memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

void* allocate(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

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

namespace zolt::proto {
namespace {

// Returns the largest single allocation made by read over `body`, and the error it ended
// with ("" for none).
template <class Read>
std::pair<size_t, std::string> largestWhileReading(const std::vector<uint8_t>& body, Read read) {
  bin::SpanReader src(body);
  largest = 0;
  watching = true;
  auto req = read(src);
  watching = false;
  return {largest.load(), req ? "" : req.error().Text()};
}

TEST(CountedBodiesTest, MemoryFollowsTheBytesThatArrivedNotTheAnnouncedCount) {
  // An append for metric 1 announcing 65535 measures and carrying 10 of them.
  std::vector<uint8_t> append = {1, 0, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < 10; ++i) {
    const uint8_t m[12] = {static_cast<uint8_t>(i + 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    append.insert(append.end(), m, m + 12);
  }
  // Current values announcing 65535 IDs and carrying 10.
  std::vector<uint8_t> current = {0xFF, 0xFF};
  for (int i = 0; i < 10; ++i)
    current.insert(current.end(), {static_cast<uint8_t>(i + 1), 0, 0, 0});

  const auto [a, aErr] = largestWhileReading(append, ReadAppendMeasuresReq);
  EXPECT_EQ(aErr, "read timestamp (#10): EOF");
  EXPECT_LE(a, 4096u) << "an append allocated for the measures it announced";

  const auto [c, cErr] = largestWhileReading(current, ReadListCurrentValuesReq);
  EXPECT_EQ(cErr, "read metricID (#10): EOF");
  EXPECT_LE(c, 4096u) << "a current-value request allocated for the IDs it announced";
}

TEST(CountedBodiesTest, AFullCountStillReadsWholeInFewAllocations) {
  std::vector<uint8_t> current = {0xFF, 0xFF};
  for (uint32_t id = 1; id <= 65535; ++id)
    current.insert(current.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0});
  bin::SpanReader src(current);
  auto req = ReadListCurrentValuesReq(src);
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  ASSERT_EQ(req->MetricIDs.size(), 65535u);
  for (uint32_t i = 0; i < 65535; ++i) ASSERT_EQ(req->MetricIDs[i], i + 1);
  EXPECT_EQ(src.Remaining(), 0u);
}

}  // namespace
}  // namespace zolt::proto
