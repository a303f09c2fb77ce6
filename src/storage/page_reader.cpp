#include "storage/page_reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "bin/little/little.h"
#include "util/crc32.h"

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

// Decodes up to room entries of a stream into out; returns how many (fewer: it ran out).
template <class Decompressor, class T>
size_t decodeInto(Decompressor& d, T* out, size_t room) {
  size_t n = 0;
  for (; n < room; ++n) {
    const auto next = d.NextValue();
    if (next.done) break;
    out[n] = next.value;
  }
  return n;
}

// Counts what a stream still holds; the last entry read goes to last.
template <class Decompressor, class T>
int64_t countRest(Decompressor& d, T& last) {
  int64_t n = 0;
  for (;;) {
    const auto next = d.NextValue();
    if (next.done) return n;
    last = next.value;
    ++n;
  }
}

// An array that grows without initialising what it adds, keeping what it held.
template <class T>
class growingArray {
 public:
  T* data() const { return items.get(); }
  size_t size() const { return count; }
  void grow(size_t want) {
    if (want <= count) return;
    auto more = std::make_unique_for_overwrite<T[]>(want);
    if (count > 0) std::memcpy(more.get(), items.get(), count * sizeof(T));
    items = std::move(more);
    count = want;
  }

 private:
  std::unique_ptr<T[]> items;
  size_t count = 0;
};

// The measures of one sealed data page decoded newest first into arrays reused from page to
// page. Decode refuses what PageMeasures::Open refuses, before anything of the page is used.
// A page holding more than scanScratchMeasures measures is counted whole and decoded in parts:
// Decode leaves the first in the scratch, NextPart replaces it with the next.
class DecodedPage {
 public:
  DecodedPage() = default;
  DecodedPage(const DecodedPage&) = delete;
  DecodedPage& operator=(const DecodedPage&) = delete;

  // Values are converted only for the measures from `since` to `until` and the next older
  // one (every measure for a page larger than the scratch); the rest of the value stream is
  // checked and counted all the same.
  bin::Result<void> Decode(const DataPage& page, zolt::MetricType metricType, uint8_t fracDigits,
                           uint32_t since, uint32_t until) {
    restTimestamps.reset();
    restValues.reset();
    prevPageNo = page.PrevPageNo;
    ts.grow(4096);
    auto tn =
        enc::TimeDeltaDecompressor::DecodeSealed(page.Timestamps, std::span(ts.data(), ts.size()));
    if (!tn) return bin::Fail(tn.error());
    if (*tn > ts.size() && ts.size() < scanScratchMeasures) {
      ts.grow(std::min(scanScratchMeasures, std::bit_ceil(*tn)));
      tn = enc::TimeDeltaDecompressor::DecodeSealed(page.Timestamps,
                                                    std::span(ts.data(), ts.size()));
      if (!tn) return bin::Fail(tn.error());
    }
    if (*tn > scanScratchMeasures) return decodeLarge(page, metricType, fracDigits);
    n = *tn;
    vs.grow(ts.size());
    const std::span<const uint32_t> t = Timestamps();
    valuesFrom = 0;
    if (until != UINT32_MAX) {
      valuesFrom = static_cast<size_t>(
          std::partition_point(t.begin(), t.end(), [&](uint32_t x) { return x > until; }) -
          t.begin());
    }
    nv = n;
    if (since != 0) {
      const auto older =
          std::partition_point(t.begin(), t.end(), [&](uint32_t x) { return x >= since; });
      nv = std::min(n, std::max(static_cast<size_t>(older - t.begin()), valuesFrom) + 1);
    }
    auto vn = enc::ValueDeltaDecompressor::Decode(
        metricType, fracDigits, page.Values, std::span(vs.data() + valuesFrom, nv - valuesFrom),
        valuesFrom);
    if (!vn) return bin::Fail(vn.error());
    if (*vn != n)
      return bin::Fail(
          fmt::format("the page holds {} timestamps than values", *vn > n ? "fewer" : "more"));
    count = static_cast<int64_t>(n);
    if (count == 0) return bin::Fail("the page holds no measure");
    oldest = ts.data()[n - 1];
    if (oldest == 0) return bin::Fail("the page holds a measure at timestamp 0");
    newest = ts.data()[0];
    return {};
  }

  // Replaces the scratch with the page's next part; false once every part has been given.
  bool NextPart() {
    if (!restTimestamps) return false;
    n = decodeInto(*restTimestamps, ts.data(), scanScratchMeasures);
    nv = decodeInto(*restValues, vs.data(), n);
    if (n < scanScratchMeasures) {
      restTimestamps.reset();
      restValues.reset();
    }
    return n > 0;
  }

