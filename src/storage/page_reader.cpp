/*
 * Reads sealed data and index pages back from their two files and checks each one before handing
 * out views of it. A read fills the caller's buffer, compares the checksum, then tests fields that
 * a matching checksum does not vouch for, such as stream sizes and record order. Scan builds on
 * the data page read: it follows the previous-page links from a starting page to older ones and
 * feeds the measures in range to a writer, newest first.
 */
#include "storage/page_reader.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {

namespace little = bin::little;

namespace {

// The false flag tells the caller of Scan that the failure came from reading or decoding the
// pages; byWriter sets it to true for an error the writer returned.
std::unexpected<ScanFailure> damaged(const bin::Error& e) {
  return std::unexpected(ScanFailure{e, false});
}

std::unexpected<ScanFailure> byWriter(const bin::Error& e) {
  return std::unexpected(ScanFailure{e, true});
}

}  // namespace

// ---- reader -------------------------------------------------------------------------------

bin::Result<std::unique_ptr<PageReader>> NewPageReader(PageReaderOptions opts) {
  if (opts.DataPath.empty()) return bin::Fail("DataPath option is required");
  if (opts.IndexPath.empty()) return bin::Fail("IndexPath option is required");
  auto data = file::File::Open(opts.DataPath, O_RDONLY | O_CLOEXEC, 0);
  if (!data) return bin::Fail(data.error());
  auto index = file::File::Open(opts.IndexPath, O_RDONLY | O_CLOEXEC, 0);
  if (!index) return bin::Fail(index.error());
  return std::unique_ptr<PageReader>(new PageReader(std::move(*data), std::move(*index)));
}

// The paths come from the members because d and i have been moved from by then. This needs data
// and index to be declared before dataPath and indexPath, as members are initialized in
// declaration order.
PageReader::PageReader(file::File d, file::File i)
    : data(std::move(d)), index(std::move(i)), dataPath(data.Path()), indexPath(index.Path()) {}

bin::Error PageReader::damage(const std::string& path, uint32_t pageNo,
                              std::string_view what) const {
  return bin::Damaged(fmt::format("{}: page {}: {}", path, pageNo, what));
}

// The returned views point into buf, so the caller must keep it alive and must not read another
// page into it while they are in use.
bin::Result<DataPage> PageReader::ReadDataPage(uint32_t pageNo, std::span<uint8_t> buf) const {
  if (pageNo == 0) return bin::Fail(damage(dataPath, pageNo, "no such page"));
  if (buf.size() < static_cast<size_t>(DataPageSize))
    return bin::Fail(damage(dataPath, pageNo, "buffer shorter than a page"));
  const std::span<uint8_t> page = buf.first(DataPageSize);
  dataReads.fetch_add(1, std::memory_order_relaxed);
  // Page numbers start at 1, so page 3 lies at byte 16384. The widening comes before the
  // multiplication: page 524289 starts at byte 4294967296, which 32 bits cannot hold.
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
  // These bounds keep the two views below inside the payload and apart from each other. Sizes of
  // 5000 and 3180 just fit, the streams meeting at offset 5000; one byte more would make them
  // overlap.
  if (valuesSize < 1 || timestampsSize < enc::anchorSize ||
      valuesSize + timestampsSize > DataPagePayloadSize)
    return bin::Fail(damage(dataPath, pageNo,
                            fmt::format("stream sizes {} (values) and {} (timestamps) do not fit "
                                        "the {}-byte payload",
                                        valuesSize, timestampsSize, DataPagePayloadSize)));
  DataPage p;
  p.PageNo = pageNo;
  p.PrevPageNo = little::LoadUint32(page.data() + prevPageIdx);
  // Catches a page linked to itself; Scan stops longer loops by requiring each linked page to be
  // older than the one that led to it.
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
  // A record that leads to a page of the wrong kind is caught here even when the checksum matches.
  // The flag only parts level 0 from the rest, so levels 1 and 2 look alike.
  const int want = level == 0 ? 1 : 0;
  if (flag != want)
    return bin::Fail(damage(
        indexPath, pageNo,
        fmt::format("zero-level flag {} on a page of level {} (want {})", flag, level, want)));
  const int count = little::LoadUint16(page.data() + indexRecordsCountIdx);
  // PageIngester seals an index page only once its 127 records are in, so a smaller count cannot
  // come from a normal seal.
  if (count != maxRecordsOnIndexPage)
    return bin::Fail(damage(
        indexPath, pageNo,
        fmt::format("a sealed page holds {} records instead of {}", count, maxRecordsOnIndexPage)));
  const std::span<const uint8_t> records = page.first(static_cast<size_t>(count) * IndexRecordSize);
  for (int i = 0; i < count; ++i) {
    const IndexRecord rec = IndexRecordAt(records, i);
    if (rec.PageNo == 0)
      return bin::Fail(damage(indexPath, pageNo, fmt::format("record {} leads to page 0", i)));
    // The binary search in FindDataPage needs rising timestamps; with equal or falling ones it
    // could descend to the wrong page.
    if (i > 0 && rec.Timestamp <= IndexRecordAt(records, i - 1).Timestamp)
      return bin::Fail(damage(indexPath, pageNo,
                              fmt::format("record {} (timestamp {}) is not newer than the one "
                                          "before it",
                                          i, rec.Timestamp)));
  }
  return records;
}

