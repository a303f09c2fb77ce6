/*
 * Turns the pages one append completed into sealed, numbered and linked pages, and records them in
 * the metric's index. Each data page gets a number, a link to the page before it and a checksum;
 * its index record then goes into the level-0 tail. A tail with no room is sealed as an index
 * page, and a record for that page moves one level up, until some level has room or a new top
 * level is made. The callers' buffers are changed in place, and the result shares them.
 */
#include "storage/page_ingester.h"

#include "bin/little/little.h"
#include "util/crc32.h"
#include "zolt/abort.h"

namespace zolt::storage {

namespace little = bin::little;

bin::Result<PageIngester> NewPageIngester(PageIngesterOptions opts) {
  if (!opts.GetIndexPageNumber) return bin::Fail("missing required option: GetIndexPageNumber");
  if (!opts.GetDataPageNumber) return bin::Fail("missing required option: GetDataPageNumber");
  return PageIngester(std::move(opts));
}

uint32_t SealDataPage(std::span<uint8_t> content, uint32_t prevPageNo, int timestampsSize,
                      int valuesSize) {
  if (content.size() < static_cast<size_t>(DataPageSize)) return 0;
  little::PutIntAsUint16(content.subspan(timestampsSizeIdx), timestampsSize);
  little::PutIntAsUint16(content.subspan(valuesSizeIdx), valuesSize);
  little::PutUint32(content.subspan(prevPageIdx), prevPageNo);
  // The checksum covers bytes 0 to 8187, the sizes and the link included, so those fields must be
  // in place before it is computed.
  const uint32_t crc = util::CalculateCRC32(content.first(dataCRC32Idx));
  little::PutUint32(content.subspan(dataCRC32Idx), crc);
  return crc;
}

uint32_t SealIndexPage(std::span<uint8_t> content, int recordsCount, bool zeroLevel) {
  if (content.size() < static_cast<size_t>(IndexPageSize)) return 0;
  little::PutIntAsUint16(content.subspan(indexRecordsCountIdx), recordsCount);
  // The byte is not cleared for higher levels: their flag of 0 comes from the zero fill of the
  // page that appendIndexRecord made.
  if (zeroLevel) content[isZeroLevelIdx] = 1;
  const uint32_t crc = util::CalculateCRC32(content.first(indexCRC32Idx));
  little::PutUint32(content.subspan(indexCRC32Idx), crc);
  return crc;
}

PageBuffer appendIndexRecord(PageBuffer records, int recordsCount, uint32_t timestamp,
                             uint32_t pageNo) {
  if (recordsCount >= maxRecordsOnIndexPage) Abort(NoSpaceOnIndexPage, std::nullopt);
  if (recordsCount <= 0) records = NewPageBuffer(IndexPageSize);
  std::span<uint8_t> rec(records->data() + recordsCount * IndexRecordSize, IndexRecordSize);
  little::PutUint32(rec, timestamp);
  little::PutUint32(rec.subspan(4), pageNo);
  return records;
}

PageNumber PageIngester::nextPageNumber(const GetPageNumberFunc& get) {
  auto n = get();
  if (!n) Abort(FailedGetPageNumber, n.error());
  return *n;
}

IngestResult PageIngester::Ingest(uint32_t lastPageNo, std::span<const IndexLevelTail> tails,
                                  std::span<const DataPayload> payloads) {
  IngestResult out;
  out.Levels.reserve(tails.size() + 1);
  for (const auto& t : tails) {
    SealedIndexLevel level;
    // The count before the append is kept apart from the running one, so that the records added to
    // this tail can be told from the older ones.
    level.SkipRecords = t.RecordsCount;
    level.TailRecords = t.Buffer;
    level.TailRecordsCount = t.RecordsCount;
    out.Levels.push_back(std::move(level));
  }
  out.DataPages.reserve(payloads.size());

  uint32_t prevPageNo = lastPageNo;
  for (const auto& payload : payloads) {
    const PageNumber data = nextPageNumber(getDataPageNumber);
    SealDataPage(*payload.Content, prevPageNo, payload.TimestampsSize, payload.ValuesSize);
    out.DataPages.push_back(SealedDataPage{data.PageNo, data.Reused, payload.Content});
    // Links run from newer to older: with lastPageNo 7 and new pages 8 and 9, page 8 names 7 and
    // page 9 names 8.
    prevPageNo = data.PageNo;

    uint32_t timestamp = payload.Since;
    uint32_t pageNo = data.PageNo;
    for (size_t i = 0;; ++i) {
      if (i == out.Levels.size()) {
        SealedIndexLevel level;
        level.TailRecords = appendIndexRecord(nullptr, 0, timestamp, pageNo);
        level.TailRecordsCount = 1;
        out.Levels.push_back(std::move(level));
        break;
      }
      SealedIndexLevel& level = out.Levels[i];
      // A tail that reaches 127 records stays unsealed; the next record seals it. So a tail holds
      // at least one record after each pass, which FindDataPage requires.
      if (level.TailRecordsCount < maxRecordsOnIndexPage) {
        level.TailRecords =
            appendIndexRecord(level.TailRecords, level.TailRecordsCount, timestamp, pageNo);
        level.TailRecordsCount++;
        break;
      }
      const PageNumber index = nextPageNumber(getIndexPageNumber);
      PageBuffer full = level.TailRecords;
      SealIndexPage(*full, maxRecordsOnIndexPage, i == 0);
      level.IndexPages.push_back(SealedIndexPage{index.PageNo, index.Reused, full});
      // The new tail must take the incoming record before timestamp and pageNo are overwritten for
      // the level above. If a full tail starts at 100 and page 9 starts at 900, the new tail
      // begins with (900, 9), and the level above gets 100 with the number of the sealed index
      // page.
      level.TailRecords = appendIndexRecord(nullptr, 0, timestamp, pageNo);
      level.TailRecordsCount = 1;
      timestamp = little::LoadUint32(full->data());
      pageNo = index.PageNo;
    }
  }
  return out;
}

}  // namespace zolt::storage
