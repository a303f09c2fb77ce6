/*
 * Exercises the page ingester and the page sealing functions without touching a file. Each ingest
 * test hands over the number of the metric's last data page, its index tails and some payloads,
 * then checks the sealed data pages and the state returned for each index level. Page numbers come
 * from a logging source, so the tests can also pin the order in which they are requested. Trailer
 * fields are read at literal byte offsets, which fixes the stored layout independently of the
 * constants in the code under test.
 */
#include "storage/page_ingester.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {
namespace {

using bin::little::LoadUint16;
using bin::little::LoadUint32;

// Hands out data numbers from 100 and index numbers from 500, logging each request.
struct Numbers {
  uint32_t nextData = 100;
  uint32_t nextIndex = 500;
  std::vector<std::string> log;

  // Both callbacks capture this, so the Numbers object must stay in place and outlive the ingester
  // it returns.
  PageIngester Ingester() {
    auto ing = NewPageIngester(PageIngesterOptions{
        .GetDataPageNumber = [this]() -> bin::Result<PageNumber> {
          log.push_back("d" + std::to_string(nextData));
          return PageNumber{nextData++, false};
        },
        .GetIndexPageNumber = [this]() -> bin::Result<PageNumber> {
          log.push_back("i" + std::to_string(nextIndex));
          // The two sources return opposite flags, so a test can tell that a page's Reused came
          // from its own source: false for data pages, true for index pages.
          return PageNumber{nextIndex++, true};
        },
    });
    EXPECT_TRUE(ing.has_value());
    return std::move(*ing);
  }
};

// Fills only the payload area with a pattern that depends on since; for since 1000 the first bytes
// are 232 and 239 (1000 and 1007 modulo 256). The two sizes are only values for the trailer and do
// not describe the content.
DataPayload Payload(uint32_t since, int timestampsSize, int valuesSize) {
  DataPayload p{since, NewPageBuffer(DataPageSize), timestampsSize, valuesSize};
  for (int i = 0; i < DataPagePayloadSize; ++i)
    (*p.Content)[i] = static_cast<uint8_t>(i * 7 + since);
  return p;
}

// A tail of n records (since + 10 k, 1000 + k).
IndexLevelTail Tail(int n, uint32_t since) {
  PageBuffer buf;
  // The result must be kept, because buf starts without a page and gets one from the append of
  // record 0. Tail(2, 10) holds (10, 1000) and (20, 1001).
  for (int k = 0; k < n; ++k) buf = appendIndexRecord(buf, k, since + 10 * k, 1000 + k);
  return IndexLevelTail{buf, n};
}

struct Rec {
  uint32_t ts, pageNo;
  bool operator==(const Rec&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.ts << "," << r.pageNo << "}";
}

// A record takes 8 bytes, timestamp first: record 2 has its timestamp at byte 16 and its page
// number at byte 20.
Rec RecordAt(const PageBuffer& page, int i) {
  return Rec{LoadUint32(page->data() + 8 * i), LoadUint32(page->data() + 8 * i + 4)};
}

void ExpectSealedDataPage(const SealedDataPage& p, uint32_t prev, int ts, int vs) {
  const uint8_t* b = p.Content->data();
  EXPECT_EQ(LoadUint32(b + 8180), prev);
  // The values size is stored before the timestamps size, the reverse of the parameter order here.
  EXPECT_EQ(LoadUint16(b + 8184), vs);
  EXPECT_EQ(LoadUint16(b + 8186), ts);
  // The checksum covers the link and both sizes as well as the payload, so it has to be computed
  // after they are written.
  EXPECT_EQ(LoadUint32(b + 8188), util::CalculateCRC32({b, 8188}));
}

void ExpectSealedIndexPage(const SealedIndexPage& p, bool zeroLevel) {
  const uint8_t* b = p.Content->data();
  EXPECT_EQ(b[1016], 0);
  EXPECT_EQ(b[1017], zeroLevel ? 1 : 0);
  // 127 records of 8 bytes fill bytes 0 to 1015, right up to the trailer. The ingester seals an
  // index page only when it is full, so the count is fixed.
  EXPECT_EQ(LoadUint16(b + 1018), 127);
  EXPECT_EQ(LoadUint32(b + 1020), util::CalculateCRC32({b, 1020}));
}

TEST(PageIngesterTest, OptionsAreCheckedIndexSourceFirst) {
  auto none = NewPageIngester({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "missing required option: GetIndexPageNumber");
  auto noData = NewPageIngester(PageIngesterOptions{
      .GetDataPageNumber = nullptr,
      .GetIndexPageNumber = [] { return bin::Result<PageNumber>{}; },
  });
  ASSERT_FALSE(noData.has_value());
  EXPECT_EQ(noData.error().Text(), "missing required option: GetDataPageNumber");
}

TEST(PageIngesterTest, FirstPageOfAMetricStartsLevelZero) {
  Numbers nums;
  PageIngester ing = nums.Ingester();
  std::vector<DataPayload> payloads{Payload(1000, 40, 300)};
  // Copied before the call because sealing works in the same buffer; comparing that buffer with
  // itself afterwards would prove nothing.
  const std::vector<uint8_t> before(payloads[0].Content->begin(),
                                    payloads[0].Content->begin() + DataPagePayloadSize);

  // Last page 0 means there is no earlier page to link to, and empty tails mean the metric has no
  // index yet.
  IngestResult r = ing.Ingest(0, {}, payloads);

  ASSERT_EQ(r.DataPages.size(), 1u);
  EXPECT_EQ(r.DataPages[0].PageNo, 100u);
  EXPECT_FALSE(r.DataPages[0].Reused);
  EXPECT_EQ(r.DataPages[0].Content, payloads[0].Content);  // sealed in place, not copied
  ExpectSealedDataPage(r.DataPages[0], 0, 40, 300);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), r.DataPages[0].Content->begin()));