  // The part in the scratch, newest first. Values may stop short of Timestamps, and hold
  // values only from ValuesFrom on (see Decode).
  std::span<const uint32_t> Timestamps() const { return std::span(ts.data(), n); }
  std::span<const double> Values() const { return std::span(vs.data(), nv); }
  size_t ValuesFrom() const { return valuesFrom; }

  uint32_t PrevPageNo() const { return prevPageNo; }
  uint32_t Newest() const { return newest; }
  uint32_t Oldest() const { return oldest; }

 private:
  // A page of more than scanScratchMeasures measures: both streams are opened checked and
  // counted whole, then the first part is decoded; NextPart goes on from there.
  bin::Result<void> decodeLarge(const DataPage& page, zolt::MetricType metricType,
                                uint8_t fracDigits) {
    auto td = enc::TimeDeltaDecompressor::OpenSealed(page.Timestamps);
    if (!td) return bin::Fail(td.error());
    auto vd = enc::ValueDeltaDecompressor::Open(metricType, fracDigits, page.Values);
    if (!vd) return bin::Fail(vd.error());
    ts.grow(scanScratchMeasures);
    vs.grow(scanScratchMeasures);
    n = decodeInto(*td, ts.data(), scanScratchMeasures);
    nv = n;
    valuesFrom = 0;
    count = static_cast<int64_t>(n);
    oldest = n > 0 ? ts.data()[n - 1] : 0;
    restTimestamps = *td;
    const int64_t moreTimestamps = countRest(*td, oldest);
    count += moreTimestamps;
    if (decodeInto(*vd, vs.data(), n) < n)
      return bin::Fail("the page holds more timestamps than values");
    restValues = *vd;
    double last = 0;
    const int64_t moreValues = countRest(*vd, last);
    if (moreValues != moreTimestamps)
      return bin::Fail(fmt::format("the page holds {} timestamps than values",
                                   moreValues > moreTimestamps ? "fewer" : "more"));
    if (count == 0) return bin::Fail("the page holds no measure");
    if (oldest == 0) return bin::Fail("the page holds a measure at timestamp 0");
    newest = ts.data()[0];
    return {};
  }

  growingArray<uint32_t> ts;
  growingArray<double> vs;
  size_t n = 0;           // measures in the scratch
  size_t nv = 0;          // of them, those whose values are in the scratch,
  size_t valuesFrom = 0;  // from this one on
  int64_t count = 0;
  uint32_t newest = 0;
  uint32_t oldest = 0;
  uint32_t prevPageNo = 0;
  // Where the next part starts, for a page larger than the scratch.
  std::optional<enc::TimeDeltaDecompressor> restTimestamps;
  std::optional<enc::ValueDeltaDecompressor> restValues;
};

}  // namespace

bin::Result<void> MeasureSink::FeedMeasures(std::span<const uint32_t> timestamps,
                                            std::span<const double> values) {
  for (size_t i = 0; i < timestamps.size(); ++i)
    if (auto fed = Feed(timestamps[i], values[i]); !fed) return fed;
  return {};
}

// ---- page measures ------------------------------------------------------------------------

bin::Result<PageMeasures> PageMeasures::Open(const DataPage& page, zolt::MetricType metricType,
                                             uint8_t fracDigits) {
  auto ts = enc::TimeDeltaDecompressor::OpenSealed(page.Timestamps);
  if (!ts) return bin::Fail(ts.error());
  auto vs = enc::ValueDeltaDecompressor::Open(metricType, fracDigits, page.Values);
  if (!vs) return bin::Fail(vs.error());

  PageMeasures m(page, *ts, *vs);
  // A first pass over copies counts the measures, so that a page whose streams disagree is
  // refused before any of its measures is used.
  enc::TimeDeltaDecompressor tc = *ts;
  enc::ValueDeltaDecompressor vc = *vs;
  for (;;) {
    const NextTimestamp t = tc.NextValue();
    const zolt::NextValue v = vc.NextValue();
    if (t.done != v.done)
      return bin::Fail(
          fmt::format("the page holds {} timestamps than values", t.done ? "fewer" : "more"));
    if (t.done) break;
    if (m.count == 0) m.newest = t.value;
    m.oldest = t.value;
    ++m.count;
  }
  if (m.count == 0) return bin::Fail("the page holds no measure");
  if (m.oldest == 0) return bin::Fail("the page holds a measure at timestamp 0");
  return m;
}

