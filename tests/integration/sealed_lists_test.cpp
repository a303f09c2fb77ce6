// Lists of metrics whose history fills more than a level-0 index page of sealed pages,
// against the real server: every answer must equal what the model of the appended measures
// gives, whether the range lies in the head page, across pages, on page edges or outside the
// stored history.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "bin/io/io.h"
#include "sealed_fixture.h"
#include "server_harness.h"
#include "timeutil/timeutil.h"
#include "transform/aggregate.h"

namespace itest {
namespace {

using zolt::proto::Measure;

constexpr uint32_t kInstantID = 7;
constexpr uint32_t kCumulativeID = 8;
constexpr int kInstants = 200000;
constexpr int kCumulatives = 260000;  // they compress better

class SealedLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);  // as the harness gives the server
    ::tzset();
    server = new Server();
    ASSERT_TRUE(server->Start()) << server->Err();
    auto c = Connect(server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddMetric({kInstantID, zolt::Instant, 2}));
    ASSERT_TRUE(c->AddMetric({kCumulativeID, zolt::Cumulative, 1}));
    instants = new std::vector<Measure>(Irregular(kInstants, 1, false, 2));
    cumulatives = new std::vector<Measure>(Irregular(kCumulatives, 2, true, 1, 999000));
    // Interleaved appends, so that the two metrics' pages interleave in the data file.
    for (size_t at = 0; at < cumulatives->size(); at += 20000) {
      auto part = [&](const std::vector<Measure>& ms) {
        return std::vector<Measure>(ms.begin() + std::min(ms.size(), at),
                                    ms.begin() + std::min(ms.size(), at + 20000));
      };
      ASSERT_TRUE(AppendAll(*c, kInstantID, part(*instants)));
      ASSERT_TRUE(AppendAll(*c, kCumulativeID, part(*cumulatives)));
    }
    pages = new std::vector<StoredPage>(ReadStoredPages(server->DataDir() + "/test.data"));
  }
  static void TearDownTestSuite() {
    delete server;
    delete instants;
    delete cumulatives;
    delete pages;
  }

  // The newest timestamp of every sealed page of the metric whose measures are ms.
  static std::vector<uint32_t> PageEdges(const std::vector<Measure>& ms) {
    std::set<uint32_t> ts;
    for (const Measure& m : ms) ts.insert(m.Timestamp);
    std::vector<uint32_t> out;
    for (const StoredPage& p : *pages)
      if (ts.contains(p.Newest)) out.push_back(p.Newest);
    return out;
  }

  // Bounds worth listing between: around every tenth page edge (the page's newest measure,
  // the next page's oldest, a second either side), inside pages, around the head page, and
  // before the first and after the last measure.
  static std::vector<uint32_t> Bounds(const std::vector<Measure>& ms) {
    std::vector<uint32_t> b = {0,
                               1,
                               ms.front().Timestamp - 1,
                               ms.front().Timestamp,
                               ms.front().Timestamp + 1,
                               ms.back().Timestamp,
                               ms.back().Timestamp + 1,
                               UINT32_MAX};
    const std::vector<uint32_t> edges = PageEdges(ms);
    for (size_t i = 0; i < edges.size(); i += 10) {
      auto it = std::lower_bound(ms.begin(), ms.end(), edges[i],
                                 [](const Measure& m, uint32_t t) { return m.Timestamp < t; });
      const uint32_t next = (it + 1)->Timestamp;
      for (uint32_t t : {edges[i] - 1, edges[i], edges[i] + 1, next, next + 1}) b.push_back(t);
    }
    if (!edges.empty()) b.push_back(edges.back() + 1);  // the head page's oldest measure
    for (size_t i = 0; i < ms.size(); i += 17389) b.push_back(ms[i].Timestamp + 3);
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return b;
  }

  static Server* server;
  static std::vector<Measure>* instants;
  static std::vector<Measure>* cumulatives;
  static std::vector<StoredPage>* pages;
};

Server* SealedLists::server = nullptr;
std::vector<Measure>* SealedLists::instants = nullptr;
std::vector<Measure>* SealedLists::cumulatives = nullptr;
std::vector<StoredPage>* SealedLists::pages = nullptr;

TEST_F(SealedLists, EachMetricFillsMoreThanOneLevelZeroIndexPage) {
  EXPECT_GT(PageEdges(*instants).size(), 128u);
  EXPECT_GT(PageEdges(*cumulatives).size(), 128u);
}

