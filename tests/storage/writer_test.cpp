#include "storage/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "bin/little/little.h"
#include "storage/wal_reader.h"
#include "support/files.h"
#include "util/crc32.h"

namespace zolt::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bin::little::LoadUint16;
using bin::little::LoadUint32;
using Bytes = std::vector<uint8_t>;

std::vector<std::vector<Record>> ReadLog(const fs::path& p) {
  Bytes log = testsupport::ReadBytes(p);
  bin::SpanReader src(log);
  WALReader r(src, static_cast<int64_t>(log.size()));
  std::vector<std::vector<Record>> out;
  for (;;) {
    auto packet = r.NextPacket();
    EXPECT_TRUE(packet.has_value()) << packet.error().Text();
    if (!packet || packet->Records.empty()) return out;
    out.push_back(std::move(packet->Records));
  }
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataFree = NewFreeList("db.data_free");
    indexFree = NewFreeList("db.index_free");
  }
  void TearDown() override {
    if (thread.joinable()) {
      exit.Fire();
      thread.join();
    }
  }

  std::shared_ptr<freelist::FreeList> NewFreeList(const std::string& name) {
    auto fl = freelist::New(freelist::Options{freelist::FreeListPageSize, (dir / name).string(),
                                              (dir / (name + "_delta")).string(), 0});
    EXPECT_TRUE(fl.has_value());
    return fl ? *fl : nullptr;
  }

  WriterOptions Options() {
    return WriterOptions{
        .Inbox = &storageInbox,
        .WorkerInbox = [this](Changes c) { workerInbox.Push(std::move(c)); },
        .Dir = dir.string(),
        .DatabaseName = "db",
        .WAL = "",
        .SnapshotNumber = 0,
        .DataFreeList = dataFree,
        .IndexFreeList = indexFree,
        .ExitCh = &exit,
        .WaitGroup = &waitGroup,
    };
  }

  void Create(WriterOptions opts) {
    auto w = NewWriter(std::move(opts));
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    writer = std::move(*w);
  }
  void Start() {
    thread = std::thread([this] { writer->Run(); });
  }
  void Stop() {
    exit.Fire();
    ASSERT_TRUE(writer->WaitDone(30s));
    thread.join();
  }

  // The next Changes the writer handed to the worker.
  Changes NextChanges() {
    while (pending.empty()) {
      inbox::Wakeup w = workerInbox.WaitFor(never, 30s);
      if (!w.ready) {
        ADD_FAILURE() << "no Changes from the writer";
        return {};
      }
      for (Changes& c : workerInbox.Drain()) pending.push_back(std::move(c));
    }
    Changes c = std::move(pending.front());
    pending.pop_front();
    return c;
  }

  const testsupport::TempDir tmp{"writer_test"};
  const fs::path dir = tmp.Path();
  std::shared_ptr<freelist::FreeList> dataFree, indexFree;
  StorageInbox storageInbox;
  inbox::Inbox<Changes> workerInbox;
  inbox::ExitSignal exit, never;
  inbox::WaitGroup waitGroup;
  std::unique_ptr<Writer> writer;
  std::thread thread;
  std::deque<Changes> pending;
};

TEST_F(WriterTest, OptionsAreCheckedInOrder) {
  using Clear = void (*)(WriterOptions&);
  const std::vector<std::pair<Clear, std::string>> steps = {
      {[](WriterOptions& o) { o.Inbox = nullptr; }, "Inbox option is required"},
      {[](WriterOptions& o) { o.WorkerInbox = nullptr; }, "WorkerInbox option is required"},
      {[](WriterOptions& o) { o.Dir.clear(); }, "Dir option is required"},
      {[](WriterOptions& o) { o.DatabaseName.clear(); }, "DatabaseName option is required"},
      {[](WriterOptions& o) { o.DataFreeList = nullptr; }, "DataFreeList option is required"},
      {[](WriterOptions& o) { o.IndexFreeList = nullptr; }, "IndexFreeList option is required"},
      {[](WriterOptions& o) { o.ExitCh = nullptr; }, "ExitCh option is required"},
      {[](WriterOptions& o) { o.WaitGroup = nullptr; }, "WaitGroup option is required"},
  };
  // Clearing an option and every one after it must name that option.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].second);
    WriterOptions o = Options();
    for (size_t k = i; k < steps.size(); ++k) steps[k].first(o);
    auto w = NewWriter(std::move(o));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), steps[i].second);
  }
  EXPECT_FALSE(fs::exists(dir / "db.wal_0"));
}

