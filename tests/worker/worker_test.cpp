// The worker served item by item against a scripted storage side: the tests decide when a
// batch commits, so the lock model, the wait queues and the append path are checked
// without timing. One test runs the real loop with concurrent clients.

#include "worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#include "bin/little/little.h"
#include "support/files.h"
#include "support/scripted_worker.h"

namespace zolt::worker {
namespace {

using testsupport::Collect;
using testsupport::Fed;
using testsupport::Series;

class CollectMetrics final : public atree::MetricListConsumer {
 public:
  void BufferMetric(const atree::MetricInfo& m) override { got.push_back(m); }
  std::vector<atree::MetricInfo> got;
};

class CollectValues final : public atree::CurrentValueConsumer {
 public:
  void BufferValue(const atree::CurrentValue& m) override { got.push_back(m); }
  std::vector<atree::CurrentValue> got;
};

// The worker with its two inboxes; Commit plays the storage writer for one batch.
class WorkerTest : public ::testing::Test, public testsupport::ScriptedWorker {
 protected:
  WorkerTest() : ScriptedWorker("/nonexistent", "test", 0) {}

  void AddCommitted(uint32_t id, MetricType t, uint8_t digits) {
    ASSERT_EQ(ScriptedWorker::AddCommitted(id, t, digits), Succeed);
  }
  FullScanResult FullScan(uint32_t id, MetricType t, Collect& c) {
    auto ch = inbox::NewResultCh<FullScanResult>();
    inbox.Push(FullScanReq{id, t, &c, ch});
    Serve();
    return ch->Receive();
  }
  RangeScanResult RangeScan(uint32_t id, MetricType t, uint32_t since, uint32_t until, Collect& c) {
    auto ch = inbox::NewResultCh<RangeScanResult>();
    inbox.Push(RangeScanReq{id, since, until, t, &c, ch});
    Serve();
    return ch->Receive();
  }
  // The current-value answer is sent like any other: the worker's pass ends without anyone
  // taking it (a pass that waited for its requester would never return here).
  std::vector<atree::CurrentValue> CurrentValues(std::vector<uint32_t> ids) {
    CollectValues c;
    auto ch = inbox::NewResultCh<ListCurrentValuesDone>();
    inbox.Push(ListCurrentValuesReq{std::move(ids), &c, ch});
    Serve();
    (void)ch->Receive();
    return c.got;
  }
  std::vector<atree::MetricInfo> ListMetrics(uint32_t start, uint32_t limit, uint8_t type = 0) {
    CollectMetrics c;
    auto ch = inbox::NewResultCh<ListMetricsDone>();
    inbox.Push(ListMetricsReq{start, limit, type, &c, ch});
    Serve();
    (void)ch->Receive();
    return c.got;
  }
  std::vector<uint32_t> ListedIDs(uint32_t start, uint32_t limit, uint8_t type = 0) {
    std::vector<uint32_t> ids;
    for (const atree::MetricInfo& m : ListMetrics(start, limit, type)) ids.push_back(m.MetricID);
    return ids;
  }
};

// ---- metrics --------------------------------------------------------------------------------

TEST_F(WorkerTest, AddIsAnsweredAtItsCommitAndDuplicatesAtOnce) {
  auto first = Add(7, Cumulative, 2);
  auto second = Add(7, Instant, 0);
  Serve();
  // The duplicate is answered at once; the add itself went to storage, while its answer
  // stays with the worker until the commit.
  EXPECT_EQ(second->Receive(), MetricDuplicate);
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  auto* add = std::get_if<storage::MetricAdd>(&items[0]);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->MetricID, 7u);
  EXPECT_EQ(add->MetricType, Cumulative);
  EXPECT_EQ(add->FracDigits, 2);

  // Before the commit the metric already exists for get.
  auto get = inbox::NewResultCh<GetMetricResult>();
  inbox.Push(GetMetricReq{7, get});
  Serve();
  GetMetricResult g = get->Receive();
  EXPECT_EQ(g.ResultCode, Succeed);
  EXPECT_EQ(g.MetricType, Cumulative);
  EXPECT_EQ(g.FracDigits, 2);

  EXPECT_FALSE(first->TryReceive().has_value());
  Commit(std::move(items));
  EXPECT_EQ(first->Receive(), Succeed);