TEST_F(SealedLists, FullListsEqualWhatWasAppended) {
  auto c = Connect(server->Port());
  ASSERT_TRUE(c);
  auto inst = c->ListAllInstantMeasures(kInstantID);
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_EQ(inst->size(), instants->size());
  EXPECT_EQ(Difference(*inst, InstantAnswer(*instants, 0, UINT64_MAX)), "");

  auto cum = c->ListAllCumulativeMeasures(kCumulativeID);
  ASSERT_TRUE(cum) << cum.error().Text();
  ASSERT_EQ(cum->size(), cumulatives->size());
  EXPECT_EQ(Difference(*cum, CumulativeAnswer(*cumulatives, 0, UINT64_MAX)), "");
}

TEST_F(SealedLists, RangesEqualTheModelWhereverTheirBoundsFall) {
  auto c = Connect(server->Port());
  ASSERT_TRUE(c);
  for (bool cumulative : {false, true}) {
    const std::vector<Measure>& ms = cumulative ? *cumulatives : *instants;
    const std::vector<uint32_t> b = Bounds(ms);
    // Every pair would be thousands of lists: each bound against its next few (short and
    // empty ranges, ranges across an edge), one further off and for some
    // the last (long ranges).
    for (size_t i = 0; i < b.size(); ++i) {
      std::set<size_t> ends = {i, i + 1, i + 2, i + 3, i + 11};
      if (i % 10 == 0) ends.insert(b.size() - 1);
      for (size_t j : ends) {
        if (j >= b.size()) continue;
        const uint32_t since = b[i], until = b[j];
        if (cumulative) {
          auto got = c->ListCumulativeMeasures({kCumulativeID, since, until});
          ASSERT_TRUE(got) << got.error().Text();
          ASSERT_EQ(Difference(*got, CumulativeAnswer(ms, since, until)), "")
              << "cumulative [" << since << ", " << until << ")";
        } else {
          auto got = c->ListInstantMeasures({kInstantID, since, until});
          ASSERT_TRUE(got) << got.error().Text();
          ASSERT_EQ(Difference(*got, InstantAnswer(ms, since, until)), "")
              << "instant [" << since << ", " << until << ")";
        }
      }
    }
  }
}

// ---- periods ------------------------------------------------------------------------------

// The records of a framed record stream (chunks, then the end byte).
std::vector<Bytes> Records(const std::vector<uint8_t>& stream, size_t recordSize) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < stream.size() && stream[at] == 255) {
    const uint32_t n = bin::little::LoadUint32(stream.data() + at + 1);
    at += 5;
    for (uint32_t i = 0; i < n; ++i, at += recordSize)
      out.emplace_back(stream.begin() + at, stream.begin() + at + recordSize);
  }
  EXPECT_EQ(at + 1, stream.size());
  return out;
}

// The day of a request's bound.
Date Day(const zolt::proto::TimeBound& t) {
  return {t.Year, t.Month, t.Day};
}

// What a period writer makes of exactly the model's measures within the request's bounds:
// the records the server's answer must hold.
template <class Writer>
std::vector<Bytes> PeriodsOf(const std::vector<Measure>& ms, const zolt::proto::TimeBound& since,
                             const zolt::proto::TimeBound& until, uint8_t groupBy, int firstHour,
                             Writer& w, std::vector<uint8_t>& sink, size_t recordSize) {
  const zolt::timeutil::TimeRange r = zolt::timeutil::timeBoundsOfAggregation(
      {since.Year, since.Month, since.Day}, {until.Year, until.Month, until.Day}, groupBy,
      firstHour);
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->Timestamp >= r.Since && it->Timestamp <= r.Until)
      w.FeedNoSend(it->Timestamp, it->Value);
  EXPECT_TRUE(w.Close());
  return Records(sink, recordSize);
}