TEST_F(WriterTest, OpensTheLogToContinueOrTheLogOfTheSnapshot) {
  WriterOptions missing = Options();
  missing.WAL = "db.wal_5";
  auto w = NewWriter(std::move(missing));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(),
            "open " + (dir / "db.wal_5").string() + ": No such file or directory");

  Create(Options());
  EXPECT_TRUE(fs::exists(dir / "db.wal_0"));
  EXPECT_TRUE(fs::exists(dir / "db.data"));
  EXPECT_TRUE(fs::exists(dir / "db.index"));

  // A start from snapshot 3 that found no log 3 writes its changes to log 3.
  WriterOptions fromSnapshot = Options();
  fromSnapshot.SnapshotNumber = 3;
  Create(std::move(fromSnapshot));
  storageInbox.Push(MetricAdd{1, Cumulative, 0});
  Start();
  NextChanges();
  Stop();
  EXPECT_EQ(fs::file_size(dir / "db.wal_3"), 12u + 5u);
}

TEST_F(WriterTest, GroupCommitsAPileOfItemsInOnePacket) {
  std::vector<Bytes> bytes;
  for (int i = 0; i < 300; ++i)
    bytes.push_back(Bytes(static_cast<size_t>(i % 17), static_cast<uint8_t>(i)));
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0)
      storageInbox.Push(MetricAdd{static_cast<uint32_t>(i), Instant, 2});
    else
      storageInbox.Push(MeasuresAppend{static_cast<uint32_t>(i), 0, bytes[i], 1, bytes[i]});
  }
  std::vector<int64_t> logSizeAtCommit;
  WriterOptions o = Options();
  o.WorkerInbox = [this, &logSizeAtCommit](Changes c) {
    logSizeAtCommit.push_back(static_cast<int64_t>(fs::file_size(dir / "db.wal_0")));
    workerInbox.Push(std::move(c));
  };
  Create(std::move(o));
  Start();

  Changes c = NextChanges();
  ASSERT_EQ(c.Commits.size(), 300u);
  EXPECT_EQ(c.SnapshotNumberCh, nullptr);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_EQ(std::get<MetricAddCommited>(c.Commits[i]).MetricID, static_cast<uint32_t>(i));
    } else {
      EXPECT_EQ(std::get<MeasuresAppendCommited>(c.Commits[i]).MetricID, static_cast<uint32_t>(i));
    }
  }
  Stop();
  Changes last = NextChanges();
  EXPECT_TRUE(last.Commits.empty());

  const Bytes log = testsupport::ReadBytes(dir / "db.wal_0");
  ASSERT_GT(log.size(), 5u);
  EXPECT_EQ(Bytes(log.end() - 5, log.end()), (Bytes{0x80, 0, 0, 0, 0}));
  // The worker heard of the batch only once its whole packet was in the log.
  ASSERT_EQ(logSizeAtCommit.size(), 2u);
  EXPECT_EQ(logSizeAtCommit[0], static_cast<int64_t>(log.size()) - 5);
  EXPECT_EQ(writer->Written(), static_cast<int64_t>(log.size()));

  auto packets = ReadLog(dir / "db.wal_0");
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].size(), 300u);
  const auto& a = std::get<MeasuresAppendRecord>(packets[0][298]);
  EXPECT_EQ(a.MetricID, 298u);
  EXPECT_EQ(a.Timestamps, bytes[298]);
  EXPECT_EQ(a.ValuesRewindOffset, 1);
}

