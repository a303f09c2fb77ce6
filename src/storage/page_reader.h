#pragma once
// The page reader reads a database's sealed data and index pages back, for the queries that
// continue past a metric's head page and for the deletions that list a metric's pages. It
// keeps its own read-only handles on the data and index files and reads them with positioned
// reads only, so any number of tasks (the connection tasks, the worker) may use one reader at
// once. Every page is checked before anything of it is used: its size, its checksum, the
// sizes in its trailer and, for index pages, the level flag, the record count and the order
// of the records. Damage is returned as an error naming the file and the page number.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atree/atree.h"
#include "bin/little/error.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "freelist/file.h"
#include "storage/items.h"
#include "zolt/zolt.h"

namespace zolt::storage {

// A checked sealed data page; the streams view the buffer the page was read into.
struct DataPage {
  uint32_t PageNo = 0;
  uint32_t PrevPageNo = 0;              // the metric's previous page; 0 for its first
  std::span<const uint8_t> Values;      // the value stream, at the start of the payload
  std::span<const uint8_t> Timestamps;  // the timestamp stream, at the end of the payload
};

// One index record: a timestamp and the page it leads to (a data page on level 0, an index
// page of the level below otherwise).
struct IndexRecord {
  uint32_t Timestamp = 0;
  uint32_t PageNo = 0;
  bool operator==(const IndexRecord&) const = default;
};

// Returns record i of an index page's (or tail's) record area; the area must hold it.
IndexRecord IndexRecordAt(std::span<const uint8_t> records, int i);

// The measures of one sealed data page, newest first. Opening checks both streams whole,
// that they hold as many timestamps as values, and that no timestamp is 0; Next never meets
// unreadable bytes afterwards. It views the page's bytes, which must outlive it.
class PageMeasures {
 public:
  static bin::Result<PageMeasures> Open(const DataPage& page, zolt::MetricType metricType,
                                        uint8_t fracDigits);

  uint32_t PageNo() const { return pageNo; }
  uint32_t PrevPageNo() const { return prevPageNo; }
  int64_t Count() const { return count; }
  uint32_t Newest() const { return newest; }
  uint32_t Oldest() const { return oldest; }

  // Returns the next older measure in t and v; false once every measure has been returned.
  bool Next(uint32_t& t, double& v) {
    const NextTimestamp nt = timestamps.NextValue();
    const zolt::NextValue nv = values.NextValue();
    if (nt.done || nv.done) return false;
    t = nt.value;
    v = nv.value;
    return true;
  }

 private:
  PageMeasures(const DataPage& page, const enc::TimeDeltaDecompressor& ts,
               const enc::ValueDeltaDecompressor& vs)
      : pageNo(page.PageNo), prevPageNo(page.PrevPageNo), timestamps(ts), values(vs) {}

  uint32_t pageNo;
  uint32_t prevPageNo;
  enc::TimeDeltaDecompressor timestamps;
  enc::ValueDeltaDecompressor values;
  int64_t count = 0;
  uint32_t newest = 0;
  uint32_t oldest = 0;
};

// Where the index leads for a timestamp: the newest data page whose index record (the
// page's first timestamp) is at or before it. PageNo 0 when every page starts after it.
struct IndexHit {
  uint32_t PageNo = 0;
  uint32_t Since = 0;
};

// Every page a metric uses below its index level tails.
struct MetricPages {
  std::vector<uint32_t> DataPages;
  std::vector<uint32_t> IndexPages;
  // Set when part of the index could not be read: the lists then hold what was reached.
  std::optional<bin::Error> Damage;
};

// A stored-page scan decodes each page once into a scratch of at most this many measures;
// a page holding more is checked whole first and then decoded and fed in parts this long.
inline constexpr size_t scanScratchMeasures = 16384;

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
  PageReader(freelist::File data, freelist::File index);

  bin::Error damage(const std::string& path, uint32_t pageNo, std::string_view what) const;

  // ReadAt changes nothing in a File: positioned reads from any task share the handles.
  mutable freelist::File data;
  mutable freelist::File index;
  const std::string dataPath;
  const std::string indexPath;
  mutable std::atomic<int64_t> dataReads{0};
  mutable std::atomic<int64_t> indexReads{0};
};

// Opens both files read-only; fails with "DataPath option is required", "IndexPath option is
// required" or the open error.
bin::Result<std::unique_ptr<PageReader>> NewPageReader(PageReaderOptions opts);

// Lists every data page (the level-0 records) and every sealed index page (the records of
// the levels above) below a metric's level tails, level 0 first. Sealed index pages are read
// through `reader`; without one only the tails' own records are listed, and Damage says so
// when the metric has sealed index pages.
MetricPages CollectMetricPages(const PageReader* reader, std::span<const IndexLevelTail> tails);

}  // namespace zolt::storage
