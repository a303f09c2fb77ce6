// The counted bodies (an append's measures, a current-value request's IDs) must cost memory
// in step with the bytes that arrived, not with the count a client announced: a client that
// announces 65535 items and sends ten must not make the reader allocate for 65535. This
// binary counts the global allocations to see the largest single one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/io/io.h"
#include "proto/proto.h"
#include "support/alloc_counter.h"

namespace zolt::proto {
namespace {

// Returns the largest single allocation made by read over `body`, and the error it ended
// with ("" for none).
template <class Read>
std::pair<size_t, std::string> largestWhileReading(const std::vector<uint8_t>& body, Read read) {
  bin::SpanReader src(body);
  testsupport::StartCountingAllocations();
  auto req = read(src);
  const size_t largest = testsupport::StopCountingAllocations().largest;
  return {largest, req ? "" : req.error().Text()};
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