  auto missing = inbox::NewResultCh<GetMetricResult>();
  inbox.Push(GetMetricReq{8, missing});
  Serve();
  EXPECT_EQ(missing->Receive().ResultCode, NoMetric);
}

// ---- appends --------------------------------------------------------------------------------

struct PrefixCase {
  const char* name;
  MetricType type;
  std::vector<proto::Measure> measures;
  uint8_t code;
  int64_t written;
  uint8_t digits = 0;
};

TEST_F(WorkerTest, AppendStoresThePrefixBeforeTheFirstRefusedMeasure) {
  const std::vector<PrefixCase> cases = {
      {"expired in the middle",
       Instant,
       {{100, 1}, {200, 2}, {150, 3}, {300, 4}},
       ExpiredMeasure,
       2},
      {"equal timestamp", Instant, {{100, 1}, {100, 2}}, ExpiredMeasure, 1},
      {"timestamp 0 on an empty metric", Instant, {{0, 1}}, ExpiredMeasure, 0},
      {"cumulative decrease", Cumulative, {{1, 5}, {2, 5}, {3, 7}, {4, 6}}, NonMonotonicValue, 3},
      {"instant may decrease", Instant, {{1, 5}, {2, 4}, {3, 7}}, Succeed, 3},
      {"nothing to append", Cumulative, {}, Succeed, 0},
      // Values the stream cannot hold as given; the measures after them are not stored.
      {"NaN in the middle", Instant, {{1, 1}, {2, std::nan("")}, {3, 2}}, InvalidValue, 1},
      {"infinity first", Instant, {{1, HUGE_VAL}, {2, 1}}, InvalidValue, 0},
      {"counter infinity", Cumulative, {{1, 1}, {2, HUGE_VAL}}, InvalidValue, 1},
      {"1e20 at 2 digits",
       Instant,
       {{1, 5}, {2, 99999999999999999999.0}, {3, 5}},
       InvalidValue,
       1,
       2},
      {"2^63 at 0 digits", Instant, {{1, 9223372036854775807.0}}, InvalidValue, 0},
      {"counter past 2^64 units", Cumulative, {{1, 1e12}, {2, 2e12}}, InvalidValue, 1, 7},
      {"offset past the signed range", Instant, {{1, -9e18}, {2, 9e18}, {3, 0}}, InvalidValue, 1},
      {"the widest offsets that fit", Instant, {{1, -4e18}, {2, 4e18}, {3, 0}}, Succeed, 3},
      {"the limits themselves", Instant, {{1, -92233720368547760.0}, {2, 0}}, Succeed, 2, 2},
  };
  uint32_t id = 100;
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    AddCommitted(++id, c.type, c.digits);
    MeasuresAppendResult r = AppendCommitted(id, c.measures);
    EXPECT_EQ(r.ResultCode, c.code);
    EXPECT_EQ(r.WrittenCount, c.written);
    Collect got;
    EXPECT_EQ(FullScan(id, c.type, got).ResultCode, QueryDone);
    ASSERT_EQ(got.got.size(), static_cast<size_t>(c.written));
    for (int64_t i = 0; i < c.written; ++i) {
      const proto::Measure& m = c.measures[static_cast<size_t>(c.written - 1 - i)];
      EXPECT_EQ(got.got[static_cast<size_t>(i)], (Fed{m.Timestamp, m.Value}));
    }
  }
}

TEST_F(WorkerTest, RefusalOnTheFirstMeasureIsAnsweredAtOnceWithoutStorage) {
  AddCommitted(1, Cumulative, 0);
  ASSERT_EQ(AppendCommitted(1, {{100, 10}}).ResultCode, Succeed);
  auto r = Append(1, {{50, 20}, {200, 30}});
  auto empty = Append(1, {});
  Serve();
  EXPECT_TRUE(TakeItems().empty());
  EXPECT_EQ(r->Receive().ResultCode, ExpiredMeasure);
  EXPECT_EQ(empty->Receive().WrittenCount, 0);
  // The metric is free again: the next append goes straight to storage.
  Append(1, {{200, 30}});
  Serve();
  EXPECT_EQ(TakeItems().size(), 1u);
}

TEST_F(WorkerTest, LastValueIsKeptAtTheMetricsPrecision) {
  AddCommitted(1, Cumulative, 2);
  ASSERT_EQ(AppendCommitted(1, {{100, 1.239}}).ResultCode, Succeed);
  auto cv = CurrentValues({1});
  ASSERT_EQ(cv.size(), 1u);
  EXPECT_EQ(cv[0].Value, 1.23);
  // 1.231 is below the value given (1.239) but not below the value stored (1.23).
  MeasuresAppendResult r = AppendCommitted(1, {{200, 1.231}, {300, 1.229}});
  EXPECT_EQ(r.ResultCode, NonMonotonicValue);
  EXPECT_EQ(r.WrittenCount, 1);
}

TEST_F(WorkerTest, SecondAppendOfAMetricWaitsForTheFirstCommitOthersAreServed) {
  AddCommitted(1, Instant, 0);
  AddCommitted(2, Instant, 0);
  auto a1 = Append(1, {{100, 1}});
  auto a2 = Append(1, {{200, 2}});
  auto b = Append(2, {{100, 5}});
  Serve();
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<storage::MeasuresAppend>(items[0]).MetricID, 1u);
  EXPECT_EQ(std::get<storage::MeasuresAppend>(items[1]).MetricID, 2u);
  EXPECT_FALSE(a1->TryReceive().has_value());

  // The waiting append is taken up by the commit that frees the metric, before anything else.
  Commit(std::move(items));
  EXPECT_EQ(a1->Receive().WrittenCount, 1);
  EXPECT_EQ(b->Receive().WrittenCount, 1);
  items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<storage::MeasuresAppend>(items[0]).MetricID, 1u);
  EXPECT_FALSE(a2->TryReceive().has_value());
  Commit(std::move(items));
  EXPECT_EQ(a2->Receive().WrittenCount, 1);
}

TEST_F(WorkerTest, WaitingAppendsKeepTheirOrder) {
  AddCommitted(1, Instant, 0);
  auto a1 = Append(1, {{100, 1}});
  auto a2 = Append(1, {{200, 2}});
  auto a3 = Append(1, {{150, 3}, {300, 3}});  // refused: 150 is older than 200
  Serve();
  CommitAll();  // a1 commits, a2 is taken up
  CommitAll();  // a2 commits, a3 is taken up and refused at once
  EXPECT_EQ(a1->Receive().ResultCode, Succeed);
  EXPECT_EQ(a2->Receive().ResultCode, Succeed);
  MeasuresAppendResult r3 = a3->Receive();
  EXPECT_EQ(r3.ResultCode, ExpiredMeasure);
  EXPECT_EQ(r3.WrittenCount, 0);
}

