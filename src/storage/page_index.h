#pragma once
// A metric's index as the readers walk it: the records of index pages and level tails, the
// descent from the level tails to the data page that holds a timestamp (PageReader::
// FindDataPage, defined with them), and the listing of every page a metric uses, which a
// deletion frees. A level tail's records are checked against what a tail can hold before
// they are used; sealed index pages are read and checked by the page reader.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bin/io/error.h"
#include "storage/items.h"

namespace zolt::storage {

class PageReader;

// One index record: a timestamp and the page it leads to (a data page on level 0, an index
// page of the level below otherwise).
struct IndexRecord {
  uint32_t Timestamp = 0;
  uint32_t PageNo = 0;
  bool operator==(const IndexRecord&) const = default;
};

// Returns record i of an index page's (or tail's) record area; the area must hold it.
IndexRecord IndexRecordAt(std::span<const uint8_t> records, int i);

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

// Lists every data page (the level-0 records) and every sealed index page (the records of
// the levels above) below a metric's level tails, level 0 first. Sealed index pages are read
// through `reader`; without one only the tails' own records are listed, and Damage says so
// when the metric has sealed index pages.
MetricPages CollectMetricPages(const PageReader* reader, std::span<const IndexLevelTail> tails);

}  // namespace zolt::storage