// Pages are checked as the walk reaches them, so a failure further down the chain leaves the
// writer with the newer measures already fed. A StartPageNo of 0 feeds nothing and succeeds.
ScanResult PageReader::Scan(const ScanRange& r, atree::PeriodsWriter& writer) const {
  const auto pageBytes = std::make_unique_for_overwrite<uint8_t[]>(DataPageSize);
  const std::span<uint8_t> buf(pageBytes.get(), DataPageSize);
  DecodedPage m;
  uint32_t pageNo = r.StartPageNo;
  uint32_t newerPageNo = 0;
  uint32_t newerOldest = 0;  // oldest timestamp of the page read before; 0 before the first
  while (pageNo != 0) {
    auto page = ReadDataPage(pageNo, buf);
    if (!page) return damaged(page.error());
    if (auto decoded = m.Decode(*page, r.MetricType, r.FracDigits, r.Since, r.Until); !decoded)
      return damaged(damage(dataPath, pageNo, decoded.error().Text()));
    // The index names a page by its oldest measure, so a different one means the index led to the
    // wrong page. A StartSince of 0 skips the check.
    if (newerPageNo == 0 && r.StartSince != 0 && m.Oldest() != r.StartSince)
      return damaged(damage(
          dataPath, pageNo,
          fmt::format("the page starts at {} where the index says {}", m.Oldest(), r.StartSince)));
    // Keeps the feed in falling time order across pages, and ends the walk on looping links, since
    // a page met again cannot be older than itself.
    if (newerPageNo != 0 && m.Newest() >= newerOldest)
      return damaged(damage(dataPath, pageNo,
                            fmt::format("its newest measure ({}) is not older than the oldest "
                                        "({}) of page {}, which links to it",
                                        m.Newest(), newerOldest, newerPageNo)));
    do {
      // Timestamps fall strictly from measure to measure.
      const std::span<const uint32_t> ts = m.Timestamps();
      // Two binary searches cut out the range, both ends included. For timestamps 50, 40, 30, 20,
      // 10 with Until 40 and Since 20, from is at index 1 and to at index 4: three measures are
      // fed, and 10 is the first one older than the range.
      const auto from =
          std::partition_point(ts.begin(), ts.end(), [&](uint32_t t) { return t > r.Until; });
      const auto to =
          std::partition_point(from, ts.end(), [&](uint32_t t) { return t >= r.Since; });
      const size_t i = static_cast<size_t>(from - ts.begin());
      const size_t k = static_cast<size_t>(to - from);
      if (k > 0) {
        if (auto fed = writer.FeedMeasures(ts.subspan(i, k), m.Values().subspan(i, k)); !fed)
          return byWriter(fed.error());
      }
      // A measure older than Since ends the scan, as all that follow are older still. With
      // Reference set, that one measure is fed too, as the value just before the range.
      if (to != ts.end()) {
        if (!r.Reference) return {};
        if (auto fed = writer.Feed(*to, m.Values()[i + k]); !fed) return byWriter(fed.error());
        return {};
      }
    } while (m.NextPart());
    // Older pages hold only measures before this page's oldest, so none can be in range. With
    // Reference set the walk goes on: if this page ends exactly at Since, the reference is the
    // newest measure of the next page.
    if (m.Oldest() <= r.Since && !r.Reference) return {};
    newerPageNo = pageNo;
    newerOldest = m.Oldest();
    pageNo = m.PrevPageNo();
  }
  // The chain ended before a measure older than Since turned up; that is a success, even when a
  // reference was asked for and none was fed.
  return {};
}

}  // namespace zolt::storage
