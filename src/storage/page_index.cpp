#include "storage/page_index.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "bin/little/little.h"
#include "storage/page_reader.h"

namespace zolt::storage {

namespace little = bin::little;

IndexRecord IndexRecordAt(std::span<const uint8_t> records, int i) {
  const uint8_t* p = records.data() + static_cast<size_t>(i) * IndexRecordSize;
  return IndexRecord{little::LoadUint32(p), little::LoadUint32(p + 4)};
}

namespace {

// The records of a level tail, checked against what a tail can hold.
bin::Result<std::span<const uint8_t>> tailRecords(const IndexLevelTail& tail, size_t level) {
  if (tail.RecordsCount < 1 || tail.RecordsCount > maxRecordsOnIndexPage)
    return bin::Fail(
        fmt::format("index level {}: tail holds {} records", level, tail.RecordsCount));
  const size_t n = static_cast<size_t>(tail.RecordsCount) * IndexRecordSize;
  if (!tail.Buffer || tail.Buffer->size() < n)
    return bin::Fail(fmt::format("index level {}: tail buffer shorter than its {} records", level,
                                 tail.RecordsCount));
  return std::span<const uint8_t>(tail.Buffer->data(), n);
}

// The newest record at or before `until` of records whose first one is at or before it.
IndexRecord newestAtOrBefore(std::span<const uint8_t> records, uint32_t until) {
  int lo = 0;
  int hi = static_cast<int>(records.size() / IndexRecordSize) - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (IndexRecordAt(records, mid).Timestamp <= until)
      lo = mid;
    else
      hi = mid - 1;
  }
  return IndexRecordAt(records, lo);
}

}  // namespace

bin::Result<IndexHit> PageReader::FindDataPage(std::span<const IndexLevelTail> tails,
                                               uint32_t until) const {
  if (tails.empty()) return bin::Fail("the metric has no index");
  // The lowest level whose tail starts at or before `until` leads to the page: every level
  // below starts after it in its tail, so the page lies below that level's sealed pages.
  size_t level = 0;
  std::span<const uint8_t> records;
  for (;; ++level) {
    if (level == tails.size()) return IndexHit{};
    auto r = tailRecords(tails[level], level);
    if (!r) return bin::Fail(r.error());
    if (IndexRecordAt(*r, 0).Timestamp <= until) {
      records = *r;
      break;
    }
  }
  IndexRecord rec = newestAtOrBefore(records, until);
  std::vector<uint8_t> buf(IndexPageSize);
  while (level > 0) {
    --level;
    auto page = ReadIndexPage(rec.PageNo, static_cast<int>(level), buf);
    if (!page) return bin::Fail(page.error());
    const uint32_t first = IndexRecordAt(*page, 0).Timestamp;
    if (first != rec.Timestamp)
      return bin::Fail(damage(
          indexPath, rec.PageNo,
          fmt::format("first record at {} where the level above says {}", first, rec.Timestamp)));
    rec = newestAtOrBefore(*page, until);
  }
  return IndexHit{rec.PageNo, rec.Timestamp};
}

// ---- page lists ---------------------------------------------------------------------------

MetricPages CollectMetricPages(const PageReader* reader, std::span<const IndexLevelTail> tails) {
  MetricPages out;
  // Sealed pages of the level being listed, found in the records of the level above.
  std::vector<uint32_t> sealed;
  std::vector<uint8_t> buf(IndexPageSize);
  // A page named twice is damage: it is listed (and so freed) once and read once, which
  // also bounds the work on an index whose records loop back to their own pages.
  std::unordered_set<uint32_t> seenIndex, seenData;
  for (size_t level = tails.size(); level-- > 0;) {
    std::vector<uint32_t>& into = level == 0 ? out.DataPages : out.IndexPages;
    std::unordered_set<uint32_t>& seen = level == 0 ? seenData : seenIndex;
    std::vector<uint32_t> below;
    auto take = [&](std::span<const uint8_t> records) {
      for (size_t i = 0; i < records.size() / IndexRecordSize; ++i) {
        const uint32_t no = IndexRecordAt(records, static_cast<int>(i)).PageNo;
        if (!seen.insert(no).second) {
          if (!out.Damage) {
            out.Damage = bin::Damaged(fmt::format("{} page {} is named twice in the index",
                                                  level == 0 ? "data" : "index", no));
          }
          continue;
        }
        into.push_back(no);
        if (level > 0) below.push_back(no);
      }
    };
    for (uint32_t no : sealed) {
      if (reader == nullptr) {
        if (!out.Damage) out.Damage = bin::Error("no page reader to read the sealed index pages");
        break;
      }
      auto page = reader->ReadIndexPage(no, static_cast<int>(level), buf);
      if (!page) {
        if (!out.Damage) out.Damage = page.error();
        continue;
      }
      take(*page);
    }
    auto tail = tailRecords(tails[level], level);
    if (tail)
      take(*tail);
    else if (!out.Damage)
      out.Damage = tail.error();
    sealed = std::move(below);
  }
  return out;
}

}  // namespace zolt::storage
