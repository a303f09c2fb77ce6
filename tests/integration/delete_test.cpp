// Deleting metrics and their measures against the real server: a deletion goes ahead beside
// the lists that read the metric's stored pages, frees exactly the pages the metric used (as
// the log records them) without handing them out while such a list runs, and leaves the
// metric gone, or present and empty.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "file/file.h"
#include "sealed_fixture.h"
#include "server_harness.h"
#include "storage/wal_reader.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
using zolt::proto::Measure;

// The records of every packet of the database's log.
std::vector<zolt::storage::Record> LogRecords(const Server& s) {
  std::vector<zolt::storage::Record> out;
  for (const std::string& name : ListDir(s.DataDir())) {
    if (name.find(".wal_") == std::string::npos) continue;
    auto f = zolt::file::File::Open(s.DataDir() + "/" + name, O_RDONLY, 0);
    EXPECT_TRUE(f.has_value());
    zolt::file::FileReader src(*f, 1 << 20);
    zolt::storage::WALReader r(src, *f->Size());
    for (;;) {
      auto p = r.NextPacket();
      EXPECT_TRUE(p.has_value()) << p.error().Text();
      if (!p || p->Records.empty()) break;
      for (auto& rec : p->Records) out.push_back(std::move(rec));
    }
  }
  return out;
}

// The data and index pages that the log says a metric's appends sealed.
struct Pages {
  std::set<uint32_t> data, index;
};
Pages SealedBy(const std::vector<zolt::storage::Record>& log, uint32_t id) {
  Pages out;
  for (const auto& rec : log) {
    const auto* g = std::get_if<zolt::storage::MeasuresAppendWithGrowRecord>(&rec);
    if (g == nullptr || g->MetricID != id) continue;
    out.data.insert(g->DataPageTail.PageNo);
    for (const auto& d : g->DataPages) out.data.insert(d.PageNo);
    for (const auto& l : g->ChangedIndexLevels) {
      if (l.IndexPageTail) out.index.insert(l.IndexPageTail->PageNo);
      for (const auto& p : l.IndexPages) out.index.insert(p.PageNo);
    }
  }
  return out;
}

template <class Rec>
const Rec* LastOf(const std::vector<zolt::storage::Record>& log, uint32_t id) {
  const Rec* found = nullptr;
  for (const auto& rec : log)
    if (const auto* r = std::get_if<Rec>(&rec); r && r->MetricID == id) found = r;
  return found;
}

uint16_t ServerCode(const zolt::client::CallError& e) {
  return e.ServerError() ? e.ServerError()->Code : 0;
}

class Deletes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Err();
    c = Connect(server.Port());
    ASSERT_TRUE(c);
  }
  Server server;
  std::unique_ptr<zolt::client::Connection> c;
};