TEST_F(WorkerTest, ReadersSeeTheCommittedStateWhileAnAppendIsInFlight) {
  AddCommitted(1, Instant, 1);
  ASSERT_EQ(AppendCommitted(1, {{300, 7.0}}).ResultCode, Succeed);
  auto inFlight = Append(1, {{400, 7.5}});
  Serve();

  auto cv = CurrentValues({1});
  ASSERT_EQ(cv.size(), 1u);
  EXPECT_EQ(cv[0], (atree::CurrentValue{1, 300, 7.0}));
  Collect all;
  EXPECT_EQ(FullScan(1, Instant, all).ResultCode, QueryDone);
  EXPECT_EQ(all.got, (std::vector<Fed>{{300, 7.0}}));
  Collect range;
  EXPECT_EQ(RangeScan(1, Instant, 0, 1000, range).ResultCode, QueryDone);
  EXPECT_EQ(range.got, (std::vector<Fed>{{300, 7.0}}));

  CommitAll();
  EXPECT_EQ(inFlight->Receive().ResultCode, Succeed);
  cv = CurrentValues({1});
  EXPECT_EQ(cv[0], (atree::CurrentValue{1, 400, 7.5}));
}

// Measures whose deltas defeat the runs, so that a page fills after about 600 of them.
std::vector<proto::Measure> Noisy(uint32_t from, size_t n) {
  std::vector<proto::Measure> out;
  uint32_t t = from;
  for (size_t i = 0; i < n; ++i) {
    t += 1000 + static_cast<uint32_t>((i * 7919) % 5000);
    out.push_back({t, static_cast<double>((i * 104729) % 1000003) * 1000003.0});
  }
  return out;
}

TEST_F(WorkerTest, AFullPageIsCompletedAndTheMeasureStartsTheNextOne) {
  AddCommitted(1, Instant, 0);
  const auto ms = Noisy(1000, 3000);
  auto ch = Append(1, ms);
  Serve();
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  auto* grow = std::get_if<storage::MeasuresAppendWithGrow>(&items[0]);
  ASSERT_NE(grow, nullptr);
  ASSERT_GE(grow->DataPages.size(), 2u);
  EXPECT_EQ(grow->LastPageNo, 0u);
  EXPECT_FALSE(grow->Timestamps.empty());
  EXPECT_FALSE(grow->TailTimestamps.empty());
  EXPECT_FALSE(grow->TailValues.empty());

  // Every completed page is indexed under its first timestamp and carries its last one in
  // the anchor (the last four payload bytes); the pages follow one another without a gap.
  size_t next = 0;
  for (const storage::DataPayload& p : grow->DataPages) {
    ASSERT_EQ(p.Content->size(), static_cast<size_t>(storage::DataPageSize));
    EXPECT_EQ(p.Since, ms[next].Timestamp);
    EXPECT_LE(p.TimestampsSize + p.ValuesSize, storage::DataPagePayloadSize);
    const uint32_t anchor =
        bin::little::LoadUint32(p.Content->data() + storage::DataPagePayloadSize - 4);
    size_t last = next;
    while (last + 1 < ms.size() && ms[last + 1].Timestamp <= anchor) ++last;
    EXPECT_EQ(ms[last].Timestamp, anchor);
    next = last + 1;
  }
  ASSERT_LT(next, ms.size());

  Commit(std::move(items));
  EXPECT_EQ(ch->Receive().WrittenCount, 3000);
  // Memory holds the measures after the last completed page; the older ones are stored.
  Collect got;
  FullScanResult r = FullScan(1, Instant, got);
  EXPECT_EQ(r.ResultCode, UntilFound);
  EXPECT_EQ(r.LastPageNo, nextPageNo);
  ASSERT_EQ(got.got.size(), ms.size() - next);
  EXPECT_EQ(got.got.front(), (Fed{ms.back().Timestamp, ms.back().Value}));
  EXPECT_EQ(got.got.back(), (Fed{ms[next].Timestamp, ms[next].Value}));

  // The next page completion links to the page sealed last.
  Append(1, Noisy(ms.back().Timestamp, 1500));
  Serve();
  items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<storage::MeasuresAppendWithGrow>(items[0]).LastPageNo, nextPageNo);
}

// The storage writer lets go of a batch's items once it has handed back the commits; the
// committed page that readers still see must live on until the worker applies them.
TEST_F(WorkerTest, TheCommittedPageOutlivesTheStorageItem) {
  AddCommitted(1, Instant, 0);
  const auto first = Noisy(1000, 500);
  ASSERT_EQ(AppendCommitted(1, first).WrittenCount, 500);
  auto ch = Append(1, Noisy(first.back().Timestamp, 2000));
  Serve();
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  auto& grow = std::get<storage::MeasuresAppendWithGrow>(items[0]);
  storage::Changes changes;
  changes.Commits.push_back(
      storage::MeasuresAppendWithGrowCommited{grow.MetricID, 7, grow.IndexLevelTails});
  items.clear();  // the writer's batch is gone; the commit is not applied yet

  Collect got;
  EXPECT_EQ(FullScan(1, Instant, got).ResultCode, QueryDone);
  ASSERT_EQ(got.got.size(), first.size());
  EXPECT_EQ(got.got.front(), (Fed{first.back().Timestamp, first.back().Value}));
  EXPECT_EQ(got.got.back(), (Fed{first.front().Timestamp, first.front().Value}));

  inbox.Push(std::move(changes));
  Serve();
  EXPECT_EQ(ch->Receive().WrittenCount, 2000);
}

