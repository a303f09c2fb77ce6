#include "storage/writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
    return NewFreeListIn(dir, name);
  }
  static std::shared_ptr<freelist::FreeList> NewFreeListIn(const fs::path& in,
                                                           const std::string& name) {
    auto fl = freelist::New(freelist::Options{freelist::FreeListPageSize, (in / name).string(),
                                              (in / (name + "_delta")).string(), 0});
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

  // An append that seals one data page of metric `id` and no index page.
  MeasuresAppendWithGrow OnePage(uint32_t id) {
    MeasuresAppendWithGrow grow;
    grow.MetricID = id;
    grow.DataPages = {DataPayload{1000, NewPageBuffer(DataPageSize), 1, 1}};
    return grow;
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

// A deletion's pages enter the free lists once its packet is synced, from the next batch
// on: a page sealed in the deletion's own batch takes a new number, one sealed in the batch
// after it takes a freed one, all within one log.
TEST_F(WriterTest, FreedPagesAreReusedFromTheBatchAfterTheirDeletion) {
  using Numbers = std::vector<uint32_t>;
  storageInbox.Push(MetricDelete{7, {40}, {300, 301}});
  storageInbox.Push(OnePage(8));
  Create(Options());
  Start();
  Changes first = NextChanges();
  ASSERT_EQ(first.Commits.size(), 2u);
  EXPECT_EQ(std::get<MeasuresAppendWithGrowCommited>(first.Commits[1]).LastPageNo, 1u)
      << "never a number freed in the same batch";

  storageInbox.Push(OnePage(9));
  Changes second = NextChanges();
  ASSERT_EQ(second.Commits.size(), 1u);
  EXPECT_EQ(second.SnapshotNumberCh, nullptr);
  EXPECT_EQ(std::get<MeasuresAppendWithGrowCommited>(second.Commits[0]).LastPageNo, 301u);
  Stop();
  EXPECT_EQ(dataFree->Cached(), (Numbers{300}));
  EXPECT_EQ(indexFree->Cached(), (Numbers{40}));
  EXPECT_FALSE(fs::exists(dir / "db.wal_1")) << "no rotation was needed";

  // The log says so, for replay: the deletion frees 301, the next packet takes it again.
  auto packets = ReadLog(dir / "db.wal_0");
  ASSERT_EQ(packets.size(), 2u);
  const auto& reuse = std::get<MeasuresAppendWithGrowRecord>(packets[1][0]);
  EXPECT_EQ(reuse.DataPageTail.PageNo, 301u);
  EXPECT_TRUE(reuse.DataPageTail.Reused);
}

// While a hold is held the freed pages wait outside the free lists; the first batch after it
// goes can take them.
TEST_F(WriterTest, AHeldPageIsNotReusedUntilTheHoldGoes) {
  using Numbers = std::vector<uint32_t>;
  FreeHold hold;
  WriterOptions o = Options();
  o.Hold = &hold;
  Create(std::move(o));
  Start();

  hold.Hold();
  storageInbox.Push(MetricDelete{7, {40}, {300}});
  NextChanges();
  storageInbox.Push(OnePage(8));
  EXPECT_EQ(std::get<MeasuresAppendWithGrowCommited>(NextChanges().Commits[0]).LastPageNo, 1u);
  EXPECT_TRUE(dataFree->Cached().empty());
  EXPECT_TRUE(indexFree->Cached().empty());

  hold.Release();
  storageInbox.Push(OnePage(9));
  EXPECT_EQ(std::get<MeasuresAppendWithGrowCommited>(NextChanges().Commits[0]).LastPageNo, 300u);
  Stop();
  EXPECT_EQ(indexFree->Cached(), (Numbers{40}));
  EXPECT_TRUE(dataFree->Cached().empty());
}

// A rotation does not wait for the hold: the snapshot counts the waiting pages as free (a
// start from it runs no list), while the live free lists get them only once the hold goes.
TEST_F(WriterTest, ARotationUnderAHoldRecordsTheWaitingPagesAsFree) {
  using Numbers = std::vector<uint32_t>;
  const auto numbers = [](std::span<const uint32_t> s) { return Numbers(s.begin(), s.end()); };
  ASSERT_TRUE(dataFree->AddPageNumbers(std::vector<uint32_t>{500}));
  FreeHold hold;
  WriterOptions o = Options();
  o.RotateAfterBytes = 1;  // every batch rotates
  o.Hold = &hold;
  Create(std::move(o));
  Start();

  hold.Hold();
  storageInbox.Push(MetricDelete{7, {40, 41}, {300, 301}});
  Changes rotation = NextChanges();
  ASSERT_NE(rotation.SnapshotNumberCh, nullptr);
  EXPECT_EQ(numbers(rotation.DataPageNumbers), (Numbers{500, 300, 301}));
  EXPECT_EQ(numbers(rotation.IndexPageNumbers), (Numbers{40, 41}));
  rotation.SnapshotNumberCh->Send(1);

  // Still held: the next page takes the free list's 500, never a waiting number.
  storageInbox.Push(OnePage(8));
  rotation = NextChanges();
  ASSERT_NE(rotation.SnapshotNumberCh, nullptr);
  EXPECT_EQ(std::get<MeasuresAppendWithGrowCommited>(rotation.Commits[0]).LastPageNo, 500u);
  EXPECT_EQ(numbers(rotation.DataPageNumbers), (Numbers{300, 301}));
  EXPECT_TRUE(dataFree->Cached().empty());
  rotation.SnapshotNumberCh->Send(2);

  hold.Release();
  storageInbox.Push(OnePage(9));
  rotation = NextChanges();
  ASSERT_NE(rotation.SnapshotNumberCh, nullptr);
  EXPECT_EQ(std::get<MeasuresAppendWithGrowCommited>(rotation.Commits[0]).LastPageNo, 301u);
  EXPECT_EQ(numbers(rotation.DataPageNumbers), (Numbers{300}));
  EXPECT_EQ(numbers(rotation.IndexPageNumbers), (Numbers{40, 41}));
  rotation.SnapshotNumberCh->Send(3);
  Stop();
  EXPECT_EQ(dataFree->Cached(), (Numbers{300}));
}

// After snapshot N and log N exist, the generations older than the kept ones go: found by
// listing the directory, so orphans and a cut-short snapshot's temporary file go too; other
// databases' files and names that are not generations stay.
TEST_F(WriterTest, ARotationRemovesTheGenerationsBeyondTheKeptOnes) {
  struct Case {
    int64_t keep;
    std::vector<std::string> left;
  };
  const std::vector<std::string> always = {
      "db.data",       "db.data_free",        "db.data_free_delta", "db.index",
      "db.index_free", "db.index_free_delta", "db.snapshot_6",      "db.snapshot_x",
      "db.wal_6",      "other.snapshot_1",    "other.wal_1",        "db.snapshot_5",
      "db.wal_5",
  };
  const Case cases[] = {
      {1, {}},
      {2, {"db.snapshot_4", "db.wal_4"}},
      {9, {"db.snapshot_2", "db.snapshot_3", "db.snapshot_4", "db.wal_2", "db.wal_3", "db.wal_4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    testsupport::TempDir here{"writer_retention"};
    const fs::path d = here.Path();
    // Log 2 is an orphan whose snapshot went; snapshot 6's temporary file outlived a stop.
    for (const char* name :
         {"db.snapshot_3", "db.snapshot_4", "db.snapshot_5", "db.wal_2", "db.wal_3", "db.wal_4",
          "db.snapshot_2", "db.snapshot_6.tmp", "db.snapshot_4.tmp", "db.snapshot_x",
          "other.snapshot_1", "other.wal_1"})
      ASSERT_TRUE(testsupport::WriteFile(d / name, "x"));
    StorageInbox in;
    inbox::Inbox<Changes> out;
    inbox::ExitSignal stop;
    WriterOptions o = Options();
    o.Inbox = &in;
    o.WorkerInbox = [&out](Changes ch) { out.Push(std::move(ch)); };
    o.Dir = d.string();
    o.SnapshotNumber = 5;
    o.DataFreeList = NewFreeListIn(d, "db.data_free");
    o.IndexFreeList = NewFreeListIn(d, "db.index_free");
    o.ExitCh = &stop;
    o.RotateAfterBytes = 1;
    o.KeepGenerations = c.keep;
    auto w = NewWriter(std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    in.Push(MetricAdd{1, Cumulative, 0});
    std::thread t([&] { (*w)->Run(); });
    out.WaitFor(never, 30s);
    std::vector<Changes> got = out.Drain();
    const bool asked = got.size() == 1 && got[0].SnapshotNumberCh != nullptr;
    if (asked) {
      EXPECT_TRUE(testsupport::WriteFile(d / "db.snapshot_6", "x"));  // as the worker does
    }
    for (Changes& ch : got)
      if (ch.SnapshotNumberCh) ch.SnapshotNumberCh->Send(6);
    stop.Fire();
    t.join();
    ASSERT_TRUE(asked) << "one rotation asked for snapshot 6";

    std::vector<std::string> want = always;
    want.insert(want.end(), c.left.begin(), c.left.end());
    std::sort(want.begin(), want.end());
    std::vector<std::string> have = testsupport::ListDir(d);
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want);
  }
}

// The byte count of a continued log starts from its size, so restarts never let a log grow
// past the threshold by more than one batch.
TEST_F(WriterTest, ContinuesAnExistingLogCountingItsSize) {
  const Bytes earlier = {0x87, 0x01, 0x05, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0};
  Bytes packet = earlier;
  {
    std::vector<uint8_t> body(earlier.begin() + 1, earlier.begin() + 8);
    bin::little::PutUint32(std::span<uint8_t>(packet).subspan(8), util::CalculateCRC32(body));
  }
  struct Case {
    int64_t rotateAfter;
    bool rotates;
  };
  // 12 bytes found plus the 12 of the add: 24.
  for (const Case c : {Case{24, false}, Case{23, true}}) {
    SCOPED_TRACE(c.rotateAfter);
    ASSERT_TRUE(testsupport::WriteBytes(dir / "db.wal_2", packet));
    // A fresh inbox and exit signal for each writer: an inbox remembers the exit it saw.
    StorageInbox in;
    inbox::ExitSignal stop;
    const auto stopped = [&] {
      stop.Fire();
      ASSERT_TRUE(writer->WaitDone(30s));
      thread.join();
    };
    WriterOptions o = Options();
    o.Inbox = &in;
    o.ExitCh = &stop;
    o.WAL = "db.wal_2";
    o.SnapshotNumber = 2;
    o.RotateAfterBytes = c.rotateAfter;
    Create(std::move(o));
    EXPECT_EQ(writer->Written(), 12);
    in.Push(MetricAdd{6, Cumulative, 0});
    Start();
    Changes ch = NextChanges();
    EXPECT_EQ(ch.SnapshotNumberCh != nullptr, c.rotates);
    if (ch.SnapshotNumberCh) {
      ch.SnapshotNumberCh->Send(3);
      stopped();
      EXPECT_EQ(writer->Written(), 5);  // the exit's empty packet in log 3
      EXPECT_TRUE(fs::exists(dir / "db.wal_3"));
    } else {
      stopped();
      EXPECT_EQ(writer->Written(), 29);  // and the exit's empty packet
    }
    workerInbox.Drain();  // the exit batch's Changes
    pending.clear();
    fs::remove(dir / "db.wal_3");
    auto packets = ReadLog(dir / "db.wal_2");
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(std::get<MetricAddRecord>(packets[0][0]).MetricID, 5u);
    EXPECT_EQ(std::get<MetricAddRecord>(packets[1][0]).MetricID, 6u);
  }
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

// A log, data or index file that is no longer at its name (removed, or replaced by a rename)
// stops the writer with the log-write exit code before the batch's commits reach anyone; the
// data and index files are checked after batches that wrote pages to them.
TEST_F(WriterTest, AFileNoLongerAtItsNameStopsTheWriterBeforeTheCommit) {
  struct Case {
    const char* file;
    bool replace;
    const char* line;
  };
  const Case cases[] = {
      {"db.wal_0", false,
       "log .*db.wal_0 was removed or replaced while the server ran; nothing "
       "more is acknowledged"},
      {"db.data", true, "data file .*db.data was removed or replaced"},
      {"db.index", false, "index file .*db.index was removed or replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriterOptions o = Options();
    // Any commit handed over would end the child with another code.
    o.WorkerInbox = [](Changes) { std::_Exit(9); };
    Create(std::move(o));
    if (c.replace) {
      ASSERT_TRUE(testsupport::WriteFile(dir / "replacement", ""));
      fs::rename(dir / "replacement", dir / c.file);
    } else {
      fs::remove(dir / c.file);
    }
    storageInbox.Push(OnePage(1));
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);  // Abort writes its line to standard output
          exit.Fire();
          writer->Run();
        },
        ::testing::ExitedWithCode(4), c.line);
    storageInbox.Drain();
  }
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