// A client that asks for a long list and reads nothing holds up neither the deletes of the
// metric nor the lists and appends after them. The log rotates after every batch, so a
// deletion's pages would reach the free lists at once and the pages sealed after it would
// take their numbers: the stuck list still reads, to its end, what the metric held when it
// asked. Each call on the other connection waits at most WireClient::kTimeout, less than the
// send timeout that would cut the stuck list off.
TEST(DeletesBesideAStuckList, GoAheadAtOnceAndItsPagesAreReusedOnlyOnceItEnds) {
  Server::Config cfg;
  cfg.extra = "rotateAfterBytes = 1\n";
  Server server(cfg);
  ASSERT_TRUE(server.Start()) << server.Err();
  auto c = Connect(server.Port());
  ASSERT_TRUE(c);
  // 400000 cumulative records make an 8 MB answer, more than the socket buffers hold.
  const std::vector<Measure> ms = Irregular(400000, 3, true, 2);
  ASSERT_TRUE(c->AddMetric({5, zolt::Cumulative, 2}));
  ASSERT_TRUE(AppendAll(*c, 5, ms));

  WireClient stuck(server.Port(), 4096);
  ASSERT_TRUE(stuck.Open());
  ASSERT_TRUE(stuck.Send(ListAllCumulative(5)));
  ASSERT_TRUE(stuck.Prefetch(65536));  // the list is on the stored pages

  WireClient k(server.Port());
  ASSERT_TRUE(k.Open());
  // Its measures go at once; later lists see it empty, appends go on and seal new pages.
  EXPECT_EQ(k.Status(DeleteMeasures(5, 0)), 0);
  auto empty = k.ListAllCumulative(5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::vector<Measure> again = Irregular(150000, 4, true, 2);
  ASSERT_TRUE(AppendAll(*c, 5, again));
  auto refilled = c->ListAllCumulativeMeasures(5);
  ASSERT_TRUE(refilled) << refilled.error().Text();
  EXPECT_EQ(Difference(*refilled, CumulativeAnswer(again, 0, UINT64_MAX)), "");
  // Then the metric goes at once too, and later lists find no metric.
  EXPECT_EQ(k.Status(DeleteMetric(5)), 0);
  const WireClient::Stream gone = k.Call(ListAllCumulative(5), kCumulativeRecord);
  EXPECT_EQ(gone.end, WireClient::End::ErrorReply);
  EXPECT_EQ(gone.error, kErrNoMetric);
  // Another metric seals pages meanwhile.
  ASSERT_TRUE(c->AddMetric({6, zolt::Cumulative, 2}));
  ASSERT_TRUE(AppendAll(*c, 6, again));
  const size_t pagesWhileStuck = ReadStoredPages(server.DataDir() + "/test.data").size();

  // The stuck list's answer is whole: what the metric held when it was asked.
  const WireClient::Stream answer = stuck.ReadStream(kCumulativeRecord);
  ASSERT_EQ(answer.end, WireClient::End::EndByte);
  std::vector<CumulativeMeasure> got;
  for (const Bytes& r : answer.records) {
    const auto m = CumulativeOf(r);
    got.push_back({m.Timestamp, m.Value, m.Total});
  }
  EXPECT_EQ(got.size(), ms.size());
  EXPECT_EQ(Difference(got, CumulativeAnswer(ms, 0, UINT64_MAX)), "");

  // Once it has ended the freed pages are taken again: the file hardly grows.
  ASSERT_TRUE(c->AddMetric({7, zolt::Cumulative, 2}));
  ASSERT_TRUE(AppendAll(*c, 7, ms));
  EXPECT_LE(ReadStoredPages(server.DataDir() + "/test.data").size(), pagesWhileStuck + 4);
  auto listed = c->ListAllCumulativeMeasures(7);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(Difference(*listed, CumulativeAnswer(ms, 0, UINT64_MAX)), "");
  auto other = c->ListAllCumulativeMeasures(6);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(Difference(*other, CumulativeAnswer(again, 0, UINT64_MAX)), "");
}

// A server killed while a stuck list holds a deletion's pages back: the log that records the
// deletion was kept, so the restart frees them from it, once; the metric that kept its pages
// lists what it held, and a new metric takes the freed pages instead of growing the file.
TEST(DeletesBesideAStuckList, AKillWhileTheirPagesAreHeldNeitherLosesNorReusesThemTwice) {
  Server::Config cfg;
  cfg.extra = "rotateAfterBytes = 1\n";
  Server server(cfg);
  ASSERT_TRUE(server.Start()) << server.Err();
  const std::vector<Measure> ms = Irregular(400000, 5, true, 2);
  const std::vector<Measure> kept = Irregular(100000, 6, false, 1);
  {
    auto c = Connect(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddMetric({5, zolt::Cumulative, 2}));
    ASSERT_TRUE(c->AddMetric({6, zolt::Instant, 1}));
    ASSERT_TRUE(AppendAll(*c, 5, ms));
    ASSERT_TRUE(AppendAll(*c, 6, kept));
  }
  WireClient stuck(server.Port(), 4096);
  ASSERT_TRUE(stuck.Send(ListAllCumulative(5)));
  ASSERT_TRUE(stuck.Prefetch(65536));
  WireClient k(server.Port());
  ASSERT_EQ(k.Status(DeleteMetric(5)), 0);
  ASSERT_EQ(k.Status(AddMetric(7, kCumulative, 2)), 0);  // a batch after the held deletion
  const size_t pagesBefore = ReadStoredPages(server.DataDir() + "/test.data").size();
  EXPECT_EQ(server.Stop(9), -1);

  ASSERT_TRUE(server.Start()) << server.Err();
  auto c = Connect(server.Port());
  ASSERT_TRUE(c);
  auto gone = c->GetMetric(5);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  ASSERT_TRUE(AppendAll(*c, 7, ms));
  EXPECT_LE(ReadStoredPages(server.DataDir() + "/test.data").size(), pagesBefore + 4);
  auto listed = c->ListAllCumulativeMeasures(7);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(Difference(*listed, CumulativeAnswer(ms, 0, UINT64_MAX)), "");
  auto other = c->ListAllInstantMeasures(6);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(Difference(*other, InstantAnswer(kept, 0, UINT64_MAX)), "");
}

TEST_F(Deletes, ADeletedMetricIsGoneFreesItsPagesAndCanBeAddedAgainEmpty) {
  const std::vector<Measure> ms = Irregular(200000, 4, false, 2);
  ASSERT_TRUE(c->AddMetric({9, zolt::Instant, 2}));
  ASSERT_TRUE(c->AddMetric({10, zolt::Instant, 2}));  // a neighbour whose pages interleave
  for (size_t at = 0; at < ms.size(); at += 50000) {
    std::vector<Measure> part(ms.begin() + at, ms.begin() + at + 50000);
    ASSERT_TRUE(AppendAll(*c, 9, part));
    ASSERT_TRUE(AppendAll(*c, 10, part));
  }
  ASSERT_TRUE(c->DeleteMetric(9));

  const auto log = LogRecords(server);
  const Pages sealed = SealedBy(log, 9);
  EXPECT_GT(sealed.data.size(), 128u);
  EXPECT_FALSE(sealed.index.empty());
  const auto* rec = LastOf<zolt::storage::MetricDeleteRecord>(log, 9);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::set<uint32_t>(rec->FreeDataPages.begin(), rec->FreeDataPages.end()), sealed.data);
  EXPECT_EQ(rec->FreeDataPages.size(), sealed.data.size()) << "each page once";
  EXPECT_EQ(std::set<uint32_t>(rec->FreeIndexPages.begin(), rec->FreeIndexPages.end()),
            sealed.index);
  EXPECT_EQ(rec->FreeIndexPages.size(), sealed.index.size());

  // Every request about it answers NoMetric; the neighbour is untouched.
  auto get = c->GetMetric(9);
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->has_value());
  EXPECT_EQ(ServerCode(c->ListAllInstantMeasures(9).error()), zolt::proto::ErrNoMetric);
  EXPECT_EQ(ServerCode(c->ListInstantMeasures({9, 0, UINT32_MAX}).error()),
            zolt::proto::ErrNoMetric);
  EXPECT_EQ(ServerCode(c->AppendMeasures({9, {{5, 1}}}).error()), zolt::proto::ErrNoMetric);
  EXPECT_EQ(ServerCode(c->DeleteMetric(9).error()), zolt::proto::ErrNoMetric);
  EXPECT_EQ(ServerCode(c->DeleteMeasures(9, 0).error()), zolt::proto::ErrNoMetric);
  auto other = c->ListAllInstantMeasures(10);
  ASSERT_TRUE(other);
  EXPECT_EQ(Difference(*other, InstantAnswer(ms, 0, UINT64_MAX)), "");

  // The same ID again, of the other kind: it starts empty and takes any first timestamp.
  ASSERT_TRUE(c->AddMetric({9, zolt::Cumulative, 0}));
  auto empty = c->ListAllCumulativeMeasures(9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(AppendAll(*c, 9, {{10, 1}, {20, 3}}));
  auto fresh = c->ListAllCumulativeMeasures(9);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh == (std::vector<CumulativeMeasure>{{20, 3, 2}, {10, 1, 0}}));
}