TEST_F(WorkerTest, AFirstMeasureThatOverflowsCarriesNoHeadBytes) {
  AddCommitted(1, Instant, 0);
  const auto ms = Noisy(1000, 5000);
  for (size_t i = 0; i < ms.size(); ++i) {
    Append(1, {ms[i]});
    Serve();
    auto items = TakeItems();
    ASSERT_EQ(items.size(), 1u);
    if (auto* grow = std::get_if<storage::MeasuresAppendWithGrow>(&items[0])) {
      EXPECT_TRUE(grow->Timestamps.empty());
      EXPECT_TRUE(grow->Values.empty());
      EXPECT_EQ(grow->TimestampsRewindOffset, 0);
      EXPECT_EQ(grow->ValuesRewindOffset, 0);
      ASSERT_EQ(grow->DataPages.size(), 1u);
      EXPECT_EQ(grow->DataPages[0].Since, ms[0].Timestamp);
      Commit(std::move(items));
      Collect got;
      EXPECT_EQ(FullScan(1, Instant, got).ResultCode, UntilFound);
      EXPECT_EQ(got.got, (std::vector<Fed>{{ms[i].Timestamp, ms[i].Value}}));
      return;
    }
    Commit(std::move(items));
  }
  FAIL() << "no page was completed";
}

// ---- scans ----------------------------------------------------------------------------------

TEST_F(WorkerTest, ScansAreRefusedForAMissingMetricOrTheOtherType) {
  AddCommitted(1, Cumulative, 0);
  Collect c;
  EXPECT_EQ(FullScan(2, Cumulative, c).ResultCode, NoMetric);
  EXPECT_EQ(RangeScan(2, Cumulative, 0, 10, c).ResultCode, NoMetric);
  EXPECT_EQ(FullScan(1, Instant, c).ResultCode, WrongMetricType);
  EXPECT_EQ(RangeScan(1, Instant, 0, 10, c).ResultCode, WrongMetricType);
  // The type check comes before the lock: a metric whose add is in flight answers at once.
  Add(3, Instant, 0);
  Serve();
  EXPECT_EQ(FullScan(3, Cumulative, c).ResultCode, WrongMetricType);
  EXPECT_TRUE(c.got.empty());
}

TEST_F(WorkerTest, RangeScanFeedsTheInclusiveRangeNewestFirst) {
  AddCommitted(1, Instant, 0);
  ASSERT_EQ(AppendCommitted(1, Series(100, 100, 5)).ResultCode, Succeed);  // 100 ... 500
  struct Case {
    uint32_t since, until;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {200, 400, {400, 300, 200}},
      {201, 399, {300}},
      {0, UINT32_MAX, {500, 400, 300, 200, 100}},
      {501, 900, {}},
      {0, 99, {}},
      {300, 300, {300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.since << ".." << c.until);
    Collect got;
    EXPECT_EQ(RangeScan(1, Instant, c.since, c.until, got).ResultCode, QueryDone);
    std::vector<uint32_t> ts;
    for (const Fed& f : got.got) ts.push_back(f.ts);
    EXPECT_EQ(ts, c.want);
  }
}

TEST_F(WorkerTest, RangeScanTellsWhetherTheRangeContinuesOnStoredPages) {
  AddCommitted(1, Instant, 0);
  const auto ms = Noisy(1000, 2500);
  ASSERT_EQ(AppendCommitted(1, ms).WrittenCount, 2500);
  Collect all;
  ASSERT_EQ(FullScan(1, Instant, all).ResultCode, UntilFound);
  const uint32_t oldestInMemory = all.got.back().ts;
  const uint32_t newest = all.got.front().ts;

  Collect c1;
  EXPECT_EQ(RangeScan(1, Instant, oldestInMemory + 1, newest, c1).ResultCode, QueryDone);
  Collect c2;
  RangeScanResult r = RangeScan(1, Instant, 0, newest, c2);
  EXPECT_EQ(r.ResultCode, UntilFound);
  EXPECT_EQ(r.LastPageNo, nextPageNo);
  EXPECT_EQ(c2.got.size(), all.got.size());
  Collect c3;
  EXPECT_EQ(RangeScan(1, Instant, 0, oldestInMemory - 1, c3).ResultCode, UntilNotFound);
  EXPECT_TRUE(c3.got.empty());
}

// A range that ends before the head page's first measure is answered from the page's anchor;
// the answers must be those of a scan of the page, also while an append that seals the page
// is in flight (the sealed page's anchor then holds its newest timestamp, and the new head
// page's anchor a timestamp newer than every committed one).
TEST_F(WorkerTest, RangesAtTheHeadPagesFirstMeasureAnswerAsAScanOfThePage) {
  AddCommitted(1, Instant, 0);
  const auto ms = Noisy(1000, 2500);
  ASSERT_EQ(AppendCommitted(1, ms).WrittenCount, 2500);
  Collect head;
  ASSERT_EQ(FullScan(1, Instant, head).ResultCode, UntilFound);
  ASSERT_GE(head.got.size(), 3u);
  std::vector<uint32_t> headTs;
  for (const Fed& f : head.got) headTs.push_back(f.ts);
  const uint32_t first = headTs.back();
  const uint32_t second = headTs[headTs.size() - 2];
  const uint32_t newest = headTs.front();

  struct Case {
    const char* name;
    uint32_t since, until;
    bool reference;
    uint8_t code;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"ends before the first measure", 0, first - 1, false, UntilNotFound, {}},
      {"reference before the first measure", first - 10, first - 1, true, UntilNotFound, {}},
      {"ends at the first measure", 0, first, false, UntilFound, {first}},
      {"only the first measure", first, first, false, QueryDone, {first}},
      {"the first measure as the reference", second, newest, true, QueryDone, headTs},
  };
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << when << ": " << c.name);
      Collect got;
      auto ch = inbox::NewResultCh<RangeScanResult>();
      inbox.Push(RangeScanReq{1, c.since, c.until, Instant, &got, ch, c.reference});
      Serve();
      EXPECT_EQ(ch->Receive().ResultCode, c.code);
      std::vector<uint32_t> ts;
      for (const Fed& f : got.got) ts.push_back(f.ts);
      EXPECT_EQ(ts, c.want);
    }
  };
  check("committed");
  auto inFlight = Append(1, Noisy(newest, 1500));
  Serve();
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<storage::MeasuresAppendWithGrow>(items[0]));
  check("while the page is sealed by an append in flight");
  Commit(std::move(items));
  EXPECT_EQ(inFlight->Receive().WrittenCount, 1500);
}

