// The client reads record streams exactly as the server's record writers produce them: each
// stream is built by a server writer, replayed by a scripted server and parsed by the client.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/client.h"
#include "scripted_server.h"
#include "transform/aggregate.h"
#include "transform/raw.h"

namespace zolt::client {
namespace {

using testing::ScriptedServer;

// Replays `stream` as the answer to one request of requestSize bytes and returns what the
// given call made of it.
template <class Call>
auto Replay(const std::vector<uint8_t>& stream, size_t requestSize, Call call) {
  ScriptedServer srv({{requestSize, stream}});
  auto conn = Connect(srv.Address());
  EXPECT_TRUE(conn.has_value());
  return call(**conn);
}

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(Layout, RecordSizesAgreeWithTheServer) {
  EXPECT_EQ(InstantMeasureSize, transform::InstantMeasureRecordSize);
  EXPECT_EQ(CumulativeMeasureSize, transform::CumulativeMeasureRecordSize);
  EXPECT_EQ(CurrentValueSize, transform::CurrentValueRecordSize);
  EXPECT_EQ(CumulativePeriodSize, transform::CumulativePeriodRecordSize);
  EXPECT_EQ(InstantPeriodSize(7), transform::maxInstantPeriodRecordSize);
}

TEST_F(Layout, InstantAndCumulativeMeasures) {
  std::vector<uint8_t> instant;
  {
    bin::VectorWriter w(instant);
    auto wr = transform::NewInstantMeasureWriter(w, 1000);
    for (uint32_t ts = 1300; ts >= 900; ts -= 100) wr->FeedNoSend(ts, ts / 100.0 - 20);
    ASSERT_TRUE(wr->Close().has_value());
  }
  auto got = Replay(instant, 5, [](Connection& c) { return c.ListAllInstantMeasures(1); });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<InstantMeasure>{{1300, -7}, {1200, -8}, {1100, -9}, {1000, -10}}));

  std::vector<uint8_t> cumulative;
  {
    bin::VectorWriter w(cumulative);
    auto wr = transform::NewCumulativeMeasureWriter(w, 1060);
    wr->FeedNoSend(1180, 9.0);
    wr->FeedNoSend(1120, 7.5);
    wr->FeedNoSend(1060, 7.5);
    wr->FeedNoSend(1000, 5.0);
    ASSERT_TRUE(wr->Close().has_value());
  }
  auto cum = Replay(cumulative, 5, [](Connection& c) { return c.ListAllCumulativeMeasures(1); });
  ASSERT_TRUE(cum.has_value()) << cum.error().Text();
  EXPECT_EQ(*cum,
            (std::vector<CumulativeMeasure>{{1180, 9.0, 1.5}, {1120, 7.5, 0.0}, {1060, 7.5, 2.5}}));
}

TEST_F(Layout, ManyChunksSentWhileFeeding) {
  std::vector<uint8_t> stream;
  std::vector<InstantMeasure> want;
  {
    bin::VectorWriter w(stream);
    auto wr = transform::NewInstantMeasureWriter(w, 0);
    for (uint32_t i = 0; i < 1000; ++i) {
      ASSERT_TRUE(wr->Feed(100000 - i, i * 0.5).has_value());
      want.push_back({100000 - i, i * 0.5});
    }
    ASSERT_TRUE(wr->Close().has_value());
  }
  auto got = Replay(stream, 5, [](Connection& c) { return c.ListAllInstantMeasures(1); });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

TEST_F(Layout, CurrentValues) {
  std::vector<uint8_t> stream;
  {
    bin::VectorWriter w(stream);
    auto wr = transform::NewCurrentValueWriter(w);
    wr->BufferValue(7, 1700000000, 12.5);
    wr->BufferValue(9, 1700000100, -1);
    ASSERT_TRUE(wr->Close().has_value());
  }
  const uint32_t ids[] = {7, 8, 9};
  auto got = Replay(stream, 3 + 12, [&](Connection& c) { return c.ListCurrentValues(ids); });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<CurrentValue>{{7, 1700000000, 12.5}, {9, 1700000100, -1}}));
}

TEST_F(Layout, MetricLists) {
  const std::vector<atree::MetricInfo> sent = {
      {3, Cumulative, 0, false, 0, 0},
      {9, Instant, 7, true, 1700000000, -0.1234567},
      {0xFFFFFFFF, Cumulative, 2, true, 4000000000, 1e15},
  };
  std::vector<uint8_t> stream;
  {
    bin::VectorWriter w(stream);
    transform::MetricListWriter wr(w);
    for (const atree::MetricInfo& m : sent) wr.BufferMetric(m);
    ASSERT_TRUE(wr.Close().has_value());
  }
  auto got = Replay(stream, 8, [&](Connection& c) { return c.ListMetrics(0, 3, 0); });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const MetricInfo& m = (*got)[i];
    EXPECT_EQ((atree::MetricInfo{m.MetricID, m.MetricType, m.FracDigits, m.HasMeasures, m.Timestamp,
                                 m.Value}),
              sent[i]);
  }
}

