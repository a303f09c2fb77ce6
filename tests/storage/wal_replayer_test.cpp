// Log replay: the arithmetic of each record kind, free page numbers kept in step, and the
// strongest check, a log made by the real worker and write preparer replayed packet by
// packet: after every prefix the rebuilt metrics equal the worker's and the pages to write
// back equal the pages the writer sealed, head pages with earlier measures included.

#include "storage/wal_replayer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <variant>

#include "bin/little/little.h"
#include "storage/head_page.h"
#include "storage/write_preparer.h"
#include "support/metric_shape.h"
#include "support/readings.h"
#include "util/crc32.h"
#include "worker/worker.h"

namespace zolt::storage {
namespace {

using Bytes = std::vector<uint8_t>;

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

Bytes Packet(const std::vector<Record>& recs) {
  Bytes buffer(packetSizeReserve, 0);
  PacketSink sink(buffer);
  for (const Record& r : recs) std::visit([&](const auto& x) { x.Pack(sink); }, r);
  auto p = finalizePacket(buffer, sink.Sum32());
  return Bytes(p.begin(), p.end());
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Replays `log` onto `metrics` with the given free numbers.
struct Replayed {
  bin::Result<void> result;
  std::unique_ptr<bin::SpanReader> src;
  std::unique_ptr<WALReader> reader;
  std::unique_ptr<WALReplayer> replayer;

  Replayed(const Bytes& log, ReplayMetrics& metrics, std::vector<uint32_t> freeIndex = {},
           std::vector<uint32_t> freeData = {}) {
    src = std::make_unique<bin::SpanReader>(log);
    reader = NewWALReader(*src, static_cast<int64_t>(log.size()));
    auto r = NewWALReplayer({reader.get(), &metrics, std::move(freeIndex), std::move(freeData)});
    EXPECT_TRUE(r.has_value());
    replayer = std::move(*r);
    result = replayer->Replay();
  }
};

using testsupport::Shape;
using testsupport::ShapeOf;
using testsupport::TailsOf;

struct Page {
  uint32_t no;
  Bytes content;
  bool operator==(const Page&) const = default;
};

std::vector<Page> PagesOf(const std::vector<PageToWrite>& pages) {
  std::vector<Page> out;
  for (const auto& p : pages) out.push_back({p.PageNo, *p.Content});
  return out;
}

// ---- record arithmetic --------------------------------------------------------------------

TEST(ReplayMetricTest, AppendLaysBytesOverTheGrowingEnds) {
  ReplayMetric m = ReplayMetric::New(Instant, 1);
  m.Buf = NewPageBuffer(DataPageSize);
  m.TimestampsSize = 10;
  m.ValuesSize = 20;
  ASSERT_TRUE(m.MeasuresAppend({1, 1, {0xA1, 0xA2, 0xA3}, 2, {0xB1, 0xB2, 0xB3, 0xB4}}));
  EXPECT_EQ(m.TimestampsSize, 12);
  EXPECT_EQ(m.ValuesSize, 22);
  EXPECT_EQ(Bytes(m.Buf->begin() + 8168, m.Buf->begin() + 8171), (Bytes{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(Bytes(m.Buf->begin() + 18, m.Buf->begin() + 22), (Bytes{0xB1, 0xB2, 0xB3, 0xB4}));

  struct Bad {
    const char* name;
    MeasuresAppendRecord rec;
  };
  const std::vector<Bad> bad = {
      {"timestamp rewind past the stream", {1, 13, {1}, 0, {}}},
      {"value rewind past the stream", {1, 0, {}, 23, {1}}},
      {"negative rewind", {1, -1, {1}, 0, {}}},
      {"streams overlap", {1, 0, Bytes(4000, 1), 0, Bytes(4147, 2)}},
  };
  const Bytes before = *m.Buf;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(m.MeasuresAppend(b.rec).has_value());
    EXPECT_EQ(m.TimestampsSize, 12);
    EXPECT_EQ(m.ValuesSize, 22);
    EXPECT_EQ(*m.Buf, before);
  }
  // Exactly full is still a page.
  EXPECT_TRUE(
      m.MeasuresAppend(MeasuresAppendRecord{1, 0, Bytes(4000, 1), 0, Bytes(4146, 2)}).has_value());
  EXPECT_EQ(m.TimestampsSize + m.ValuesSize, DataPagePayloadSize);
}

// A metric with a full level-0 tail and a level-1 tail of 126 records receives a grow record
// that seals one page on level 0 and one on level 1 and starts level 2, as the ingester
// does. The rebuilt index pages carry their levels' flags and match the logged checksums.
TEST(ReplayMetricTest, GrowSealsIndexPagesOnEveryLevelAndStartsANewOne) {
  ReplayMetric m = ReplayMetric::New(Cumulative, 0);
  m.LastPageNo = 500;
  auto fill = [](int records, uint8_t seed) {
    IndexLevelTail t{NewPageBuffer(IndexPageSize), records};
    for (int i = 0; i < records * IndexRecordSize; ++i)
      (*t.Buffer)[static_cast<size_t>(i)] = static_cast<uint8_t>(i + seed);
    return t;
  };
  m.IndexLevelTails = {fill(127, 1), fill(126, 2)};
  const Bytes level0Before = TailsOf(m.IndexLevelTails)[0];
  const Bytes level1Before = TailsOf(m.IndexLevelTails)[1];

  // The expected sealed pages.
  auto sealed = [](const Bytes& records, bool zero) {
    PageBuffer p = NewPageBuffer(IndexPageSize);
    std::memcpy(p->data(), records.data(), records.size());
    const uint32_t crc =
        SealIndexPage(*p, static_cast<int>(records.size() / IndexRecordSize), zero);
    return std::make_pair(p, crc);
  };
  const Bytes newRecord0 = {1, 2, 3, 4, 0x55, 0, 0, 0};
  Bytes level1Full = level1Before;
  const Bytes carried = {9, 9, 9, 9, 0x66, 0, 0, 0};
  level1Full.insert(level1Full.end(), carried.begin(), carried.end());
  const auto [page0, crc0] = sealed(level0Before, true);
  const auto [page1, crc1] = sealed(level1Full, false);

  MeasuresAppendWithGrowRecord g;
  g.MetricID = 1;
  g.DataPageTail = {600, false, 500, 0, 0, {}, 0, {}};
  g.TailTimestamps = {0x10, 0, 0, 0};
  g.TailValues = {0x80};
  ChangedIndexLevel l0, l1, l2;
  l0.IndexPageTail = IndexPageTail{70, true, crc0, {}};
  l0.TailRecords = newRecord0;
  l1.IndexPageTail = IndexPageTail{71, false, crc1, carried};
  l1.TailRecords = {7, 7, 7, 7, 70, 0, 0, 0};
  l2.TailRecords = {8, 8, 8, 8, 71, 0, 0, 0};
  g.ChangedIndexLevels = {l0, l1, l2};

  // Not the last packet: only the state moves.
  ReplayMetric copy = m;
  copy.Buf = NewPageBuffer(DataPageSize);
  for (IndexLevelTail& t : copy.IndexLevelTails)
    t.Buffer = std::make_shared<std::vector<uint8_t>>(*t.Buffer);
  auto early = copy.MeasuresAppendWithGrow(false, g);
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  EXPECT_TRUE(early->IndexPagesToRewrite.empty());
  EXPECT_TRUE(early->DataPagesToRewrite.empty());
  EXPECT_EQ(early->ReusedIndexPagesCount, 1);
  EXPECT_EQ(early->IndexPagesTaken, (std::vector<uint32_t>{70, 71}));
  EXPECT_EQ(early->DataPagesTaken, std::vector<uint32_t>{600});
  EXPECT_EQ(TailsOf(copy.IndexLevelTails),
            (std::vector<Bytes>{l0.TailRecords, l1.TailRecords, l2.TailRecords}));
  EXPECT_EQ(copy.LastPageNo, 600u);
  EXPECT_EQ(copy.TimestampsSize, 4);
  EXPECT_EQ(copy.ValuesSize, 1);
  const Bytes head = *WholeHeadPage(copy.Buf, copy.ValuesSize, copy.TimestampsSize);
  EXPECT_EQ(head[8176], 0x10);
  EXPECT_EQ(head[0], 0x80);

  // The last packet: the index head pages are rebuilt from the tails before they change.
  // The data head page is empty here, so its checksum is whatever sealing it gives.
  PageBuffer emptyHead = NewPageBuffer(DataPageSize);
  g.DataPageTail.CRC32 = SealDataPage(*emptyHead, 500, 0, 0);
  auto last = m.MeasuresAppendWithGrow(true, g);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  ASSERT_EQ(last->IndexPagesToRewrite.size(), 2u);
  EXPECT_EQ(PagesOf(last->IndexPagesToRewrite), (std::vector<Page>{{70, *page0}, {71, *page1}}));
  EXPECT_EQ((*last->IndexPagesToRewrite[0].Content)[isZeroLevelIdx], 1);
  EXPECT_EQ((*last->IndexPagesToRewrite[1].Content)[isZeroLevelIdx], 0);
  EXPECT_EQ(PagesOf(last->DataPagesToRewrite), (std::vector<Page>{{600, *emptyHead}}));
}

TEST(ReplayMetricTest, GrowWithoutAHeadIndexPageAddsToTheTail) {
  ReplayMetric m = ReplayMetric::New(Instant, 2);
  IndexLevelTail t{NewPageBuffer(IndexPageSize), 3};
  std::memset(t.Buffer->data(), 0x11, 24);
  m.IndexLevelTails = {t};
  MeasuresAppendWithGrowRecord g;
  g.MetricID = 1;
  g.DataPageTail = {5, false, 0, 0, 0, {}, 0, {}};
  g.DataPages = {{6, false, NewPageBuffer(DataPageSize)}};
  ChangedIndexLevel l0;
  l0.TailRecords = Bytes(16, 0x22);
  g.ChangedIndexLevels = {l0};
  auto r = m.MeasuresAppendWithGrow(false, g);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  Bytes want(24, 0x11);
  want.insert(want.end(), 16, 0x22);
  EXPECT_EQ(TailsOf(m.IndexLevelTails), std::vector<Bytes>{want});
  EXPECT_EQ(m.LastPageNo, 6u);  // the last further page, not the head page

  // Records that would overflow the tail, or a new level that seals a page, change nothing.
  ChangedIndexLevel over;
  over.TailRecords = Bytes(8 * 123, 0x33);
  g.ChangedIndexLevels = {over};
  EXPECT_FALSE(m.MeasuresAppendWithGrow(false, g).has_value());
  ChangedIndexLevel sealsNew;
  sealsNew.IndexPageTail = IndexPageTail{9, false, 0, {}};
  sealsNew.TailRecords = Bytes(8, 0x44);
  g.ChangedIndexLevels = {l0, sealsNew};
  EXPECT_FALSE(m.MeasuresAppendWithGrow(false, g).has_value());
  EXPECT_EQ(TailsOf(m.IndexLevelTails), std::vector<Bytes>{want});
  EXPECT_EQ(m.LastPageNo, 6u);
}

// ---- the replayer -------------------------------------------------------------------------

TEST(WALReplayerTest, RequiredOptions) {
  bin::SpanReader src({});
  WALReader reader(src, 0);
  ReplayMetrics metrics;
  auto noReader = NewWALReplayer({nullptr, &metrics, {}, {}});
  ASSERT_FALSE(noReader.has_value());
  EXPECT_EQ(noReader.error().Text(), "required option: WALReader");
  auto noMetrics = NewWALReplayer({&reader, nullptr, {}, {}});
  ASSERT_FALSE(noMetrics.has_value());
  EXPECT_EQ(noMetrics.error().Text(), "required option: Metrics");
}

TEST(WALReplayerTest, RecordsThatDoNotFitTheStateAreErrors) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::string want;
  };
  MeasuresAppendWithGrowRecord grow;
  grow.MetricID = 4;
  const std::vector<Case> cases = {
      {"added twice",
       {MetricAddRecord{3, Cumulative, 0}, MetricAddRecord{3, Instant, 1}},
       "metric 3 add failed: already added"},
      {"deleted unknown", {MetricDeleteRecord{4, {}, {}}}, "metric 4 deletion failed: not found"},
      {"measures of unknown deleted",
       {MeasuresDeleteRecord{4, {}, {}}},
       "metric 4 measures deletion failed: not found"},
      {"append to unknown",
       {MeasuresAppendRecord{4, 0, {1}, 0, {1}}},
       "append measures failed: metric 4 not found"},
      {"grow of unknown", {grow}, "append measures failed: metric 4 not found"},
      {"append past the page",
       {MetricAddRecord{4, Cumulative, 0}, MeasuresAppendRecord{4, 0, Bytes(8181, 0), 0, {}}},
       "append measures of metric 4: rewinds 0/8181 and 0/0 bytes do not fit streams of 0/0 "
       "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayMetrics metrics;
    Replayed r(Packet(c.records), metrics);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().Text(), c.want);
  }
}

TEST(WALReplayerTest, EmptyLogsLeaveTheSnapshotStateAlone) {
  for (const Bytes& log : {Bytes{}, Concat({Packet({}), Packet({}), Packet({})})}) {
    ReplayMetrics metrics;
    metrics.emplace(1, ReplayMetric::New(Cumulative, 3));
    metrics.at(1).LastPageNo = 9;
    Replayed r(log, metrics, {4, 5}, {6});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics.at(1).LastPageNo, 9u);
    EXPECT_EQ(r.replayer->FreeIndexPages(), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(r.replayer->FreeDataPages(), std::vector<uint32_t>{6});
    EXPECT_TRUE(r.replayer->TouchedDataPages().empty());
    EXPECT_TRUE(r.replayer->DataPagesToRewrite().empty());
  }
}

// Deletions free numbers; a grow that seals a page takes its number, whether or not the
// snapshot listed it and whatever its flag; the latest change of a number decides.
TEST(WALReplayerTest, FreeNumbersFollowTheLatestChange) {
  ReplayMetrics metrics;
  MeasuresAppendWithGrowRecord grow;
  grow.MetricID = 2;
  grow.DataPageTail = {21, true, 0, 0, 0, {}, 0, {}};  // freed below, then taken again
  grow.DataPages = {{30, false, NewPageBuffer(DataPageSize)},
                    {3, true, NewPageBuffer(DataPageSize)}};
  ChangedIndexLevel l0;
  l0.TailRecords = Bytes(16, 1);
  grow.ChangedIndexLevels = {l0};
  const Bytes log = Concat({
      Packet({MetricAddRecord{1, Cumulative, 0}, MetricAddRecord{2, Instant, 0},
              MetricAddRecord{3, Instant, 0}}),
      Packet({MetricDeleteRecord{1, {11, 12}, {21, 22}}}),
      Packet({grow}),
      Packet({MeasuresDeleteRecord{3, {13}, {30, 23}}}),  // 30 was taken, now freed
      Packet({MetricAddRecord{1, Instant, 4}}),
      Packet({MeasuresAppendRecord{1, 0, {1, 0, 0, 0}, 0, {0x80}}}),
  });
  Replayed r(log, metrics, {5, 6}, {1, 2, 3, 4, 2});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
  EXPECT_EQ(r.replayer->FreeIndexPages(), (std::vector<uint32_t>{5, 6, 11, 12, 13}));
  EXPECT_EQ(r.replayer->FreeDataPages(), (std::vector<uint32_t>{1, 2, 4, 22, 30, 23}));
  EXPECT_EQ(r.replayer->TouchedDataPages(), (std::vector<uint32_t>{3, 21, 22, 23, 30}));
  EXPECT_EQ(r.replayer->TouchedIndexPages(), (std::vector<uint32_t>{11, 12, 13}));

  // The deleted and re-added metric starts over; the measures delete empties metric 3.
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics.at(1).MetricType, Instant);
  EXPECT_EQ(metrics.at(1).FracDigits, 4);
  EXPECT_EQ(metrics.at(1).TimestampsSize, 4);
  EXPECT_EQ(metrics.at(2).LastPageNo, 3u);
  EXPECT_EQ(ShapeOf(metrics.at(3)), (Shape{Instant, 0, 0, {}, {}, {}}));
  EXPECT_EQ(*WholeHeadPage(metrics.at(3).Buf, 0, 0), Bytes(DataPageSize, 0));
}

// The writer reuses a freed number from the batch after its deletion, so one log may free a
// number, take it again and free it once more: the latest change decides, whatever the
// snapshot said, and a free number is listed once.
TEST(WALReplayerTest, ANumberFreedAndTakenAgainWithinOneLog) {
  constexpr uint32_t kData = 21, kIndex = 11;
  struct Case {
    const char* what;
    bool freeInSnapshot;
    std::string steps;  // F: a measures delete frees both numbers, T: a grow takes them
    bool freeAfter;
  };
  const Case cases[] = {
      {"freed, taken", false, "FT", false},
      {"freed, taken, freed", false, "FTF", true},
      {"taken, freed, taken", false, "TFT", false},
      {"free in the snapshot, taken", true, "T", false},
      {"free in the snapshot, taken, freed, taken, freed", true, "TFTF", true},
      {"freed, taken, freed, taken", false, "FTFT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> packets = {Packet({MetricAddRecord{2, Instant, 0}})};
    for (char step : c.steps) {
      if (step == 'F') {
        packets.push_back(Packet({MeasuresDeleteRecord{2, {kIndex}, {kData}}}));
        continue;
      }
      MeasuresAppendWithGrowRecord grow;
      grow.MetricID = 2;
      grow.DataPageTail = {kData, true, 0, 0, 0, {}, 0, {}};
      ChangedIndexLevel l0;
      l0.IndexPages = {{kIndex, true, NewPageBuffer(IndexPageSize)}};
      l0.TailRecords = Bytes(IndexRecordSize, 1);
      grow.ChangedIndexLevels = {l0};
      packets.push_back(Packet({grow}));
    }
    packets.push_back(Packet({MetricAddRecord{9, Instant, 0}}));  // no grow is the last packet
    ReplayMetrics metrics;
    std::vector<uint32_t> snapshotIndex = {5}, snapshotData = {6};
    if (c.freeInSnapshot) {
      snapshotIndex.push_back(kIndex);
      snapshotData.push_back(kData);
    }
    Replayed r(Concat(packets), metrics, snapshotIndex, snapshotData);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
    using Numbers = std::vector<uint32_t>;
    EXPECT_EQ(r.replayer->FreeDataPages(), c.freeAfter ? (Numbers{6, kData}) : (Numbers{6}));
    EXPECT_EQ(r.replayer->FreeIndexPages(), c.freeAfter ? (Numbers{5, kIndex}) : (Numbers{5}));
    // Touched: any copy the free list holds on disk is stale and goes before the result.
    EXPECT_EQ(r.replayer->TouchedDataPages(), Numbers{kData});
    EXPECT_EQ(r.replayer->TouchedIndexPages(), Numbers{kIndex});
  }
}

// ---- a log from the real write path --------------------------------------------------------

// The worker with the write preparer as its storage: each Batch serves what was pushed,
// packs the storage items into one packet of the log and hands the commits back, as the
// storage writer does, without files. After each batch it keeps what replay must rebuild.
// With `reuseFreed`, as the writer does while no list holds them, the numbers a batch's
// deletions free are handed out from the next batch on.
class Loopback {
 public:
  explicit Loopback(std::vector<uint32_t> reusable, bool reuseFreed = false)
      : reusable(reusable),
        reuseFreed(reuseFreed),
        freeDataNow(reusable.begin(), reusable.end()),
        preparer(*NewPageIngester(PageIngesterOptions{
            .GetDataPageNumber = [this]() -> bin::Result<PageNumber> {
              if (!this->reusable.empty()) {
                const uint32_t n = this->reusable.back();
                this->reusable.pop_back();
                return PageNumber{n, true};
              }
              return PageNumber{++dataPages, false};
            },
            .GetIndexPageNumber = [this]() -> bin::Result<PageNumber> {
              if (!this->reusableIndex.empty()) {
                const uint32_t n = this->reusableIndex.back();
                this->reusableIndex.pop_back();
                return PageNumber{n, true};
              }
              return PageNumber{++indexPages, false};
            },
        })) {
    worker::Options o;
    o.Inbox = &inbox;
    o.StorageInbox = &storageInbox;
    o.Dir = "/nonexistent";
    o.DatabaseName = "db";
    o.ExitCh = &exitCh;
    o.WaitGroup = &wg;
    w = worker::New(std::move(o));
  }

  void Batch() {
    w->doWork();
    std::vector<StorageItem> items = storageInbox.Drain();
    auto prepared = preparer.Prepare(items);
    ASSERT_TRUE(prepared.has_value());
    log.insert(log.end(), prepared->Packet.begin(), prepared->Packet.end());
    ends.push_back(log.size());
    // Without records the packet is not the last one that matters: the one before is.
    if (items.empty() && !data.empty()) {
      data.push_back(data.back());
      index.push_back(index.back());
    } else {
      data.push_back(PagesOf(prepared->WriteToData));
      index.push_back(PagesOf(prepared->WriteToIndex));
    }
    // The free numbers as a plain set: deletions add theirs, sealed pages take theirs.
    for (const PageToWrite& p : prepared->WriteToData) {
      takenAgain += freedBefore.contains(p.PageNo) ? 1 : 0;
      retaken.insert(p.PageNo);
    }
    const auto freed = [&](const auto& d) {
      freeIndex.insert(d.FreeIndexPages.begin(), d.FreeIndexPages.end());
      freeDataNow.insert(d.FreeDataPages.begin(), d.FreeDataPages.end());
      for (uint32_t n : d.FreeDataPages) {
        freedAgain += freedBefore.contains(n) && retaken.contains(n) ? 1 : 0;
        freedBefore.insert(n);
      }
      if (!reuseFreed) return;
      reusable.insert(reusable.end(), d.FreeDataPages.begin(), d.FreeDataPages.end());
      reusableIndex.insert(reusableIndex.end(), d.FreeIndexPages.begin(), d.FreeIndexPages.end());
    };
    for (const StorageItem& item : items) {
      std::visit(overloaded{
                     [&](const MetricDelete& d) { freed(d); },
                     [&](const MeasuresDelete& d) { freed(d); },
                     [](const auto&) {},
                 },
                 item);
    }
    for (const PageToWrite& p : prepared->WriteToData) freeDataNow.erase(p.PageNo);
    for (const PageToWrite& p : prepared->WriteToIndex) freeIndex.erase(p.PageNo);
    freeData.push_back(std::vector<uint32_t>(freeDataNow.begin(), freeDataNow.end()));
    freeIndexAfter.push_back(std::vector<uint32_t>(freeIndex.begin(), freeIndex.end()));
    inbox.Push(Changes{std::move(prepared->Commits), nullptr, 0, {}, 0, {}});
    items.clear();
    w->doWork();
    std::map<uint32_t, Shape> now;
    for (uint32_t id : ids) {
      if (const worker::Metric* m = w->FindMetric(id)) now.emplace(id, ShapeOf(*m));
    }
    shapes.push_back(std::move(now));
  }

  void Add(uint32_t id, MetricType t, uint8_t digits) {
    ids.push_back(id);
    inbox.Push(worker::AddMetricReq{id, t, digits, inbox::NewResultCh<uint8_t>()});
  }
  void Append(uint32_t id, std::vector<proto::Measure> ms) {
    inbox.Push(worker::AppendMeasuresReq{id, std::move(ms),
                                         inbox::NewResultCh<worker::MeasuresAppendResult>()});
  }
  void DeleteMeasures(uint32_t id) {
    inbox.Push(
        worker::DeleteMeasuresReq{id, 0, inbox::NewResultCh<worker::DeleteMeasuresResult>()});
  }
  void DeleteMetric(uint32_t id) {
    inbox.Push(worker::DeleteMetricReq{id, inbox::NewResultCh<worker::DeleteMetricResult>()});
  }

  std::vector<uint32_t> reusable;  // handed out first, as numbers of a free list
  std::vector<uint32_t> reusableIndex;
  const bool reuseFreed;
  std::set<uint32_t> freedBefore;  // data numbers a deletion of this log freed
  std::set<uint32_t> retaken;      // data numbers a sealed page took
  int takenAgain = 0;              // sealed pages under a number this log freed before
  int freedAgain = 0;              // numbers freed, taken again and freed once more
  std::set<uint32_t> freeDataNow;
  std::set<uint32_t> freeIndex;
  uint32_t dataPages = 0;
  uint32_t indexPages = 0;
  WritePreparer preparer;
  worker::WorkerInbox inbox;
  StorageInbox storageInbox;
  inbox::ExitSignal exitCh;
  inbox::WaitGroup wg;
  std::unique_ptr<worker::Worker> w;
  std::vector<uint32_t> ids;

  Bytes log;
  std::vector<size_t> ends;                                     // log size after each batch
  std::vector<std::vector<Page>> data, index;                   // pages each batch sealed
  std::vector<std::map<uint32_t, Shape>> shapes;                // metrics after each batch
  std::vector<std::vector<uint32_t>> freeData, freeIndexAfter;  // free numbers, sorted
};

using testsupport::Readings;

void CheckEveryPrefix(bool reuse) {
  Loopback lb({7001, 7000}, reuse);
  std::mt19937 rng(7);
  std::map<uint32_t, std::pair<uint32_t, double>> clock;
  auto append = [&](uint32_t id, size_t n, bool cumulative) {
    auto& [t, v] = clock[id];
    lb.Append(id, Readings(rng, t, v, n, cumulative));
  };
  lb.Add(1, Cumulative, 2);
  lb.Add(2, Instant, 3);
  lb.Add(3, Instant, 1);
  lb.Batch();
  for (int b = 0; b < 40; ++b) {
    append(1, 1 + rng() % 700, true);                       // fills pages across requests
    if (b % 3 == 0) append(2, 2000 + rng() % 6000, false);  // fills pages within a request
    // Metric 3 crosses 127 sealed pages: a level-0 index page is sealed and level 1 starts.
    append(3, 9000, false);
    if (b == 20) lb.DeleteMeasures(2);
    if (b == 30) lb.DeleteMetric(1);
    if (b == 36) lb.DeleteMeasures(1);  // pages that may have taken numbers freed above
    lb.Batch();
    if (b == 30) {
      clock.erase(1);
      lb.Add(1, Instant, 0);
      lb.Batch();
    }
  }
  append(1, 400, false);
  lb.Batch();
  ASSERT_GE(lb.w->FindMetric(3)->IndexLevelTails().size(), 2u);
  bool sealedIndex = false, headHeldMeasures = false;
  for (const auto& pages : lb.index) sealedIndex |= !pages.empty();
  ASSERT_TRUE(sealedIndex);

  for (size_t k = 0; k < lb.ends.size(); ++k) {
    SCOPED_TRACE(k);
    const Bytes prefix(lb.log.begin(), lb.log.begin() + static_cast<std::ptrdiff_t>(lb.ends[k]));
    ReplayMetrics metrics;
    Replayed r(prefix, metrics, {}, {7000, 7001});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
    std::map<uint32_t, Shape> got;
    for (const auto& [id, m] : metrics) got.emplace(id, ShapeOf(m));
    EXPECT_EQ(got, lb.shapes[k]);
    EXPECT_EQ(PagesOf(r.replayer->DataPagesToRewrite()), lb.data[k]);
    EXPECT_EQ(PagesOf(r.replayer->IndexPagesToRewrite()), lb.index[k]);
    if (!lb.data[k].empty() && k > 0) {
      // The head page of this batch's first grow held measures from an earlier batch.
      for (const auto& [id, before] : lb.shapes[k - 1])
        headHeldMeasures |= !before.timestamps.empty() && lb.shapes[k].contains(id) &&
                            lb.shapes[k].at(id).lastPageNo != before.lastPageNo;
    }
    std::vector<uint32_t> freeData = r.replayer->FreeDataPages();
    std::vector<uint32_t> freeIndex = r.replayer->FreeIndexPages();
    std::sort(freeData.begin(), freeData.end());
    std::sort(freeIndex.begin(), freeIndex.end());
    EXPECT_EQ(freeData, lb.freeData[k]);
    EXPECT_EQ(freeIndex, lb.freeIndexAfter[k]);
  }
  EXPECT_TRUE(headHeldMeasures);
  if (reuse) {
    EXPECT_GT(lb.takenAgain, 0) << "no sealed page took a number freed in the log";
    EXPECT_GT(lb.freedAgain, 0) << "no number was freed, taken and freed again";
  }
}

// With and without reuse of freed numbers within the log: a deleted metric's pages are taken
// again by the pages sealed after it, and freed once more by a later delete.
TEST(WALReplayerTest, EveryPrefixOfARealLogRebuildsTheWorkersState) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "freed numbers reused" : "freed numbers not reused");
    CheckEveryPrefix(reuse);
  }
}