TEST_F(WorkerTest, CurrentValuesSkipMissingMetricsAndRepeatAsAsked) {
  AddCommitted(5, Instant, 0);
  ASSERT_EQ(AppendCommitted(5, {{10, 3}}).ResultCode, Succeed);
  AddCommitted(6, Cumulative, 0);
  auto cv = CurrentValues({5, 9, 6, 5});
  EXPECT_EQ(cv, (std::vector<atree::CurrentValue>{{5, 10, 3}, {6, 0, 0}, {5, 10, 3}}));
}

// ---- waiting and deletion -------------------------------------------------------------------

TEST_F(WorkerTest, RequestsWaitingForAnAddAreServedAtItsCommitInOrder) {
  auto add = Add(1, Instant, 0);
  auto a1 = Append(1, {{100, 1}});
  Collect scan;
  auto s = inbox::NewResultCh<FullScanResult>();
  inbox.Push(FullScanReq{1, Instant, &scan, s});
  auto a2 = Append(1, {{200, 2}});
  Serve();
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 1u);  // only the add

  Commit(std::move(items));
  EXPECT_EQ(add->Receive(), Succeed);
  // a1 went to storage; the scan, behind it, was served on the committed (empty) metric;
  // a2 waits for a1.
  EXPECT_EQ(s->Receive().ResultCode, QueryDone);
  EXPECT_TRUE(scan.got.empty());
  items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<storage::MeasuresAppend>(items[0]).Timestamps.size(), 4u);  // {100, 1}
  EXPECT_FALSE(a1->TryReceive().has_value());
  Commit(std::move(items));
  CommitAll();
  EXPECT_EQ(a1->Receive().ResultCode, Succeed);
  EXPECT_EQ(a2->Receive().ResultCode, Succeed);
}

TEST_F(WorkerTest, DeletingAMetricAnswersItsWaitingRequestsNoMetric) {
  AddCommitted(1, Instant, 0);
  ASSERT_EQ(AppendCommitted(1, {{100, 1}}).ResultCode, Succeed);
  auto del = inbox::NewResultCh<DeleteMetricResult>();
  inbox.Push(DeleteMetricReq{1, del});
  auto app = Append(1, {{200, 2}});
  Collect c;
  auto full = inbox::NewResultCh<FullScanResult>();
  inbox.Push(FullScanReq{1, Instant, &c, full});
  auto range = inbox::NewResultCh<RangeScanResult>();
  inbox.Push(RangeScanReq{1, 0, 1000, Instant, &c, range});
  Serve();
  auto items = TakeItems();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<storage::MetricDelete>(items[0]));

  Commit(std::move(items));
  EXPECT_EQ(app->Receive().ResultCode, NoMetric);
  EXPECT_EQ(full->Receive().ResultCode, NoMetric);
  EXPECT_EQ(range->Receive().ResultCode, NoMetric);
  EXPECT_EQ(del->Receive().ResultCode, Succeed);
  EXPECT_TRUE(c.got.empty());
  EXPECT_EQ(w->FindMetric(1), nullptr);

  // The ID can be added again and starts empty.
  AddCommitted(1, Cumulative, 0);
  Collect after;
  EXPECT_EQ(FullScan(1, Cumulative, after).ResultCode, QueryDone);
  EXPECT_TRUE(after.got.empty());
}

TEST_F(WorkerTest, DeletingMeasuresEmptiesTheMetricAtTheCommit) {
  AddCommitted(1, Cumulative, 0);
  ASSERT_EQ(AppendCommitted(1, {{100, 50}}).ResultCode, Succeed);
  auto del = inbox::NewResultCh<DeleteMeasuresResult>();
  inbox.Push(DeleteMeasuresReq{1, 0, del});
  auto app = Append(1, {{50, 1}});  // older and smaller: accepted once the measures are gone
  Serve();
  // Until the commit the metric still reports its measures.
  EXPECT_EQ(CurrentValues({1}), (std::vector<atree::CurrentValue>{{1, 100, 50}}));
  CommitAll();
  EXPECT_EQ(del->Receive().ResultCode, NoMeasuresToDelete);
  CommitAll();
  EXPECT_EQ(app->Receive().ResultCode, Succeed);
  Collect c;
  EXPECT_EQ(FullScan(1, Cumulative, c).ResultCode, QueryDone);
  EXPECT_EQ(c.got, (std::vector<Fed>{{50, 1}}));
}