TEST_F(WriterTest, SealedPagesLandAtTheirOffsets) {
  ASSERT_TRUE(dataFree->AddPageNumbers(std::vector<uint32_t>{7}));
  std::vector<DataPayload> pages;
  for (uint32_t since : {1000u, 2000u}) {
    DataPayload p{since, NewPageBuffer(DataPageSize), 5, 6};
    std::fill(p.Content->begin(), p.Content->begin() + DataPagePayloadSize,
              static_cast<uint8_t>(since / 1000));
    pages.push_back(p);
  }
  PageBuffer tail;
  for (int k = 0; k < 127; ++k) tail = appendIndexRecord(tail, k, 100 + k, 300 + k);
  std::vector<IndexLevelTail> tails = {{tail, 127}};
  const Bytes head = {1, 2}, tailTs = {3}, tailVs = {4};
  storageInbox.Push(MeasuresAppendWithGrow{9, 0, 0, head, 0, head, pages, tailTs, tailVs, tails});
  Create(Options());
  Start();
  Changes c = NextChanges();
  Stop();

  ASSERT_EQ(c.Commits.size(), 1u);
  const auto& g = std::get<MeasuresAppendWithGrowCommited>(c.Commits[0]);
  EXPECT_EQ(g.LastPageNo, 1u);  // the reused 7 first, then the file's first page
  ASSERT_EQ(g.Index.size(), 2u);
  EXPECT_EQ(g.Index[0].RecordsCount, 2);
  EXPECT_EQ(g.Index[1].RecordsCount, 1);

  const Bytes data = testsupport::ReadBytes(dir / "db.data");
  ASSERT_EQ(data.size(), 7u * DataPageSize);
  struct Want {
    uint32_t pageNo, prev;
    uint8_t fill;
  };
  for (Want w : {Want{7, 0, 1}, Want{1, 7, 2}}) {
    SCOPED_TRACE(w.pageNo);
    const uint8_t* p = data.data() + (w.pageNo - 1) * DataPageSize;
    EXPECT_EQ(p[0], w.fill);
    EXPECT_EQ(LoadUint32(p + 8180), w.prev);
    EXPECT_EQ(LoadUint16(p + 8184), 6);
    EXPECT_EQ(LoadUint16(p + 8186), 5);
    EXPECT_EQ(LoadUint32(p + 8188), util::CalculateCRC32({p, 8188}));
  }
  const Bytes index = testsupport::ReadBytes(dir / "db.index");
  ASSERT_EQ(index.size(), static_cast<size_t>(IndexPageSize));
  EXPECT_EQ(index[1017], 1);
  EXPECT_EQ(LoadUint16(index.data() + 1018), 127);
  EXPECT_EQ(LoadUint32(index.data() + 1020), util::CalculateCRC32({index.data(), 1020}));
  EXPECT_EQ(LoadUint32(index.data() + 126 * 8), 226u);

  auto packets = ReadLog(dir / "db.wal_0");
  ASSERT_EQ(packets.size(), 1u);
  const auto& r = std::get<MeasuresAppendWithGrowRecord>(packets[0][0]);
  EXPECT_EQ(r.DataPageTail.PageNo, 7u);
  EXPECT_TRUE(r.DataPageTail.Reused);
  EXPECT_EQ(r.DataPageTail.CRC32, LoadUint32(data.data() + 6 * DataPageSize + 8188));
  ASSERT_EQ(r.DataPages.size(), 1u);
  EXPECT_EQ(*r.DataPages[0].Content, Bytes(data.begin(), data.begin() + DataPageSize));
}

TEST_F(WriterTest, RotatesPastTheThresholdWithTheSnapshotHandshake) {
  std::vector<uint32_t> freeNumbers(700);
  for (uint32_t i = 0; i < 700; ++i) freeNumbers[i] = 1000 + i;
  ASSERT_TRUE(dataFree->AddPageNumbers(freeNumbers));  // one page on disk, 189 in memory

  WriterOptions o = Options();
  o.RotateAfterBytes = 12;  // exactly one add packet
  Create(std::move(o));
  Start();

  storageInbox.Push(MetricAdd{1, Cumulative, 0});
  Changes first = NextChanges();
  EXPECT_EQ(first.SnapshotNumberCh, nullptr);  // 12 bytes: not past the threshold

  storageInbox.Push(MetricAdd{2, Cumulative, 0});
  Changes rotation = NextChanges();
  ASSERT_NE(rotation.SnapshotNumberCh, nullptr);
  ASSERT_EQ(rotation.Commits.size(), 1u);
  EXPECT_EQ(std::get<MetricAddCommited>(rotation.Commits[0]).MetricID, 2u);
  EXPECT_EQ(rotation.FrozenDataPagesCount, 1);
  EXPECT_EQ(rotation.DataPageNumbers.size(), 189u);
  EXPECT_EQ(rotation.DataPageNumbers.back(), 1699u);
  EXPECT_EQ(rotation.FrozenIndexPagesCount, 0);
  EXPECT_TRUE(rotation.IndexPageNumbers.empty());
  EXPECT_EQ(fs::file_size(dir / "db.wal_0"), 24u);
  EXPECT_FALSE(fs::exists(dir / "db.wal_1"));  // opened only once the number is known
  // While the writer waits, items pile up for the next log.
  storageInbox.Push(MetricAdd{3, Cumulative, 0});
  rotation.SnapshotNumberCh->Send(1);

  Changes next = NextChanges();
  ASSERT_EQ(next.Commits.size(), 1u);
  EXPECT_EQ(std::get<MetricAddCommited>(next.Commits[0]).MetricID, 3u);
  EXPECT_EQ(next.SnapshotNumberCh, nullptr);
  Stop();

  EXPECT_EQ(fs::file_size(dir / "db.wal_0"), 24u);
  EXPECT_EQ(fs::file_size(dir / "db.wal_1"), 12u + 5u);
  EXPECT_EQ(writer->Written(), 17);
  EXPECT_EQ(dataFree->FrozenPageCount(), 1);
  auto packets = ReadLog(dir / "db.wal_1");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(std::get<MetricAddRecord>(packets[0][0]).MetricID, 3u);
}

