/*
 * Checks the generated measures: repeatable from seed and metric ID, equal in any chunk size,
 * evenly spaced in time, and within the value rules of their type. Take draws from the start of a
 * fresh series, so the results of two calls can be compared directly. The step checks work in
 * whole hundredths, because differences of doubles would not be exact.
 */
#include "series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zolt::loadgen {
namespace {

std::vector<proto::Measure> Take(uint64_t seed, uint32_t id, size_t n) {
  Series s(seed, id, DefaultStart, DefaultInterval);
  std::vector<proto::Measure> out(n);
  for (auto& m : out) m = s.Next();
  return out;
}

// Rounds instead of truncating: 0.29 * 100 is slightly below 29 as a double and would otherwise
// become 28.
int64_t Hundredths(double v) {
  return std::llround(v * 100);
}

TEST(SeriesTest, SameSeedAndMetricGiveTheSameData) {
  EXPECT_EQ(Take(7, 12, 500), Take(7, 12, 500));
  EXPECT_NE(Take(7, 12, 500), Take(8, 12, 500));
  // Both IDs are even and so of the same type; the data differs through the ID itself.
  EXPECT_NE(Take(7, 12, 500), Take(7, 14, 500));
}

// A load split into other batch sizes must send the same measures.
TEST(SeriesTest, FillInAnyChunkSizeEqualsOneByOne) {
  const std::vector<proto::Measure> want = Take(3, 5, 1000);
  for (size_t chunk : {1u, 7u, 64u, 999u, 1000u}) {
    Series s(3, 5, DefaultStart, DefaultInterval);
    std::vector<proto::Measure> got;
    while (got.size() < want.size()) {
      // The last part may be shorter: chunks of 7 leave 6 measures at the end, chunks of 999 leave
      // one.
      std::vector<proto::Measure> part(std::min(chunk, want.size() - got.size()));
      s.Fill(part);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

TEST(SeriesTest, TimestampsAreEvenlySpacedFromTheStart) {
  Series s(1, 9, 1000, 60);
  for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(s.Next().Timestamp, 1000 + 60 * k);
  EXPECT_EQ(s.Taken(), 100u);
}

TEST(SeriesTest, TypesAlternateByID) {
  EXPECT_EQ(MetricTypeOf(1), Cumulative);
  EXPECT_EQ(MetricTypeOf(2), Instant);
  EXPECT_EQ(Series(1, 100001, 0, 1).Type(), Cumulative);
  // This ID does not fit in a signed 32-bit integer, so the type must come from the unsigned
  // value.
  EXPECT_EQ(Series(1, 4000000000u, 0, 1).Type(), Instant);
}

// Every value is a 2-digit decimal sent as the nearest double, so that the server stores
// exactly what was generated.
void ExpectTwoDigits(const std::vector<proto::Measure>& ms) {
  for (const proto::Measure& m : ms)
    ASSERT_EQ(m.Value, static_cast<double>(Hundredths(m.Value)) / 100.0) << m.Value;
}

TEST(SeriesTest, CountersStartAtZeroAndGrowByLessThanOne) {
  const auto ms = Take(11, 1, 20000);
  ExpectTwoDigits(ms);
  EXPECT_EQ(ms.front().Value, 0.0);
  int64_t maxStep = 0;
  int zeroSteps = 0;
  for (size_t i = 1; i < ms.size(); ++i) {
    const int64_t step = Hundredths(ms[i].Value) - Hundredths(ms[i - 1].Value);
    ASSERT_GE(step, 0);
    ASSERT_LE(step, 99);
    maxStep = std::max(maxStep, step);
    zeroSteps += step == 0;
  }
  // Uniform over 0.00 .. 0.99: both ends show up, and the mean is near 0.495.
  EXPECT_EQ(maxStep, 99);
  EXPECT_GT(zeroSteps, 0);
  // The first value is 0, so the last one is the sum of all 19999 steps.
  const double mean = ms.back().Value / static_cast<double>(ms.size() - 1);
  EXPECT_NEAR(mean, 0.495, 0.02);
}

TEST(SeriesTest, GaugesWalkAroundTwentyInHalfUnitSteps) {
  const auto ms = Take(11, 2, 20000);
  ExpectTwoDigits(ms);
  EXPECT_EQ(ms.front().Value, 20.0);
  // Set once a step of exactly +0.50 or -0.50 is seen, so the walk is shown to reach both limits
  // of its step.
  bool up = false;
  bool down = false;
  for (size_t i = 1; i < ms.size(); ++i) {
    const int64_t step = Hundredths(ms[i].Value) - Hundredths(ms[i - 1].Value);
    ASSERT_LE(std::abs(step), 50);
    ASSERT_GE(ms[i].Value, 10.0);
    ASSERT_LE(ms[i].Value, 30.0);
    up = up || step == 50;
    down = down || step == -50;
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(down);
}

TEST(RngTest, BelowStaysInRangeAndCoversIt) {
  Rng r(42);
  std::vector<int> seen(10);
  for (int i = 0; i < 10000; ++i) {
    const uint64_t v = r.Below(10);
    ASSERT_LT(v, 10u);
    ++seen[v];
  }
  // 10000 draws over 10 values average 1000 each; the bound of 800 leaves room for chance.
  for (int n : seen) EXPECT_GT(n, 800);
}

}  // namespace
}  // namespace zolt::loadgen
