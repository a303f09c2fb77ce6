/*
 * Checks that a trace line formats its argument only while tracing is on, using a type whose
 * formatter counts its own calls.
 */
#include "zolt/trace.h"

#include <gtest/gtest.h>

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // The pointer lets a const argument be counted; counting first makes the first format print 1.
    ++*c.formats;
    return fmt::formatter<int>::format(*c.formats, ctx);
  }
};

namespace zolt {
namespace {

TEST(Trace, OffByDefaultAndFormatsNothingWhenOff) {
  EXPECT_FALSE(TraceOn());
  int formats = 0;
  testing::internal::CaptureStdout();
  ZOLT_TRACE("value: {}", Counted{&formats});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(formats, 0);

  SetTrace(true);
  testing::internal::CaptureStdout();
  ZOLT_TRACE("value: {}", Counted{&formats});
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "value: 1\n");
  // The setting outlives this test, so restore the default.
  SetTrace(false);
}

}  // namespace
}  // namespace zolt