TEST_F(WriterTest, PagesFreedUnderARotatedLogGoIntoTheFreeListsTheSnapshotRecords) {
  using Numbers = std::vector<uint32_t>;
  WriterOptions o = Options();
  o.RotateAfterBytes = 40;  // the first packet is 32 bytes, the second 20
  Create(std::move(o));
  Start();

  // A deletion in the log that rotates away, and one in the log after it.
  storageInbox.Push(MetricDelete{7, {40, 41}, {300, 301, 302}});
  EXPECT_EQ(NextChanges().SnapshotNumberCh, nullptr);
  EXPECT_TRUE(dataFree->Cached().empty());  // only logged while their log counts
  storageInbox.Push(MeasuresDelete{8, {42}, {303}});
  Changes rotation = NextChanges();
  ASSERT_NE(rotation.SnapshotNumberCh, nullptr);
  EXPECT_EQ(Numbers(rotation.DataPageNumbers.begin(), rotation.DataPageNumbers.end()),
            (Numbers{300, 301, 302, 303}));
  EXPECT_EQ(Numbers(rotation.IndexPageNumbers.begin(), rotation.IndexPageNumbers.end()),
            (Numbers{40, 41, 42}));
  rotation.SnapshotNumberCh->Send(1);

  storageInbox.Push(MetricDelete{9, {43}, {304}});
  EXPECT_EQ(NextChanges().SnapshotNumberCh, nullptr);
  Stop();
  // The last log still holds its deletion: start-up frees those pages from it.
  EXPECT_EQ(dataFree->Cached(), (Numbers{300, 301, 302, 303}));
  EXPECT_EQ(indexFree->Cached(), (Numbers{40, 41, 42}));
}

// While the free hold is held the log is not rotated, so the pages its deletions freed stay
// out of the free lists (new pages take no number of theirs) and stay in the log that
// start-up frees them from; the first batch past the threshold after the hold goes rotates.
TEST_F(WriterTest, AHeldFreeKeepsTheLogAndItsFreedPagesOutOfTheFreeLists) {
  using Numbers = std::vector<uint32_t>;
  FreeHold hold;
  WriterOptions o = Options();
  o.RotateAfterBytes = 1;  // every batch is past the threshold
  o.Hold = &hold;
  Create(std::move(o));
  Start();

  hold.Hold();
  storageInbox.Push(MetricDelete{7, {40, 41}, {300, 301, 302}});
  EXPECT_EQ(NextChanges().SnapshotNumberCh, nullptr);
  storageInbox.Push(MetricAdd{8, Cumulative, 0});
  EXPECT_EQ(NextChanges().SnapshotNumberCh, nullptr);
  EXPECT_TRUE(dataFree->Cached().empty());
  EXPECT_TRUE(indexFree->Cached().empty());
  EXPECT_FALSE(fs::exists(dir / "db.wal_1"));

  hold.Release();
  storageInbox.Push(MetricAdd{9, Cumulative, 0});
  Changes rotation = NextChanges();
  ASSERT_NE(rotation.SnapshotNumberCh, nullptr);
  EXPECT_EQ(Numbers(rotation.DataPageNumbers.begin(), rotation.DataPageNumbers.end()),
            (Numbers{300, 301, 302}));
  EXPECT_EQ(Numbers(rotation.IndexPageNumbers.begin(), rotation.IndexPageNumbers.end()),
            (Numbers{40, 41}));
  rotation.SnapshotNumberCh->Send(1);
  Stop();
  EXPECT_EQ(ReadLog(dir / "db.wal_0").size(), 3u);
}