// ---- reader -------------------------------------------------------------------------------

bin::Result<std::unique_ptr<PageReader>> NewPageReader(PageReaderOptions opts) {
  if (opts.DataPath.empty()) return bin::Fail("DataPath option is required");
  if (opts.IndexPath.empty()) return bin::Fail("IndexPath option is required");
  auto data = freelist::File::Open(opts.DataPath, O_RDONLY | O_CLOEXEC, 0);
  if (!data) return bin::Fail(data.error());
  auto index = freelist::File::Open(opts.IndexPath, O_RDONLY | O_CLOEXEC, 0);
  if (!index) return bin::Fail(index.error());
  return std::unique_ptr<PageReader>(new PageReader(std::move(*data), std::move(*index)));
}

PageReader::PageReader(freelist::File d, freelist::File i)
    : data(std::move(d)), index(std::move(i)), dataPath(data.Path()), indexPath(index.Path()) {}

bin::Error PageReader::damage(const std::string& path, uint32_t pageNo,
                              std::string_view what) const {
  return bin::Damaged(fmt::format("{}: page {}: {}", path, pageNo, what));
}

bin::Result<DataPage> PageReader::ReadDataPage(uint32_t pageNo, std::span<uint8_t> buf) const {
  if (pageNo == 0) return bin::Fail(damage(dataPath, pageNo, "no such page"));
  if (buf.size() < static_cast<size_t>(DataPageSize))
    return bin::Fail(damage(dataPath, pageNo, "buffer shorter than a page"));
  const std::span<uint8_t> page = buf.first(DataPageSize);
  dataReads.fetch_add(1, std::memory_order_relaxed);
  const bin::IoResult r = data.ReadAt(page, static_cast<int64_t>(pageNo - 1) * DataPageSize);
  if (r.err) return bin::Fail(r.err->Wrap(fmt::format("{}: page {}", dataPath, pageNo)));
  if (r.n != DataPageSize)
    return bin::Fail(damage(dataPath, pageNo,
                            fmt::format("read {} of {} bytes: the file ends", r.n, DataPageSize)));

  const uint32_t stored = little::LoadUint32(page.data() + dataCRC32Idx);
  const uint32_t crc = util::CalculateCRC32(page.first(dataCRC32Idx));
  if (crc != stored)
    return bin::Fail(
        damage(dataPath, pageNo,
               fmt::format("checksum {:#010x} does not match the stored {:#010x}", crc, stored)));
  const int valuesSize = little::LoadUint16(page.data() + valuesSizeIdx);
  const int timestampsSize = little::LoadUint16(page.data() + timestampsSizeIdx);
  if (valuesSize < 1 || timestampsSize < enc::anchorSize ||
      valuesSize + timestampsSize > DataPagePayloadSize)
    return bin::Fail(damage(dataPath, pageNo,
                            fmt::format("stream sizes {} (values) and {} (timestamps) do not fit "
                                        "the {}-byte payload",
                                        valuesSize, timestampsSize, DataPagePayloadSize)));
  DataPage p;
  p.PageNo = pageNo;
  p.PrevPageNo = little::LoadUint32(page.data() + prevPageIdx);
  if (p.PrevPageNo == pageNo)
    return bin::Fail(damage(dataPath, pageNo, "the page names itself as its previous page"));
  p.Values = page.first(static_cast<size_t>(valuesSize));
  p.Timestamps = page.subspan(static_cast<size_t>(DataPagePayloadSize - timestampsSize),
                              static_cast<size_t>(timestampsSize));
  return p;
}

bin::Result<PageMeasures> PageReader::ReadMeasures(uint32_t pageNo, std::span<uint8_t> buf,
                                                   zolt::MetricType metricType,
                                                   uint8_t fracDigits) const {
  auto page = ReadDataPage(pageNo, buf);
  if (!page) return bin::Fail(page.error());
  auto m = PageMeasures::Open(*page, metricType, fracDigits);
  if (!m) return bin::Fail(damage(dataPath, pageNo, m.error().Text()));
  return m;
}

