/*
 * Checks how a batch of storage items becomes one log packet plus matching page writes and
 * commits, and where new page numbers come from. The first two tests run the real number provider
 * on a temporary file and free list. The preparer tests swap it for the counters in Fixture, build
 * input with Payload and Tail, call Prepare, and decode the packet with Records. They then compare
 * the log with the page writes and commits of the same call. Page buffers are shared handles, so a
 * test can read the checksum that Prepare stamped into a page through its own input.
 */
#include "storage/write_preparer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "storage/pageno_provider.h"
#include "storage/wal_records.h"
#include "support/files.h"
#include "util/crc32.h"

namespace zolt::storage {
namespace {

namespace fs = std::filesystem;
using bin::little::LoadUint32;
using Bytes = std::vector<uint8_t>;

using testsupport::TempDir;

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so can't be used in a function
// that returns one.
std::shared_ptr<freelist::FreeList> NewFreeList(const TempDir& dir, const std::string& name) {
  auto fl = freelist::New(
      freelist::Options{freelist::FreeListPageSize, dir.File(name), dir.File(name + "_delta"), 0});
  EXPECT_TRUE(fl.has_value());
  return *fl;
}

// New numbers start one past the whole pages already in the file, and numbers in the free list are
// handed out before the file grows.
TEST(PageNoProviderTest, CountsWholePagesAndPrefersFreeNumbers) {
  TempDir dir;
  const std::string data = dir.File("db.data");
  auto fl = NewFreeList(dir, "free");

  // The data file doesn't exist yet either, so this error also shows that the free list option is
  // checked before the file is opened.
  auto noList = NewPageNoProvider({data, DataPageSize, nullptr});
  ASSERT_FALSE(noList.has_value());
  EXPECT_EQ(noList.error().Text(), "FreeList option is required");
  auto missing = NewPageNoProvider({data, DataPageSize, fl});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + data + ": No such file or directory");

  std::ofstream(data, std::ios::binary).close();
  // The 100 bytes after the tenth page don't make a page: (10 * 8192 + 100) / 8192 rounds down to
  // 10.
  fs::resize_file(data, 10 * DataPageSize + 100);
  auto p = NewPageNoProvider({data, DataPageSize, fl});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ((*p)->PagesCount(), 10u);
  // Added after the provider was built, so the numbers have to be found when GetPageNumber is
  // called, not at construction.
  ASSERT_TRUE(fl->AddPageNumbers(std::vector<uint32_t>{4, 5}));
  struct Want {
    uint32_t no;
    bool reused;
  };
  // The free list gives back the number added last, so 5 comes before 4. Once it is empty,
  // numbering goes on from the file at 10 + 1 = 11.
  for (Want w : {Want{5, true}, Want{4, true}, Want{11, false}, Want{12, false}}) {
    auto n = (*p)->GetPageNumber();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->PageNo, w.no);
    EXPECT_EQ(n->Reused, w.reused);
  }
}

// Page numbers are 32-bit. A page size of one byte puts the file one page short of the limit, so
// exactly one more number, 4294967295, can be given before the provider must report an error
// instead of wrapping to 0.
TEST(PageNoProviderTest, RunsOutAtTheLastNumber) {
  TempDir dir;
  const std::string data = dir.File("db.data");
  std::ofstream(data, std::ios::binary).close();
  fs::resize_file(data, 4294967294ull);  // sparse: 4294967294 pages of one byte
  auto p = NewPageNoProvider({data, 1, NewFreeList(dir, "free")});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto last = (*p)->GetPageNumber();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->PageNo, 4294967295u);
  auto none = (*p)->GetPageNumber();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no space");
}

// A preparer over number sources that count from 1 and log every request.
struct Fixture {
  uint32_t nextData = 1;
  uint32_t nextIndex = 1;
  int requests = 0;
  // Both callbacks capture this, so a Fixture must stay where it was built; a copy or move would
  // leave them pointing at the old object. Data numbers come back as not reused and index numbers
  // as reused, which lets a test see the flag carried into the log.
  WritePreparer preparer{*NewPageIngester(PageIngesterOptions{
      .GetDataPageNumber = [this]() -> bin::Result<PageNumber> {
        requests++;
        return PageNumber{nextData++, false};
      },
      .GetIndexPageNumber = [this]() -> bin::Result<PageNumber> {
        requests++;
        return PageNumber{nextIndex++, true};
      },
  })};

  PreparedData Prepare(const std::vector<StorageItem>& items) {
    auto p = preparer.Prepare(items);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return std::move(*p);
  }
};