  ASSERT_EQ(r.Levels.size(), 1u);
  EXPECT_EQ(r.Levels[0].SkipRecords, 0);
  EXPECT_TRUE(r.Levels[0].IndexPages.empty());
  EXPECT_EQ(r.Levels[0].TailRecordsCount, 1);
  EXPECT_EQ(RecordAt(r.Levels[0].TailRecords, 0), (Rec{1000, 100}));
  EXPECT_EQ(nums.log, (std::vector<std::string>{"d100"}));
}

TEST(PageIngesterTest, PagesAreChainedAndIndexedIntoTheExistingTail) {
  Numbers nums;
  PageIngester ing = nums.Ingester();
  std::vector<IndexLevelTail> tails{Tail(2, 10)};
  std::vector<DataPayload> payloads{Payload(2000, 10, 20), Payload(3000, 11, 21),
                                    Payload(4000, 12, 22)};

  // The first new page links to 77, and each later one to the page sealed just before it.
  IngestResult r = ing.Ingest(77, tails, payloads);

  ASSERT_EQ(r.DataPages.size(), 3u);
  ExpectSealedDataPage(r.DataPages[0], 77, 10, 20);
  ExpectSealedDataPage(r.DataPages[1], 100, 11, 21);
  ExpectSealedDataPage(r.DataPages[2], 101, 12, 22);
  ASSERT_EQ(r.Levels.size(), 1u);
  // SkipRecords is the number of records the tail held on entry, so the new ones start at position
  // 2.
  EXPECT_EQ(r.Levels[0].SkipRecords, 2);
  EXPECT_EQ(r.Levels[0].TailRecordsCount, 5);
  EXPECT_EQ(r.Levels[0].TailRecords, tails[0].Buffer);  // written in place
  EXPECT_EQ(RecordAt(r.Levels[0].TailRecords, 1), (Rec{20, 1001}));
  EXPECT_EQ(RecordAt(r.Levels[0].TailRecords, 2), (Rec{2000, 100}));
  EXPECT_EQ(RecordAt(r.Levels[0].TailRecords, 4), (Rec{4000, 102}));
}

TEST(PageIngesterTest, FullLevelZeroTailIsSealedAndFeedsLevelOne) {
  struct Case {
    const char* name;
    int level1Records;  // 0: no level 1 yet
  };
  for (Case c : {Case{"level 1 created", 0}, Case{"level 1 extended", 5}}) {
    SCOPED_TRACE(c.name);
    Numbers nums;
    PageIngester ing = nums.Ingester();
    std::vector<IndexLevelTail> tails;
    tails.reserve(2);
    // A tail may rest at 127 records; it is sealed only when another record needs room, which the
    // single payload brings about.
    tails.push_back(Tail(127, 10));
    if (c.level1Records > 0) tails.push_back(Tail(c.level1Records, 1));
    PageBuffer fullTail = tails[0].Buffer;
    std::vector<DataPayload> payloads{Payload(5000, 1, 1)};

    IngestResult r = ing.Ingest(9, tails, payloads);

    ASSERT_EQ(r.Levels.size(), 2u);
    const SealedIndexLevel& l0 = r.Levels[0];
    EXPECT_EQ(l0.SkipRecords, 127);
    ASSERT_EQ(l0.IndexPages.size(), 1u);
    EXPECT_EQ(l0.IndexPages[0].PageNo, 500u);
    EXPECT_TRUE(l0.IndexPages[0].Reused);
    EXPECT_EQ(l0.IndexPages[0].Content, fullTail);
    ExpectSealedIndexPage(l0.IndexPages[0], true);
    // The sealed page still owns the old buffer, so the new tail needs one of its own.
    EXPECT_NE(l0.TailRecords, fullTail);
    EXPECT_EQ(l0.TailRecordsCount, 1);
    EXPECT_EQ(RecordAt(l0.TailRecords, 0), (Rec{5000, 100}));
    // The slot after the only record is zero, so the new tail does not carry over records from the
    // full page.
    EXPECT_EQ(LoadUint32(l0.TailRecords->data() + 8), 0u);

    const SealedIndexLevel& l1 = r.Levels[1];
    EXPECT_EQ(l1.SkipRecords, c.level1Records);
    EXPECT_TRUE(l1.IndexPages.empty());
    EXPECT_EQ(l1.TailRecordsCount, c.level1Records + 1);
    // The upper level records the sealed page under its first timestamp, 10, not under the 5000
    // that caused the sealing.
    EXPECT_EQ(RecordAt(l1.TailRecords, c.level1Records), (Rec{10, 500}));
    EXPECT_EQ(nums.log, (std::vector<std::string>{"d100", "i500"}));
  }
}

