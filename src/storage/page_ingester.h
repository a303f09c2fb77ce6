#pragma once
// The page ingester seals the data pages that one append completed, gives them their
// numbers and links, and carries their index records up the metric's index levels, sealing
// full index pages on the way. It works in place on the worker's buffers and runs on the
// storage writer's task only.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "bin/io/error.h"
#include "storage/items.h"

namespace zolt::storage {

// A page number handed out by a page-number source; Reused when it came from a free list.
struct PageNumber {
  uint32_t PageNo = 0;
  bool Reused = false;
};

// A source of page numbers (PageNoProvider::GetPageNumber bound to its provider).
using GetPageNumberFunc = std::function<bin::Result<PageNumber>()>;

struct SealedDataPage {
  uint32_t PageNo = 0;
  bool Reused = false;
  PageBuffer Content;
};

struct SealedIndexPage {
  uint32_t PageNo = 0;
  bool Reused = false;
  PageBuffer Content;
};

// What one append did to one index level: the records its tail held before (SkipRecords,
// 0 for a level this append created), the pages sealed on it in order, and its new tail.
struct SealedIndexLevel {
  int SkipRecords = 0;
  std::vector<SealedIndexPage> IndexPages;
  PageBuffer TailRecords;
  int TailRecordsCount = 0;
};

struct IngestResult {
  std::vector<SealedDataPage> DataPages;
  std::vector<SealedIndexLevel> Levels;  // level 0 first
};

struct PageIngesterOptions {
  GetPageNumberFunc GetDataPageNumber;
  GetPageNumberFunc GetIndexPageNumber;
};

class PageIngester {
 public:
  // Ingest seals the payloads' own Content buffers and writes into the tails' buffers;
  // the caller keeps them alive until the pages are written and the commit is handed back.
  // A page number that cannot be had stops the process (FailedGetPageNumber).
  IngestResult Ingest(uint32_t lastPageNo, std::span<const IndexLevelTail> tails,
                      std::span<const DataPayload> payloads);

 private:
  friend bin::Result<PageIngester> NewPageIngester(PageIngesterOptions opts);
  explicit PageIngester(PageIngesterOptions opts)
      : getDataPageNumber(std::move(opts.GetDataPageNumber)),
        getIndexPageNumber(std::move(opts.GetIndexPageNumber)) {}

  PageNumber nextPageNumber(const GetPageNumberFunc& get);

  GetPageNumberFunc getDataPageNumber;
  GetPageNumberFunc getIndexPageNumber;
};

// Fails with "missing required option: GetIndexPageNumber" (checked first) or
// "... GetDataPageNumber" when a source is missing.
bin::Result<PageIngester> NewPageIngester(PageIngesterOptions opts);

// Writes the trailer of a data page in place and returns its checksum. A content shorter
// than DataPageSize is left untouched (the page write then refuses it) and gives 0.
uint32_t SealDataPage(std::span<uint8_t> content, uint32_t prevPageNo, int timestampsSize,
                      int valuesSize);

// Writes the record count, the zero-level flag (only when zeroLevel) and the checksum of an
// index page in place and returns the checksum. A content shorter than IndexPageSize is
// left untouched and gives 0.
uint32_t SealIndexPage(std::span<uint8_t> content, int recordsCount, bool zeroLevel);

// Writes the index record (timestamp, pageNo) after the recordsCount records of `records`
// and returns the buffer that holds it: a new zeroed page when recordsCount is 0, else
// `records` itself. The caller counts the record. A full page stops the process
// (NoSpaceOnIndexPage).
PageBuffer appendIndexRecord(PageBuffer records, int recordsCount, uint32_t timestamp,
                             uint32_t pageNo);

}  // namespace zolt::storage