// The metric list shows the committed metrics: an add in flight is not listed yet, a deletion
// in flight still is, with the state the commits left (a measures deletion's included), and an
// append in flight shows the measure before it.
TEST_F(WorkerTest, MetricListsShowTheCommittedMetricsInIDOrder) {
  AddCommitted(30, Instant, 2);
  AddCommitted(10, Cumulative, 0);
  AddCommitted(20, Instant, 1);
  ASSERT_EQ(AppendCommitted(30, {{100, 1.5}}).ResultCode, Succeed);
  ASSERT_EQ(AppendCommitted(10, {{100, 7}}).ResultCode, Succeed);

  auto add = Add(15, Cumulative, 3);
  auto del = inbox::NewResultCh<DeleteMetricResult>();
  inbox.Push(DeleteMetricReq{20, del});
  auto delMeasures = inbox::NewResultCh<DeleteMeasuresResult>();
  inbox.Push(DeleteMeasuresReq{10, 0, delMeasures});
  auto app = Append(30, {{200, 2.5}});
  Serve();
  const std::vector<atree::MetricInfo> before = {{10, Cumulative, 0, true, 100, 7},
                                                 {20, Instant, 1, false, 0, 0},
                                                 {30, Instant, 2, true, 100, 1.5}};
  EXPECT_EQ(ListMetrics(0, 100), before);

  CommitAll();
  ASSERT_EQ(add->Receive(), Succeed);
  ASSERT_EQ(del->Receive().ResultCode, Succeed);
  ASSERT_EQ(delMeasures->Receive().ResultCode, NoMeasuresToDelete);
  ASSERT_EQ(app->Receive().ResultCode, Succeed);
  const std::vector<atree::MetricInfo> after = {{10, Cumulative, 0, false, 0, 0},
                                                {15, Cumulative, 3, false, 0, 0},
                                                {30, Instant, 2, true, 200, 2.5}};
  EXPECT_EQ(ListMetrics(0, 100), after);

  struct Case {
    uint32_t start, limit;
    uint8_t type;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {0, 1, 0, {10}},           {11, 1, 0, {15}},        {11, 2, 0, {15, 30}},
      {31, 100, 0, {}},          {0, 100, Instant, {30}}, {0, 1, Cumulative, {10}},
      {12, 5, Cumulative, {15}}, {16, 5, Cumulative, {}}, {0xFFFFFFFF, 1, 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ListedIDs(c.start, c.limit, c.type), c.want)
        << "from " << c.start << " limit " << c.limit << " type " << int(c.type);
}

// Scans that read stored pages hold up no deletion: it is answered at its commit, and the
// lists and appends after it see the state it left. The pages it frees stay held from reuse
// until every scan that started before it has ended; a scan that started after it does not
// hold it, and a deletion with no scan running holds nothing.
TEST_F(WorkerTest, DeletesBesideRunningScansGoAheadAndHoldTheirPagesUntilOlderScansEnd) {
  AddCommitted(1, Instant, 0);
  AddCommitted(2, Instant, 0);
  AddCommitted(3, Instant, 0);
  for (uint32_t id : {1u, 2u, 3u})
    ASSERT_EQ(AppendCommitted(id, Noisy(1000, 2500)).WrittenCount, 2500);
  const auto commitDeletion = [&](const char* what) {
    auto items = TakeItems();
    ASSERT_EQ(items.size(), 1u) << what;
    Commit(std::move(items));
  };

  // Scan A of metric 1 continues on stored pages and is not ended yet.
  Collect a;
  const FullScanResult scanA = FullScan(1, Instant, a);
  ASSERT_EQ(scanA.ResultCode, UntilFound);

  // Metric 1's measures go at once; its pages are held for A.
  auto delMeasures = inbox::NewResultCh<DeleteMeasuresResult>();
  inbox.Push(DeleteMeasuresReq{1, 0, delMeasures});
  Serve();
  commitDeletion("measures delete");
  EXPECT_EQ(delMeasures->Receive().ResultCode, NoMeasuresToDelete);
  EXPECT_EQ(hold.Holds(), 1);
  Collect emptied;
  EXPECT_EQ(FullScan(1, Instant, emptied).ResultCode, QueryDone);
  EXPECT_TRUE(emptied.got.empty());
  ASSERT_EQ(AppendCommitted(1, {{5, 1}}).ResultCode, Succeed);

  // Scan B of metric 2 starts after that deletion; the delete of metric 2 goes at once too.
  Collect b;
  const RangeScanResult scanB = RangeScan(2, Instant, 0, UINT32_MAX, b);
  ASSERT_EQ(scanB.ResultCode, UntilFound);
  EXPECT_NE(scanB.Scan, scanA.Scan);
  auto delMetric = inbox::NewResultCh<DeleteMetricResult>();
  inbox.Push(DeleteMetricReq{2, delMetric});
  Serve();
  commitDeletion("metric delete");
  EXPECT_EQ(delMetric->Receive().ResultCode, Succeed);
  EXPECT_EQ(hold.Holds(), 2);
  Collect none;
  EXPECT_EQ(FullScan(2, Instant, none).ResultCode, NoMetric);

  // A ends: the first deletion's pages are free to go; B still holds the second's.
  inbox.Push(ScanDone{1, scanA.Scan});
  Serve();
  EXPECT_EQ(hold.Holds(), 1);
  // B ends, after its metric went.
  inbox.Push(ScanDone{2, scanB.Scan});
  Serve();
  EXPECT_EQ(hold.Holds(), 0);

  // With no scan running a deletion holds nothing.
  auto delIdle = inbox::NewResultCh<DeleteMetricResult>();
  inbox.Push(DeleteMetricReq{3, delIdle});
  Serve();
  commitDeletion("idle delete");
  EXPECT_EQ(delIdle->Receive().ResultCode, Succeed);
  EXPECT_FALSE(hold.Held());
}

TEST_F(WorkerTest, DeletesOfAMissingMetricAreAnsweredNoMetric) {
  auto d1 = inbox::NewResultCh<DeleteMetricResult>();
  auto d2 = inbox::NewResultCh<DeleteMeasuresResult>();
  inbox.Push(DeleteMetricReq{3, d1});
  inbox.Push(DeleteMeasuresReq{3, 0, d2});
  Serve();
  EXPECT_EQ(d1->Receive().ResultCode, NoMetric);
  EXPECT_EQ(d2->Receive().ResultCode, NoMetric);
  EXPECT_TRUE(TakeItems().empty());
}

// ---- commits and the loop -------------------------------------------------------------------

TEST_F(WorkerTest, ASnapshotRequestTakesTheNextNumber) {
  // The snapshot is written into the worker's directory before the number is sent.
  const testsupport::TempDir dir("worker_test");
  w = New(Options{&inbox, &storageInbox, dir.Path(), "test", &exitCh, &wg, 0});
  for (int64_t want : {1, 2}) {
    storage::Changes ch;
    ch.SnapshotNumberCh = inbox::NewResultCh<int64_t>();
    auto n = ch.SnapshotNumberCh;
    inbox.Push(std::move(ch));
    Serve();
    EXPECT_EQ(n->Receive(), want);
    EXPECT_TRUE(std::filesystem::exists(dir.File("test.snapshot_" + std::to_string(want))));
  }
}

TEST_F(WorkerTest, BrokenInvariantsStopTheProcess) {
  EXPECT_EXIT(
      {
        inbox.Push(std::monostate{});
        Serve();
      },
      testing::ExitedWithCode(20), "");
  EXPECT_EXIT(
      {
        storage::Changes ch;
        ch.Commits.push_back(storage::MetricAddCommited{42});
        inbox.Push(std::move(ch));
        Serve();
      },
      testing::ExitedWithCode(16), "");
  EXPECT_EXIT(
      {
        storage::Changes ch;
        ch.Commits.push_back(storage::MeasuresAppendCommited{42});
        inbox.Push(std::move(ch));
        Serve();
      },
      testing::ExitedWithCode(13), "");
  EXPECT_EXIT(
      {
        inbox.Push(ScanDone{1, 99});  // no such scan runs
        Serve();
      },
      testing::ExitedWithCode(17), "");
}

TEST_F(WorkerTest, ExitSignalEndsTheLoopAndMarksTheWaitGroup) {
  wg.Add(1);
  std::thread t([&] { w->Run(); });
  exitCh.Fire();
  wg.Wait();
  t.join();
}

// Answers decided before the exit signal fires are all sent before Run marks the wait group,
// even those the notifier had not sent yet.
TEST_F(WorkerTest, RunSendsEveryDecidedAnswerBeforeItEnds) {
  std::vector<inbox::ResultCh<GetMetricResult>> chs;
  for (int i = 0; i < 50000; ++i) {
    chs.push_back(inbox::NewResultCh<GetMetricResult>());
    inbox.Push(GetMetricReq{42, chs.back()});
  }
  wg.Add(1);
  std::thread loop([&] { w->Run(); });
  // One pass serves every item and hands its answers over only once it is done.
  EXPECT_EQ(chs[0]->Receive().ResultCode, NoMetric);
  exitCh.Fire();
  wg.Wait();
  for (size_t i = 1; i < chs.size(); ++i) {
    std::optional<GetMetricResult> r = chs[i]->TryReceive();
    ASSERT_TRUE(r) << "answer " << i << " not sent";
    EXPECT_EQ(r->ResultCode, NoMetric);
  }
  loop.join();
}

// The real loop, a storage task that commits whatever piles up, and clients that append to
// shared and private metrics while others read. Run under ThreadSanitizer.
TEST_F(WorkerTest, ConcurrentClientsThroughTheLoop) {
  std::atomic<bool> stop{false};
  std::thread storageTask([&] {
    while (!stop.load()) {
      inbox::Wakeup wk = storageInbox.WaitFor(exitCh, std::chrono::milliseconds(5));
      if (!wk.ready) continue;
      auto items = storageInbox.Drain();
      for (auto& item : items) {
        if (auto* x = std::get_if<storage::MeasuresAppendWithGrow>(&item)) {
          // The writer reads the views and seals the pages on its own task.
          uint32_t sum = 0;
          for (uint8_t b : x->TailTimestamps) sum += b;
          for (auto& p : x->DataPages)
            (*p.Content)[storage::DataPageSize - 1] = static_cast<uint8_t>(sum);
        }
      }
      inbox.Push(Committed(std::move(items)));
    }
  });
  wg.Add(1);
  std::thread loop([&] { w->Run(); });

  constexpr int kClients = 8;
  constexpr int kBatches = 40;
  constexpr uint32_t kShared = 1000;
  auto ask = [&](auto req, auto ch) {
    inbox.Push(std::move(req));
    return ch->Receive();
  };
  {
    auto ch = inbox::NewResultCh<uint8_t>();
    ASSERT_EQ(ask(AddMetricReq{kShared, Instant, 0, ch}, ch), Succeed);
  }
  std::atomic<int64_t> sharedWritten{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const uint32_t own = static_cast<uint32_t>(c + 1);
      auto add = inbox::NewResultCh<uint8_t>();
      EXPECT_EQ(ask(AddMetricReq{own, Cumulative, 1, add}, add), Succeed);
      for (int b = 0; b < kBatches; ++b) {
        auto ms = Noisy(static_cast<uint32_t>(b) * 10000000u, 50);
        for (size_t i = 0; i < ms.size(); ++i)
          ms[i].Value = b * 1000000.0 + static_cast<double>(i) * 1.5;  // never decreasing
        auto a = inbox::NewResultCh<MeasuresAppendResult>();
        EXPECT_EQ(ask(AppendMeasuresReq{own, ms, a}, a).WrittenCount, 50);
        // Every client offers the same batches of the shared metric; a batch is stored whole
        // by the first to offer it, or not at all once a newer one is in.
        auto s = inbox::NewResultCh<MeasuresAppendResult>();
        sharedWritten +=
            ask(AppendMeasuresReq{kShared, Series(b * 10 + 1, 1, 10), s}, s).WrittenCount;
        Collect scan;
        auto f = inbox::NewResultCh<FullScanResult>();
        ask(FullScanReq{own, Cumulative, &scan, f}, f);
        for (size_t i = 1; i < scan.got.size(); ++i) EXPECT_GT(scan.got[i - 1].ts, scan.got[i].ts);
        CollectValues cv;
        auto l = inbox::NewResultCh<ListCurrentValuesDone>();
        inbox.Push(ListCurrentValuesReq{{own, kShared}, &cv, l});
        l->Receive();
        EXPECT_EQ(cv.got.size(), 2u);
      }
    });
  }
  for (auto& t : clients) t.join();

  Collect shared;
  auto f = inbox::NewResultCh<FullScanResult>();
  ask(FullScanReq{kShared, Instant, &shared, f}, f);
  EXPECT_EQ(static_cast<int64_t>(shared.got.size()), sharedWritten.load());
  ASSERT_FALSE(shared.got.empty());
  EXPECT_EQ(shared.got.front().ts, static_cast<uint32_t>(kBatches * 10));
  EXPECT_EQ(shared.got.size() % 10, 0u);
  for (size_t i = 1; i < shared.got.size(); ++i) EXPECT_GT(shared.got[i - 1].ts, shared.got[i].ts);

  exitCh.Fire();
  loop.join();
  stop = true;
  storageTask.join();
}