bin::Result<std::span<const uint8_t>> PageReader::ReadIndexPage(uint32_t pageNo, int level,
                                                                std::span<uint8_t> buf) const {
  if (pageNo == 0) return bin::Fail(damage(indexPath, pageNo, "no such page"));
  if (buf.size() < static_cast<size_t>(IndexPageSize))
    return bin::Fail(damage(indexPath, pageNo, "buffer shorter than a page"));
  const std::span<uint8_t> page = buf.first(IndexPageSize);
  indexReads.fetch_add(1, std::memory_order_relaxed);
  const bin::IoResult r = index.ReadAt(page, static_cast<int64_t>(pageNo - 1) * IndexPageSize);
  if (r.err) return bin::Fail(r.err->Wrap(fmt::format("{}: page {}", indexPath, pageNo)));
  if (r.n != IndexPageSize)
    return bin::Fail(damage(indexPath, pageNo,
                            fmt::format("read {} of {} bytes: the file ends", r.n, IndexPageSize)));

  const uint32_t stored = little::LoadUint32(page.data() + indexCRC32Idx);
  const uint32_t crc = util::CalculateCRC32(page.first(indexCRC32Idx));
  if (crc != stored)
    return bin::Fail(
        damage(indexPath, pageNo,
               fmt::format("checksum {:#010x} does not match the stored {:#010x}", crc, stored)));
  const int flag = page[isZeroLevelIdx];
  const int want = level == 0 ? 1 : 0;
  if (flag != want)
    return bin::Fail(damage(
        indexPath, pageNo,
        fmt::format("zero-level flag {} on a page of level {} (want {})", flag, level, want)));
  const int count = little::LoadUint16(page.data() + indexRecordsCountIdx);
  if (count != maxRecordsOnIndexPage)
    return bin::Fail(damage(
        indexPath, pageNo,
        fmt::format("a sealed page holds {} records instead of {}", count, maxRecordsOnIndexPage)));
  const std::span<const uint8_t> records = page.first(static_cast<size_t>(count) * IndexRecordSize);
  for (int i = 0; i < count; ++i) {
    const IndexRecord rec = IndexRecordAt(records, i);
    if (rec.PageNo == 0)
      return bin::Fail(damage(indexPath, pageNo, fmt::format("record {} leads to page 0", i)));
    if (i > 0 && rec.Timestamp <= IndexRecordAt(records, i - 1).Timestamp)
      return bin::Fail(damage(indexPath, pageNo,
                              fmt::format("record {} (timestamp {}) is not newer than the one "
                                          "before it",
                                          i, rec.Timestamp)));
  }
  return records;
}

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

bin::Result<void> PageReader::Scan(const ScanRange& r, MeasureSink& sink) const {
  const auto pageBytes = std::make_unique_for_overwrite<uint8_t[]>(DataPageSize);
  const std::span<uint8_t> buf(pageBytes.get(), DataPageSize);
  DecodedPage m;
  uint32_t pageNo = r.StartPageNo;
  uint32_t newerPageNo = 0;
  uint32_t newerOldest = 0;  // oldest timestamp of the page read before; 0 before the first
  while (pageNo != 0) {
    auto page = ReadDataPage(pageNo, buf);
    if (!page) return bin::Fail(page.error());
    if (auto decoded = m.Decode(*page, r.MetricType, r.FracDigits, r.Since, r.Until); !decoded)
      return bin::Fail(damage(dataPath, pageNo, decoded.error().Text()));
    if (newerPageNo == 0 && r.StartSince != 0 && m.Oldest() != r.StartSince)
      return bin::Fail(damage(
          dataPath, pageNo,
          fmt::format("the page starts at {} where the index says {}", m.Oldest(), r.StartSince)));
    if (newerPageNo != 0 && m.Newest() >= newerOldest)
      return bin::Fail(damage(dataPath, pageNo,
                              fmt::format("its newest measure ({}) is not older than the oldest "
                                          "({}) of page {}, which links to it",
                                          m.Newest(), newerOldest, newerPageNo)));
    do {
      // Timestamps fall strictly from measure to measure.
      const std::span<const uint32_t> ts = m.Timestamps();
      const auto from =
          std::partition_point(ts.begin(), ts.end(), [&](uint32_t t) { return t > r.Until; });
      const auto to =
          std::partition_point(from, ts.end(), [&](uint32_t t) { return t >= r.Since; });
      const size_t i = static_cast<size_t>(from - ts.begin());
      const size_t k = static_cast<size_t>(to - from);
      if (k > 0) {
        if (auto fed = sink.FeedMeasures(ts.subspan(i, k), m.Values().subspan(i, k)); !fed)
          return fed;
      }
      if (to != ts.end()) {
        if (!r.Reference) return {};
        return sink.Feed(*to, m.Values()[i + k]);
      }
    } while (m.NextPart());
    if (m.Oldest() <= r.Since && !r.Reference) return {};
    newerPageNo = pageNo;
    newerOldest = m.Oldest();
    pageNo = m.PrevPageNo();
  }
  return {};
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