TEST_F(SealedLists, PeriodListsAcrossPagesEqualThoseOfTheRangesMeasures) {
  struct Case {
    zolt::proto::TimeBound since, until;
    uint8_t groupBy;
    int firstHour;
  };
  // The measures span about three years from 1970-01-12; cases cover the whole history, old
  // and recent stretches and ones beyond it.
  const std::vector<Case> cases = {
      {{1970, 1, 1}, {1974, 1, 1}, 3, 0}, {{1970, 1, 1}, {1974, 1, 1}, 2, 6},
      {{1970, 2, 3}, {1970, 2, 9}, 1, 0}, {{1971, 6, 1}, {1971, 8, 15}, 2, 0},
      {{1972, 3, 1}, {1972, 3, 3}, 1, 0}, {{1972, 11, 1}, {1973, 1, 1}, 2, 23},
      {{1969, 1, 1}, {1970, 1, 2}, 2, 0}, {{1975, 1, 1}, {1975, 2, 1}, 3, 0},
  };
  auto c = Connect(server->Port());
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.since.Year << "-" << k.since.Month << "-" << k.since.Day
                                      << " groupBy " << int(k.groupBy) << " hour " << k.firstHour);
    {
      std::vector<uint8_t> sink;
      bin::VectorWriter vw(sink);
      auto w = zolt::transform::NewInstantPeriodsWriter({&vw, k.groupBy, 7, k.firstHour});
      ASSERT_TRUE(w);
      const std::vector<Bytes> want =
          PeriodsOf(*instants, k.since, k.until, k.groupBy, k.firstHour, **w, sink, 36);
      WireClient raw(server->Port());
      WireClient::Stream got =
          raw.Call(ListInstantPeriods(kInstantID, Day(k.since), Day(k.until), k.groupBy, 7,
                                      static_cast<uint8_t>(k.firstHour)),
                   36);
      ASSERT_EQ(got.end, WireClient::End::EndByte);
      EXPECT_EQ(got.records.size(), want.size());
      EXPECT_TRUE(got.records == want);
    }
    {
      std::vector<uint8_t> sink;
      bin::VectorWriter vw(sink);
      auto w = zolt::transform::NewCumulativePeriodsWriter({&vw, k.groupBy, k.firstHour});
      ASSERT_TRUE(w);
      const std::vector<Bytes> want =
          PeriodsOf(*cumulatives, k.since, k.until, k.groupBy, k.firstHour, **w, sink, 28);
      WireClient raw(server->Port());
      WireClient::Stream got =
          raw.Call(ListCumulativePeriods(kCumulativeID, Day(k.since), Day(k.until), k.groupBy,
                                         static_cast<uint8_t>(k.firstHour)),
                   kCumulativePeriodRecord);
      ASSERT_EQ(got.end, WireClient::End::EndByte);
      EXPECT_EQ(got.records.size(), want.size());
      EXPECT_TRUE(got.records == want);
    }
  }
}

// Lists while appends of the same metric seal pages and extend its index: every answer is
// the metric as it was at some moment, never a mix.
TEST_F(SealedLists, ListsDuringAppendsThatSealPagesAreConsistent) {
  constexpr uint32_t id = 20;
  const std::vector<Measure> ms = Irregular(300000, 21, true, 1, 500000);
  const size_t preloaded = 180000;
  auto c = Connect(server->Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->AddMetric({id, zolt::Cumulative, 1}));
  ASSERT_TRUE(AppendAll(*c, id, {ms.begin(), ms.begin() + preloaded}));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto w = Connect(server->Port());
    for (size_t at = preloaded; w && at < ms.size(); at += 3000)
      EXPECT_TRUE(
          AppendAll(*w, id, {ms.begin() + at, ms.begin() + std::min(ms.size(), at + 3000)}));
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      auto k = Connect(server->Port());
      ASSERT_TRUE(k);
      std::mt19937 rng(r);
      for (int round = 0; round < 400 && !done; ++round) {
        if (round % 10 == 9) {
          // A whole list is the newest-first run of the first n measures appended.
          auto all = k->ListAllCumulativeMeasures(id);
          ASSERT_TRUE(all);
          ASSERT_GE(all->size(), preloaded);
          const std::vector<Measure> prefix(ms.begin(), ms.begin() + all->size());
          ASSERT_EQ(Difference(*all, CumulativeAnswer(prefix, 0, UINT64_MAX)), "");
          continue;
        }
        // A range of the preloaded history, found through the index while it grows.
        const size_t a = rng() % (preloaded - 1), b = a + 1 + rng() % 3000;
        const uint32_t since = ms[a].Timestamp, until = ms[std::min(b, preloaded - 1)].Timestamp;
        auto got = k->ListCumulativeMeasures({id, since, until});
        ASSERT_TRUE(got);
        ASSERT_EQ(Difference(*got, CumulativeAnswer(ms, since, until)), "");
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  auto all = c->ListAllCumulativeMeasures(id);
  ASSERT_TRUE(all);
  EXPECT_EQ(Difference(*all, CumulativeAnswer(ms, 0, UINT64_MAX)), "");
}

TEST_F(SealedLists, ListsOfTheWrongTypeOrAMissingMetricAreStillRefused) {
  auto c = Connect(server->Port());
  ASSERT_TRUE(c);
  auto wrong = c->ListAllCumulativeMeasures(kInstantID);
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().ServerError());
  EXPECT_EQ(wrong.error().ServerError()->Code, zolt::proto::ErrWrongMetricType);
  auto missing = c->ListInstantMeasures({99, 0, 100});
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().ServerError());
  EXPECT_EQ(missing.error().ServerError()->Code, zolt::proto::ErrNoMetric);
  // The connection is still in step.
  EXPECT_TRUE(c->ListInstantMeasures({kInstantID, instants->back().Timestamp, UINT32_MAX}));
}

}  // namespace
}  // namespace itest