TEST(PageIngesterTest, TwoFullLevelsCreateLevelTwo) {
  Numbers nums;
  PageIngester ing = nums.Ingester();
  // The levels start at different timestamps, so the records show their origin. Payload 6000 gets
  // page 100 and finds level 0 full, which is sealed as 500; its record (10, 500) finds level 1
  // full, which is sealed as 501; (7, 501) then opens level 2. Payload 6100 just joins the new
  // level 0 tail.
  std::vector<IndexLevelTail> tails{Tail(127, 10), Tail(127, 7)};
  PageBuffer full1 = tails[1].Buffer;
  std::vector<DataPayload> payloads{Payload(6000, 1, 1), Payload(6100, 1, 1)};

  IngestResult r = ing.Ingest(0, tails, payloads);

  // The first payload's number, then the index pages it fills, upwards, then the next payload.
  EXPECT_EQ(nums.log, (std::vector<std::string>{"d100", "i500", "i501", "d101"}));
  ASSERT_EQ(r.Levels.size(), 3u);
  ASSERT_EQ(r.Levels[0].IndexPages.size(), 1u);
  ExpectSealedIndexPage(r.Levels[0].IndexPages[0], true);
  EXPECT_EQ(r.Levels[0].TailRecordsCount, 2);
  EXPECT_EQ(RecordAt(r.Levels[0].TailRecords, 1), (Rec{6100, 101}));

  ASSERT_EQ(r.Levels[1].IndexPages.size(), 1u);
  EXPECT_EQ(r.Levels[1].IndexPages[0].PageNo, 501u);
  EXPECT_EQ(r.Levels[1].IndexPages[0].Content, full1);
  ExpectSealedIndexPage(r.Levels[1].IndexPages[0], false);
  EXPECT_EQ(r.Levels[1].TailRecordsCount, 1);
  EXPECT_EQ(RecordAt(r.Levels[1].TailRecords, 0), (Rec{10, 500}));

  EXPECT_EQ(r.Levels[2].SkipRecords, 0);
  EXPECT_EQ(r.Levels[2].TailRecordsCount, 1);
  EXPECT_EQ(RecordAt(r.Levels[2].TailRecords, 0), (Rec{7, 501}));
}

TEST(PageIngesterTest, SealingWritesOnlyTheTrailer) {
  std::vector<uint8_t> page(DataPageSize, 0xAB);
  // Each byte of the arguments differs, so a swapped field or wrong byte order would show: the
  // link becomes 4 3 2 1, then the values size 8 7, then the timestamps size 6 5.
  uint32_t crc = SealDataPage(page, 0x01020304, 0x0506, 0x0708);
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 8180, page.begin() + 8188),
            (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(crc, LoadUint32(page.data() + 8188));
  EXPECT_EQ(crc, util::CalculateCRC32({page.data(), 8188}));
  // Byte 8179 is the last one of the payload, next to the link.
  EXPECT_EQ(page[8179], 0xAB);

  std::vector<uint8_t> index(IndexPageSize, 0);
  // Sealing stores the count it is given; a full page is the ingester's rule, not this function's.
  crc = SealIndexPage(index, 3, false);
  EXPECT_EQ(index[1017], 0);
  EXPECT_EQ(LoadUint16(index.data() + 1018), 3);
  EXPECT_EQ(crc, util::CalculateCRC32({index.data(), 1020}));

  // A short buffer is left alone: the page write refuses it later.
  std::vector<uint8_t> shortPage(DataPageSize - 1, 0xAB);
  EXPECT_EQ(SealDataPage(shortPage, 1, 1, 1), 0u);
  EXPECT_EQ(shortPage, std::vector<uint8_t>(DataPageSize - 1, 0xAB));
}

// Ingest returns no error, so a failed page number ends the process. EXPECT_EXIT runs each
// statement in a child process, and the different exit codes tell the two stops apart.
TEST(PageIngesterDeathTest, MissingPageNumberOrFullPageStopsTheProcess) {
  EXPECT_EXIT(
      {
        auto ing = NewPageIngester(PageIngesterOptions{
            .GetDataPageNumber = []() -> bin::Result<PageNumber> { return bin::Fail("no space"); },
            .GetIndexPageNumber = [] { return bin::Result<PageNumber>{}; },
        });
        std::vector<DataPayload> payloads{Payload(1, 1, 1)};
        ing->Ingest(0, {}, payloads);
      },
      ::testing::ExitedWithCode(9), "");
  // Positions run from 0 to 126; a record at 127 would start at byte 1016 and overwrite the
  // trailer.
  EXPECT_EXIT(appendIndexRecord(Tail(127, 1).Buffer, 127, 1, 1), ::testing::ExitedWithCode(23), "");
}

}  // namespace
}  // namespace zolt::storage