TEST_F(Layout, InstantPeriodsForEveryFlagCombination) {
  // Hourly, one day in UTC: 10:50 -> 5, 10:10 -> 3, 08:30 -> 4; a blank 09:00 between.
  const uint32_t day = 1704067200;  // 2024-01-01 00:00:00 UTC
  for (uint8_t funcs = 1; funcs <= 7; ++funcs) {
    std::vector<uint8_t> stream;
    {
      bin::VectorWriter w(stream);
      auto wr = transform::NewInstantPeriodsWriter({&w, GroupByHour, funcs, 0});
      ASSERT_TRUE(wr.has_value()) << wr.error().Text();
      (*wr)->FeedNoSend(day + 10 * 3600 + 50 * 60, 5);
      (*wr)->FeedNoSend(day + 10 * 3600 + 10 * 60, 3);
      (*wr)->FeedNoSend(day + 8 * 3600 + 30 * 60, 4);
      ASSERT_TRUE((*wr)->Close().has_value());
    }
    proto::ListInstantPeriodsReq req;
    req.MetricID = 1;
    req.Since = {2024, 1, 1};
    req.Until = {2024, 1, 2};
    req.GroupBy = GroupByHour;
    req.AggregateFuncs = funcs;
    auto got = Replay(stream, 16, [&](Connection& c) { return c.ListInstantPeriods(req); });
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), 3u) << int(funcs);
    auto opt = [funcs](uint8_t flag, double v) {
      return (funcs & flag) ? std::optional<double>(v) : std::nullopt;
    };
    const InstantPeriod first{day + 10 * 3600,           day + 8 * 3600 + 30 * 60,
                              day + 10 * 3600 + 50 * 60, opt(AggregateMin, 3),
                              opt(AggregateMax, 5),      opt(AggregateAvg, 4)};
    const InstantPeriod blank{day + 9 * 3600,      0, 0, opt(AggregateMin, 0), opt(AggregateMax, 0),
                              opt(AggregateAvg, 0)};
    const uint32_t t0830 = day + 8 * 3600 + 30 * 60;
    const InstantPeriod last{
        day + 8 * 3600,      t0830, t0830, opt(AggregateMin, 4), opt(AggregateMax, 4),
        opt(AggregateAvg, 4)};
    EXPECT_EQ((*got)[0], first) << int(funcs);
    EXPECT_EQ((*got)[1], blank) << int(funcs);
    EXPECT_EQ((*got)[2], last) << int(funcs);
  }
}

TEST_F(Layout, CumulativePeriods) {
  // Daily: 3rd 12:00 -> 150, 3rd 06:00 -> 140, 1st 18:00 -> 100, 1st 08:00 -> 90.
  const uint32_t d1 = 1704067200;  // 2024-01-01 UTC
  const uint32_t d2 = d1 + 86400, d3 = d2 + 86400;
  std::vector<uint8_t> stream;
  {
    bin::VectorWriter w(stream);
    auto wr = transform::NewCumulativePeriodsWriter({&w, GroupByDay, 0});
    ASSERT_TRUE(wr.has_value()) << wr.error().Text();
    (*wr)->FeedNoSend(d3 + 12 * 3600, 150);
    (*wr)->FeedNoSend(d3 + 6 * 3600, 140);
    (*wr)->FeedNoSend(d1 + 18 * 3600, 100);
    (*wr)->FeedNoSend(d1 + 8 * 3600, 90);
    ASSERT_TRUE((*wr)->Close().has_value());
  }
  proto::ListCumulativePeriodsReq req;
  req.MetricID = 1;
  req.Since = {2024, 1, 1};
  req.Until = {2024, 1, 4};
  req.GroupBy = GroupByDay;
  auto got = Replay(stream, 15, [&](Connection& c) { return c.ListCumulativePeriods(req); });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<CumulativePeriod>{
                      {d3, d1 + 18 * 3600, d3 + 12 * 3600, 100, 150},
                      {d2, 0, 0, 0, 0},
                      {d1, d1 + 8 * 3600, d1 + 18 * 3600, 90, 100},
                  }));
}

}  // namespace
}  // namespace zolt::client