TEST_F(Deletes, DeletingMeasuresFreesEveryPageAndKeepsTheMetricEmpty) {
  const std::vector<Measure> ms = Irregular(260000, 5, true, 1);
  ASSERT_TRUE(c->AddMetric({11, zolt::Cumulative, 1}));
  ASSERT_TRUE(AppendAll(*c, 11, ms));
  // Since names a moment in the middle of the history; every measure goes all the same.
  ASSERT_TRUE(c->DeleteMeasures(11, ms[ms.size() / 2].Timestamp));

  const auto log = LogRecords(server);
  const Pages sealed = SealedBy(log, 11);
  const auto* rec = LastOf<zolt::storage::MeasuresDeleteRecord>(log, 11);
  ASSERT_NE(rec, nullptr);
  EXPECT_GT(sealed.data.size(), 128u);
  EXPECT_EQ(std::set<uint32_t>(rec->FreeDataPages.begin(), rec->FreeDataPages.end()), sealed.data);
  EXPECT_EQ(std::set<uint32_t>(rec->FreeIndexPages.begin(), rec->FreeIndexPages.end()),
            sealed.index);

  auto get = c->GetMetric(11);
  ASSERT_TRUE(get);
  ASSERT_TRUE(get->has_value());
  EXPECT_EQ((*get)->MetricType, zolt::Cumulative);
  EXPECT_EQ((*get)->FracDigits, 1);
  auto all = c->ListAllCumulativeMeasures(11);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto range = c->ListCumulativeMeasures({11, 0, UINT32_MAX});
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->empty());
  const uint32_t ids[] = {11};
  auto cv = c->ListCurrentValues(ids);
  ASSERT_TRUE(cv);
  EXPECT_TRUE(*cv == (std::vector<zolt::client::CurrentValue>{{11, 0, 0}}));

  // It holds no measure: an old timestamp and a value below the old last value are taken.
  ASSERT_TRUE(AppendAll(*c, 11, {{100, 0.5}, {200, 0.5}}));
  auto again = c->ListAllCumulativeMeasures(11);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == (std::vector<CumulativeMeasure>{{200, 0.5, 0}, {100, 0.5, 0}}));

  // A metric whose measures all lie in its head page frees no page.
  ASSERT_TRUE(c->AddMetric({12, zolt::Instant, 0}));
  ASSERT_TRUE(AppendAll(*c, 12, {{10, 1}, {20, 2}}));
  ASSERT_TRUE(c->DeleteMeasures(12, 0));
  const auto later = LogRecords(server);
  const auto* small = LastOf<zolt::storage::MeasuresDeleteRecord>(later, 12);
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->FreeDataPages.empty());
  EXPECT_TRUE(small->FreeIndexPages.empty());
  EXPECT_TRUE(c->ListAllInstantMeasures(12)->empty());
}