// Undoes the packet framing: a variable-length body size taking size->n bytes, the body, then a
// little-endian CRC32 of the body alone. The size prefix isn't covered by the checksum.
std::vector<Record> Records(std::span<const uint8_t> packet) {
  auto size = bin::little::GetVarUint64(packet);
  EXPECT_TRUE(size.has_value());
  std::span<const uint8_t> body = packet.subspan(size->n, size->value);
  EXPECT_EQ(LoadUint32(packet.data() + size->n + size->value), util::CalculateCRC32(body));
  std::vector<Record> out;
  auto r = ParseBody(body, out);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out;
}

// Gives a record's encoded bytes, so two records of any kind can be compared without an equality
// operator for each.
Bytes Pack(const Record& r) {
  Bytes out;
  bin::VectorWriter w(out);
  std::visit([&](const auto& x) { x.Pack(w); }, r);
  return out;
}

// The first content byte is the low byte of since, so pages with different start times usually
// differ: 100 and 200 do, while 1000 gives 232.
DataPayload Payload(uint32_t since) {
  DataPayload p{since, NewPageBuffer(DataPageSize), 30, 40};
  (*p.Content)[0] = static_cast<uint8_t>(since);
  return p;
}

// Builds an unsealed index page of n records, where record k is the pair (since + k, 500 + k).
// Tail(3, 10) holds (10, 500), (11, 501) and (12, 502). With n = 0 the buffer stays empty.
IndexLevelTail Tail(int n, uint32_t since) {
  PageBuffer buf;
  for (int k = 0; k < n; ++k) buf = appendIndexRecord(buf, k, since + k, 500 + k);
  return IndexLevelTail{buf, n};
}

TEST(WritePreparerTest, EmptyBatchGivesTheEmptyPacket) {
  Fixture f;
  PreparedData p = f.Prepare({});
  // A single 0x80 byte encodes body size 0, and the CRC32 of no bytes is 0, hence four zero bytes.
  EXPECT_EQ(Bytes(p.Packet.begin(), p.Packet.end()), (Bytes{0x80, 0, 0, 0, 0}));
  EXPECT_TRUE(p.Commits.empty());
  PreparedData ignored = f.Prepare({std::monostate{}});
  EXPECT_EQ(ignored.Packet.size(), 5u);
  EXPECT_TRUE(ignored.Commits.empty());
}

TEST(WritePreparerTest, SimpleItemsBecomeRecordsAndCommitsInOrder) {
  Fixture f;
  const Bytes ts = {1, 2, 3}, vs = {4, 5};
  // The empty item in second place must leave no gap: five items give four records and four
  // commits, still in input order.
  std::vector<StorageItem> items = {
      MetricAdd{1, Instant, 3},        std::monostate{},
      MeasuresAppend{2, 1, ts, 2, vs}, MetricDelete{3, {10, 11}, {12}},
      MeasuresDelete{4, {}, {13}},
  };
  PreparedData p = f.Prepare(items);

  const std::vector<Record> want = {
      MetricAddRecord{1, Instant, 3},
      MeasuresAppendRecord{2, 1, ts, 2, vs},
      MetricDeleteRecord{3, {10, 11}, {12}},
      MeasuresDeleteRecord{4, {}, {13}},
  };
  std::vector<Record> got = Records(p.Packet);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Pack(got[i]), Pack(want[i])) << i;

  ASSERT_EQ(p.Commits.size(), 4u);
  EXPECT_EQ(std::get<MetricAddCommited>(p.Commits[0]).MetricID, 1u);
  EXPECT_EQ(std::get<MeasuresAppendCommited>(p.Commits[1]).MetricID, 2u);
  EXPECT_EQ(std::get<MetricDeleteCommited>(p.Commits[2]).MetricID, 3u);
  EXPECT_EQ(std::get<MeasuresDeleteCommited>(p.Commits[3]).MetricID, 4u);
  EXPECT_TRUE(p.WriteToData.empty());
  EXPECT_TRUE(p.WriteToIndex.empty());
  // None of these items seals a page, so no number may be requested.
  EXPECT_EQ(f.requests, 0);
}