// If a record before the last packet were lost, the rebuilt head page could not match what
// the writer sealed: replay stops the process rather than write back a wrong page.
TEST(WALReplayerDeathTest, AMissingAppendBeforeTheLastGrowStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Loopback lb({});
  std::mt19937 rng(3);
  uint32_t t = 0;
  double v = 0;
  lb.Add(1, Instant, 2);
  lb.Batch();
  lb.Append(1, Readings(rng, t, v, 100, false));
  lb.Batch();
  lb.Append(1, Readings(rng, t, v, 100, false));
  lb.Batch();
  lb.Append(1, Readings(rng, t, v, 5000, false));
  lb.Batch();
  ASSERT_FALSE(lb.data.back().empty());
  // The log without the packet of the second append.
  Bytes log(lb.log.begin(), lb.log.begin() + static_cast<std::ptrdiff_t>(lb.ends[1]));
  log.insert(log.end(), lb.log.begin() + static_cast<std::ptrdiff_t>(lb.ends[2]), lb.log.end());
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        ReplayMetrics metrics;
        Replayed r(log, metrics);
      },
      testing::ExitedWithCode(37),
      "calculated CRC [0-9]+ not equal expected [0-9]+ of head data page 1");
}

}  // namespace
}  // namespace zolt::storage