// ---- notifier -------------------------------------------------------------------------------

// Lists long enough to wake the helpers and short ones, handed over just before Stop, which
// must have sent every answer to its own requester when it returns; some requesters wait
// while the answers are sent, the others look only after Stop. Repeated, so that Stop comes
// in every phase of the senders.
TEST(NotifierTest, StopReturnsOnceEveryAnswerHandedOverIsSent) {
  constexpr int kAnswers = 1200;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<inbox::ResultCh<MeasuresAppendResult>> chs;
    for (int i = 0; i < kAnswers; ++i) chs.push_back(inbox::NewResultCh<MeasuresAppendResult>());
    std::atomic<int> wrong{0};
    std::atomic<int> received{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < kAnswers; i += 300) {
      waiting.emplace_back([&, i] {
        if (chs[static_cast<size_t>(i)]->Receive().WrittenCount != i) ++wrong;
        ++received;
      });
    }
    Notifier n(3);
    Replies replies;
    int next = 0;
    for (int size : {1, 400, 7, 792}) {
      for (int k = 0; k < size; ++k, ++next)
        replies.Add(chs[static_cast<size_t>(next)], MeasuresAppendResult{Succeed, next});
      n.Hand(replies);
      EXPECT_TRUE(replies.Empty());
    }
    ASSERT_EQ(next, kAnswers);
    n.Stop();
    int missing = 0;
    for (int i = 0; i < kAnswers; ++i) {
      if (i % 300 == 0) continue;
      std::optional<MeasuresAppendResult> r = chs[static_cast<size_t>(i)]->TryReceive();
      if (!r) {
        ++missing;
        continue;
      }
      EXPECT_EQ(r->WrittenCount, i);
    }
    EXPECT_EQ(missing, 0) << "answers not sent when Stop returned";
    for (int ms = 0; ms < 10000 && received.load() < static_cast<int>(waiting.size()); ++ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (received.load() < static_cast<int>(waiting.size())) {
      ADD_FAILURE() << "a waiting requester got no answer";
      for (int i = 0; i < kAnswers; i += 300)
        chs[static_cast<size_t>(i)]->Send(MeasuresAppendResult{0, -1});
    }
    for (std::thread& t : waiting) t.join();
    EXPECT_EQ(wrong.load(), 0);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zolt::worker
