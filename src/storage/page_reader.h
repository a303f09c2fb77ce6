#pragma once
// The page reader reads a database's sealed data and index pages back, for the queries that
// continue past a metric's head page and for the deletions that list a metric's pages. It
// keeps its own read-only handles on the data and index files and reads them with positioned
// reads only, so any number of tasks (the connection tasks, the worker) may use one reader at
// once. Every page is checked before anything of it is used: its size, its checksum, the
// sizes in its trailer and, for index pages, the level flag, the record count and the order
// of the records. Damage is returned as an error naming the file and the page number.
// The checked pages are decoded by decoded_page.h; the index is walked by page_index.h.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "atree/atree.h"
#include "bin/io/error.h"
#include "file/file.h"
#include "storage/decoded_page.h"
#include "storage/items.h"
#include "storage/page_index.h"
#include "zolt/zolt.h"

namespace zolt::storage {

// What a stored-page scan reads: the chain of data pages from StartPageNo back through the
// previous-page links, the measures with Since <= timestamp <= Until, and with Reference also
// the newest measure older than Since, fed last.
struct ScanRange {
  uint32_t StartPageNo = 0;
  // The index record that led to StartPageNo (its first timestamp), checked when not 0.
  uint32_t StartSince = 0;
  uint32_t Since = 0;
  uint32_t Until = UINT32_MAX;
  bool Reference = false;
  zolt::MetricType MetricType = zolt::Cumulative;
  uint8_t FracDigits = 0;
};

// Why a stored-page scan stopped before it had fed all it selected: the first damaged page's
// error, or the error of the writer it fed (returned unchanged), told apart by ByWriter.
struct ScanFailure {
  bin::Error Error;
  bool ByWriter = false;
};
using ScanResult = std::expected<void, ScanFailure>;

struct PageReaderOptions {
  std::string DataPath;
  std::string IndexPath;
};

class PageReader {
 public:
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  const std::string& DataPath() const { return dataPath; }
  const std::string& IndexPath() const { return indexPath; }

  // Reads data page pageNo into buf (at least DataPageSize bytes) and returns it checked.
  bin::Result<DataPage> ReadDataPage(uint32_t pageNo, std::span<uint8_t> buf) const;
  // Reads and checks data page pageNo and opens its measures; they view buf.
  bin::Result<PageMeasures> ReadMeasures(uint32_t pageNo, std::span<uint8_t> buf,
                                         zolt::MetricType metricType, uint8_t fracDigits) const;
  // Reads sealed index page pageNo of index level `level` into buf (at least IndexPageSize
  // bytes) and returns its record area (127 records), checked.
  bin::Result<std::span<const uint8_t>> ReadIndexPage(uint32_t pageNo, int level,
                                                      std::span<uint8_t> buf) const;

  // Descends a metric's index, whose level tails (level 0 first) are given, to the newest
  // data page that can hold `until`. Reads one index page per level below the lowest level
  // whose tail starts at or before `until`.
  bin::Result<IndexHit> FindDataPage(std::span<const IndexLevelTail> tails, uint32_t until) const;

  // Feeds `writer`, newest first, the measures of the stored pages that `r` selects, each
  // page's measures in range in one FeedMeasures call (per part, for a page larger than the
  // scratch), the reference measure through Feed. Stops on the first damaged page or on the
  // writer's first error and says which; nothing of a page is fed before the whole page has
  // been checked. The writer is not closed.
  ScanResult Scan(const ScanRange& r, atree::PeriodsWriter& writer) const;

  // Pages read so far, for tests and benchmarks.
  int64_t DataPagesRead() const { return dataReads.load(std::memory_order_relaxed); }
  int64_t IndexPagesRead() const { return indexReads.load(std::memory_order_relaxed); }

 private:
  friend bin::Result<std::unique_ptr<PageReader>> NewPageReader(PageReaderOptions opts);
  PageReader(file::File data, file::File index);

  bin::Error damage(const std::string& path, uint32_t pageNo, std::string_view what) const;

  // ReadAt changes nothing in a File: positioned reads from any task share the handles.
  mutable file::File data;
  mutable file::File index;
  const std::string dataPath;
  const std::string indexPath;
  mutable std::atomic<int64_t> dataReads{0};
  mutable std::atomic<int64_t> indexReads{0};
};

// Opens both files read-only; fails with "DataPath option is required", "IndexPath option is
// required" or the open error.
bin::Result<std::unique_ptr<PageReader>> NewPageReader(PageReaderOptions opts);

}  // namespace zolt::storage