// Pages a deletion frees are free from the next start on: a new metric takes them, and the
// metrics that kept theirs list exactly what they held, before and after each restart, with
// snapshots taken along the way or not. With a rotation after every batch the log that holds
// the deletion is rotated away at once, so only the snapshot can carry its freed pages.
TEST(DeletesAcrossRestarts, FreedPagesAreReusedWithoutDisturbingOtherMetrics) {
  for (const char* extra : {"", "rotateAfterBytes = 200000\n", "rotateAfterBytes = 1\n"}) {
    SCOPED_TRACE(extra);
    Server::Config cfg;
    cfg.extra = extra;
    Server server(cfg);
    ASSERT_TRUE(server.Start()) << server.Err();
    const std::vector<Measure> a = Irregular(200000, 31, false, 2);
    const std::vector<Measure> b = Irregular(260000, 32, true, 1);
    const std::vector<Measure> n = Irregular(200000, 33, false, 0, 2000000);
    auto check = [&](uint32_t id, const std::vector<Measure>& ms, bool cumulative) {
      auto c = Connect(server.Port());
      ASSERT_TRUE(c);
      const uint32_t since = ms[ms.size() / 5].Timestamp, until = ms[ms.size() / 5 + 700].Timestamp;
      if (cumulative) {
        auto all = c->ListAllCumulativeMeasures(id);
        ASSERT_TRUE(all) << all.error().Text();
        EXPECT_EQ(Difference(*all, CumulativeAnswer(ms, 0, UINT64_MAX)), "") << id;
        auto part = c->ListCumulativeMeasures({id, since, until});
        ASSERT_TRUE(part) << part.error().Text();
        EXPECT_EQ(Difference(*part, CumulativeAnswer(ms, since, until)), "") << id;
      } else {
        auto all = c->ListAllInstantMeasures(id);
        ASSERT_TRUE(all) << all.error().Text();
        EXPECT_EQ(Difference(*all, InstantAnswer(ms, 0, UINT64_MAX)), "") << id;
        auto part = c->ListInstantMeasures({id, since, until});
        ASSERT_TRUE(part) << part.error().Text();
        EXPECT_EQ(Difference(*part, InstantAnswer(ms, since, until)), "") << id;
      }
    };
    {
      auto c = Connect(server.Port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->AddMetric({1, zolt::Instant, 2}));
      ASSERT_TRUE(c->AddMetric({2, zolt::Cumulative, 1}));
      for (size_t at = 0; at < b.size(); at += 40000) {
        if (at < a.size()) {
          ASSERT_TRUE(
              AppendAll(*c, 1, {a.begin() + at, a.begin() + std::min(a.size(), at + 40000)}));
        }
        ASSERT_TRUE(AppendAll(*c, 2, {b.begin() + at, b.begin() + std::min(b.size(), at + 40000)}));
      }
      ASSERT_TRUE(c->DeleteMetric(1));
    }
    const size_t pagesBefore = ReadStoredPages(server.DataDir() + "/test.data").size();
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_TRUE(server.Start()) << server.Err();
    check(2, b, true);

    {
      auto c = Connect(server.Port());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->AddMetric({3, zolt::Instant, 0}));
      ASSERT_TRUE(AppendAll(*c, 3, n));
    }
    // The new metric's pages came from the freed ones: the file hardly grew.
    EXPECT_LE(ReadStoredPages(server.DataDir() + "/test.data").size(), pagesBefore + 2);
    check(2, b, true);
    check(3, n, false);
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_TRUE(server.Start()) << server.Err();
    check(2, b, true);
    check(3, n, false);
    auto gone = Connect(server.Port())->GetMetric(1);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
  }
}

// A measures delete survives a restart as it was answered: the metric is there, of its kind,
// holding only what was appended after the delete.
TEST(DeletesAcrossRestarts, AnEmptiedMetricStaysEmptied) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Err();
  const std::vector<Measure> ms = Irregular(200000, 41, true, 2);
  const std::vector<Measure> after = {{50, 1.5}, {60, 1.5}, {70, 2}};
  {
    auto c = Connect(server.Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddMetric({4, zolt::Cumulative, 2}));
    ASSERT_TRUE(AppendAll(*c, 4, ms));
    ASSERT_TRUE(c->DeleteMeasures(4, 0));
    ASSERT_TRUE(AppendAll(*c, 4, after));
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto c = Connect(server.Port());
    ASSERT_TRUE(c);
    auto get = c->GetMetric(4);
    ASSERT_TRUE(get && get->has_value());
    EXPECT_EQ((*get)->MetricType, zolt::Cumulative);
    EXPECT_EQ((*get)->FracDigits, 2);
    auto all = c->ListAllCumulativeMeasures(4);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(Difference(*all, CumulativeAnswer(after, 0, UINT64_MAX)), "");
    c.reset();
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_TRUE(server.Start()) << server.Err();
  }
}

}  // namespace
}  // namespace itest