// The metric's last sealed page is 7 and the next free number is 8. The new page must link back to
// 7, and the log carries just the bytes that complete it, not the whole page.
TEST(WritePreparerTest, GrowOfOnePageLogsOnlyTheHeadPageTail) {
  Fixture f;
  f.nextData = 8;
  std::vector<DataPayload> pages = {Payload(1000)};
  const Bytes ts = {0xA1}, vs = {0xB1, 0xB2}, tailTs = {1, 2, 3, 4}, tailVs = {5};
  std::vector<IndexLevelTail> tails = {Tail(3, 10)};
  MeasuresAppendWithGrow g{5, 7, 1, ts, 2, vs, pages, tailTs, tailVs, tails};
  PreparedData p = f.Prepare({g});

  ASSERT_EQ(p.WriteToData.size(), 1u);
  EXPECT_EQ(p.WriteToData[0].PageNo, 8u);
  // Compares handles, not bytes: the buffer to be written is the caller's own, not a copy.
  EXPECT_EQ(p.WriteToData[0].Content, pages[0].Content);
  EXPECT_TRUE(p.WriteToIndex.empty());

  std::vector<Record> recs = Records(p.Packet);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = std::get<MeasuresAppendWithGrowRecord>(recs[0]);
  EXPECT_EQ(r.MetricID, 5u);
  EXPECT_EQ(r.DataPageTail.PageNo, 8u);
  EXPECT_EQ(r.DataPageTail.PrevPageNo, 7u);
  // The last four bytes of the 8192-byte page hold the CRC32 of the 8188 before them. The logged
  // value must match both the stamped one and a fresh calculation.
  EXPECT_EQ(r.DataPageTail.CRC32, LoadUint32(pages[0].Content->data() + 8188));
  EXPECT_EQ(r.DataPageTail.CRC32, util::CalculateCRC32({pages[0].Content->data(), 8188}));
  EXPECT_EQ(r.DataPageTail.TimestampsRewindOffset, 1);
  EXPECT_EQ(r.DataPageTail.Timestamps, ts);
  EXPECT_EQ(r.DataPageTail.ValuesRewindOffset, 2);
  EXPECT_EQ(r.DataPageTail.Values, vs);
  EXPECT_TRUE(r.DataPages.empty());
  EXPECT_EQ(r.TailTimestamps, tailTs);
  EXPECT_EQ(r.TailValues, tailVs);
  ASSERT_EQ(r.ChangedIndexLevels.size(), 1u);
  EXPECT_FALSE(r.ChangedIndexLevels[0].IndexPageTail.has_value());
  // Of the four records now in the tail, just the new one is logged; 1000 is 0x3E8, stored low
  // byte first.
  EXPECT_EQ(r.ChangedIndexLevels[0].TailRecords,
            (Bytes{0xE8, 0x03, 0, 0, 8, 0, 0, 0}));  // (1000, 8)

  ASSERT_EQ(p.Commits.size(), 1u);
  const auto& c = std::get<MeasuresAppendWithGrowCommited>(p.Commits[0]);
  EXPECT_EQ(c.MetricID, 5u);
  EXPECT_EQ(c.LastPageNo, 8u);
  ASSERT_EQ(c.Index.size(), 1u);
  // The tail is extended in its own buffer, so the commit returns the same handle with the count
  // raised from 3 to 4.
  EXPECT_EQ(c.Index[0].Buffer, tails[0].Buffer);
  EXPECT_EQ(c.Index[0].RecordsCount, 4);
}

TEST(WritePreparerTest, GrowLogsOnlyTheIndexRecordsItAdded) {
  // Level 0 held 3 records and gets 2; level 1 held 2 and is left alone.
  Fixture f;
  std::vector<DataPayload> pages = {Payload(100), Payload(200)};
  std::vector<IndexLevelTail> tails = {Tail(3, 10), Tail(2, 10)};
  MeasuresAppendWithGrow g{1, 0, 0, {}, 0, {}, pages, {}, {}, tails};
  PreparedData p = f.Prepare({g});

  const std::vector<Record> recs = Records(p.Packet);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = std::get<MeasuresAppendWithGrowRecord>(recs[0]);
  // The first payload is logged through DataPageTail, so DataPages starts with the second one,
  // page 2.
  ASSERT_EQ(r.DataPages.size(), 1u);
  EXPECT_EQ(r.DataPages[0].PageNo, 2u);
  EXPECT_EQ(*r.DataPages[0].Content, *pages[1].Content);
  ASSERT_EQ(r.ChangedIndexLevels.size(), 1u);  // the unchanged level 1 has no entry
  EXPECT_EQ(r.ChangedIndexLevels[0].TailRecords.size(), 16u);
  // Each index record is 8 bytes, start time then page number, so offset 8 is the start time of
  // the second added record.
  EXPECT_EQ(LoadUint32(r.ChangedIndexLevels[0].TailRecords.data() + 8), 200u);
  const auto& c = std::get<MeasuresAppendWithGrowCommited>(p.Commits[0]);
  EXPECT_EQ(c.LastPageNo, 2u);
  ASSERT_EQ(c.Index.size(), 2u);
  EXPECT_EQ(c.Index[0].RecordsCount, 5);
  EXPECT_EQ(c.Index[1].RecordsCount, 2);
  EXPECT_EQ(c.Index[1].Buffer, tails[1].Buffer);
}

