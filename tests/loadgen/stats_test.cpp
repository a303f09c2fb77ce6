/*
 * Checks the latency figures: nearest-rank quantiles, the summary in microseconds, and the merging
 * of recorders. OneTo gives the sorted values 1 to n, so the value at a rank is the rank itself.
 */
#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace zolt::loadgen {
namespace {

std::vector<int64_t> OneTo(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

TEST(StatsTest, NearestRank) {
  struct Case {
    int64_t n;
    double q;
    int64_t want;
  };
  // The rank is q * n rounded up: 0.51 * 2 = 1.02 gives 2, and 0.999 * 100 = 99.9 gives 100.
  const Case cases[] = {
      {1, 0.5, 1},       {1, 0.999, 1},    {2, 0.5, 1},       {2, 0.51, 2},
      {100, 0.5, 50},    {100, 0.99, 99},  {100, 0.999, 100}, {1000, 0.999, 999},
      {1000, 0.99, 990}, {1001, 0.5, 501}, {10, 1.0, 10},
  };
  for (const Case& c : cases) {
    const auto v = OneTo(c.n);
    EXPECT_EQ(NearestRank(v, c.q), c.want) << "n=" << c.n << " q=" << c.q;
  }
  EXPECT_EQ(NearestRank({}, 0.5), 0);
}

TEST(StatsTest, SummarizeSortsAndConvertsToMicroseconds) {
  std::vector<int64_t> ns = OneTo(1000);
  for (auto& v : ns) v *= 1000;  // 1 us .. 1000 us
  std::shuffle(ns.begin(), ns.end(), std::mt19937(1));
  // The shuffled input would give wrong ranks unless Summarize sorted it first.
  const LatencySummary s = Summarize(ns);
  EXPECT_EQ(s.Count, 1000);
  EXPECT_DOUBLE_EQ(s.P50Us, 500);
  EXPECT_DOUBLE_EQ(s.P99Us, 990);
  EXPECT_DOUBLE_EQ(s.P999Us, 999);
  EXPECT_DOUBLE_EQ(s.MaxUs, 1000);
  EXPECT_DOUBLE_EQ(s.MeanUs, 500.5);
  std::vector<int64_t> none;
  EXPECT_EQ(Summarize(none).Count, 0);
}

TEST(StatsTest, MergeMovesEverySample) {
  Recorder a, b;
  a.Add(3);
  b.Add(1);
  b.Add(2);
  a.Merge(std::move(b));
  // The samples of b follow those of a in their own order.
  EXPECT_EQ(a.Samples(), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_TRUE(b.Samples().empty());
}

}  // namespace
}  // namespace zolt::loadgen