TEST_F(WriterTest, ContinuesAnExistingLogCountingOnlyItsOwnBytes) {
  const Bytes earlier = {0x87, 0x01, 0x05, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0};
  {
    std::vector<uint8_t> body(earlier.begin() + 1, earlier.begin() + 8);
    Bytes packet = earlier;
    bin::little::PutUint32(std::span<uint8_t>(packet).subspan(8), util::CalculateCRC32(body));
    ASSERT_TRUE(testsupport::WriteBytes(dir / "db.wal_2", packet));
  }
  WriterOptions o = Options();
  o.WAL = "db.wal_2";
  o.SnapshotNumber = 2;
  o.RotateAfterBytes = 20;  // the earlier 12 bytes do not count
  Create(std::move(o));
  storageInbox.Push(MetricAdd{6, Cumulative, 0});
  Start();
  Changes c = NextChanges();
  EXPECT_EQ(c.SnapshotNumberCh, nullptr);
  Stop();
  EXPECT_EQ(writer->Written(), 17);
  EXPECT_EQ(fs::file_size(dir / "db.wal_2"), 29u);
  auto packets = ReadLog(dir / "db.wal_2");
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(std::get<MetricAddRecord>(packets[0][0]).MetricID, 5u);
  EXPECT_EQ(std::get<MetricAddRecord>(packets[1][0]).MetricID, 6u);
}

TEST_F(WriterTest, ExitWritesWhatIsLeftAndSignalsDone) {
  Create(Options());
  EXPECT_FALSE(writer->WaitDone(1ms));
  for (uint32_t id = 1; id <= 5; ++id) storageInbox.Push(MetricAdd{id, Cumulative, 0});
  exit.Fire();
  Start();
  ASSERT_TRUE(writer->WaitDone(30s));
  thread.join();
  Changes c = NextChanges();
  EXPECT_EQ(c.Commits.size(), 5u);
  auto packets = ReadLog(dir / "db.wal_0");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 5u);
}

TEST_F(WriterTest, ManyProducersAllCommittedOnce) {
  Create(Options());
  Start();
  constexpr int kProducers = 4, kEach = 250;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i)
        storageInbox.Push(MetricAdd{static_cast<uint32_t>(p * kEach + i + 1), Cumulative, 0});
    });
  }
  for (auto& t : producers) t.join();
  std::vector<int> seen(kProducers * kEach + 1, 0);
  std::vector<uint32_t> lastOf(kProducers, 0);
  for (int got = 0; got < kProducers * kEach;) {
    Changes c = NextChanges();
    for (const Commit& commit : c.Commits) {
      const uint32_t id = std::get<MetricAddCommited>(commit).MetricID;
      seen[id]++;
      const int p = static_cast<int>((id - 1) / kEach);
      EXPECT_GT(id, lastOf[p]);  // each producer's items in its push order
      lastOf[p] = id;
      got++;
    }
  }
  Stop();
  for (int id = 1; id <= kProducers * kEach; ++id) EXPECT_EQ(seen[id], 1) << id;
  size_t records = 0;
  for (const auto& packet : ReadLog(dir / "db.wal_0")) records += packet.size();
  EXPECT_EQ(records, static_cast<size_t>(kProducers * kEach));
}

TEST_F(WriterTest, FailedBatchStopsTheProcessBeforeWritingIt) {
  Create(Options());
  std::vector<DataPayload> pages = {DataPayload{1, NewPageBuffer(DataPageSize - 1), 1, 1}};
  storageInbox.Push(MetricAdd{1, Cumulative, 0});
  storageInbox.Push(MeasuresAppendWithGrow{1, 0, 0, {}, 0, {}, pages, {}, {}, {}});
  EXPECT_EXIT(
      {
        exit.Fire();
        writer->Run();
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EQ(fs::file_size(dir / "db.wal_0"), 0u);
  EXPECT_EQ(fs::file_size(dir / "db.data"), 0u);
}

}  // namespace
}  // namespace zolt::storage