// An index page has room for 1016 / 8 = 127 records. Of the 129 payloads, 1 completes the old
// tail, 127 fill the next page, and 1 is left for the third.
TEST(WritePreparerTest, GrowThatSealsIndexPagesLogsHeadPageAndFurtherPages) {
  // Level 0 holds 126 records; 129 payloads fill its tail, seal it (one new record on it),
  // fill a whole second page, seal that, and start a third tail.
  Fixture f;
  std::vector<DataPayload> pages;
  for (uint32_t i = 0; i < 129; ++i) pages.push_back(Payload(10000 + i));
  std::vector<IndexLevelTail> tails = {Tail(126, 10)};
  PageBuffer firstTail = tails[0].Buffer;
  MeasuresAppendWithGrow g{1, 0, 0, {}, 0, {}, pages, {}, {}, tails};
  PreparedData p = f.Prepare({g});

  ASSERT_EQ(p.WriteToData.size(), 129u);
  ASSERT_EQ(p.WriteToIndex.size(), 2u);
  // The sealed page is the old tail's own buffer, now bound for page 1.
  EXPECT_EQ(p.WriteToIndex[0].Content, firstTail);
  EXPECT_EQ(p.WriteToIndex[0].PageNo, 1u);
  EXPECT_EQ(p.WriteToIndex[1].PageNo, 2u);

  const std::vector<Record> recs = Records(p.Packet);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = std::get<MeasuresAppendWithGrowRecord>(recs[0]);
  ASSERT_EQ(r.ChangedIndexLevels.size(), 2u);
  const ChangedIndexLevel& l0 = r.ChangedIndexLevels[0];
  ASSERT_TRUE(l0.IndexPageTail.has_value());
  EXPECT_EQ(l0.IndexPageTail->PageNo, 1u);
  EXPECT_TRUE(l0.IndexPageTail->Reused);
  EXPECT_EQ(l0.IndexPageTail->CRC32, util::CalculateCRC32({firstTail->data(), 1020}));
  // Bytes 1008 to 1015, the single record this append put on the page; the 126 before it aren't
  // logged again.
  EXPECT_EQ(l0.IndexPageTail->Records,
            Bytes(firstTail->begin() + 126 * 8, firstTail->begin() + 1016));
  ASSERT_EQ(l0.IndexPages.size(), 1u);
  EXPECT_EQ(l0.IndexPages[0].PageNo, 2u);
  EXPECT_EQ(*l0.IndexPages[0].Content, *p.WriteToIndex[1].Content);
  EXPECT_EQ((*l0.IndexPages[0].Content)[1017], 1);
  EXPECT_EQ(l0.TailRecords.size(), 8u);  // the whole new tail
  EXPECT_EQ(LoadUint32(l0.TailRecords.data()), 10128u);

  // Level 1 was created by this append: its two records are all of its tail.
  const ChangedIndexLevel& l1 = r.ChangedIndexLevels[1];
  EXPECT_FALSE(l1.IndexPageTail.has_value());
  ASSERT_EQ(l1.TailRecords.size(), 16u);
  // Each level 1 record pairs a sealed index page's first start time with its number. Page 1
  // begins with the old tail's 10, page 2 with the second payload's 10001.
  EXPECT_EQ(LoadUint32(l1.TailRecords.data()), 10u);
  EXPECT_EQ(LoadUint32(l1.TailRecords.data() + 4), 1u);
  EXPECT_EQ(LoadUint32(l1.TailRecords.data() + 8), 10001u);
  EXPECT_EQ(LoadUint32(l1.TailRecords.data() + 12), 2u);

  const auto& c = std::get<MeasuresAppendWithGrowCommited>(p.Commits[0]);
  EXPECT_EQ(c.LastPageNo, 129u);
  ASSERT_EQ(c.Index.size(), 2u);
  EXPECT_EQ(c.Index[0].RecordsCount, 1);
  EXPECT_EQ(c.Index[1].RecordsCount, 2);
}

// Sizes are checked for the whole batch up front. The bad data page comes after a good one and the
// grow after a valid MetricAdd, yet neither leads to a number request or a partial result.
TEST(WritePreparerTest, WrongPageBufferFailsBeforeAnyNumberIsTaken) {
  struct Case {
    const char* name;
    size_t dataSize;
    size_t indexSize;
    std::string want;
  };
  for (Case c : {Case{"short data page", 8191, 1024, "wrong data page size: 8191"},
                 Case{"long index tail", 8192, 1025, "wrong index page size: 1025"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<DataPayload> pages = {Payload(1), DataPayload{2, NewPageBuffer(c.dataSize), 1, 1}};
    std::vector<IndexLevelTail> tails = {IndexLevelTail{NewPageBuffer(c.indexSize), 1}};
    MeasuresAppendWithGrow g{1, 0, 0, {}, 0, {}, pages, {}, {}, tails};
    std::vector<StorageItem> items = {MetricAdd{9, Cumulative, 0}, g};
    // Calls the preparer directly, since Fixture::Prepare expects success and unwraps the result.
    auto p = f.preparer.Prepare(items);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.want);
    EXPECT_EQ(f.requests, 0);
  }
}

}  // namespace
}  // namespace zolt::storage
