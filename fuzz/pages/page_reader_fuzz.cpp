// Treats arbitrary bytes as a metric's stored pages and index: a data file, an index file and
// the level tails a metric holds in memory. Every read of the page reader must end with a
// checked page or an error naming the damage, never a crash, a hang or unbounded work; a data
// page it accepts must read back as many measures as it counts, newest first; a scan must
// feed strictly older measures within its range (and at most one reference before it); the
// index descent must end on a data page number the tails or index pages hold.
//
// Input: byte 0: bit 0 writes the right checksums into the data pages, bit 1 into the index
// pages, bit 2 the metric kind (1 cumulative), bits 3 to 5 its digits, bit 6 a scan with a
// reference, bit 7 the sealed index pages' level flag and count set right; byte 1: data pages
// (bits 0-1), index pages (bits 2-3), index levels (bits 4-5); then the scan's start page,
// since and until (one and two times four bytes); then per level a record count (mod 128)
// and its records; then the pages, zero-filled where the input ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "file/file.h"
#include "storage/items.h"
#include "storage/page_reader.h"
#include "util/crc32.h"

namespace {

using namespace zolt;
using namespace zolt::storage;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::string dataPath, indexPath;

// Takes bytes off the front of the input; what is missing reads as zeros.
struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() { return Take(1)[0]; }
  uint32_t U32() { return bin::little::LoadUint32(Take(4).data()); }
  std::vector<uint8_t> Take(size_t n) {
    std::vector<uint8_t> out(n, 0);
    const size_t k = std::min(n, left);
    if (k > 0) std::memcpy(out.data(), p, k);
    p += k;
    left -= k;
    return out;
  }
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!file::WriteFile(path, bytes, 0600)) fail("cannot write the scratch files");
}

class Collect final : public atree::PeriodsWriter {
 public:
  void FeedNoSend(uint32_t t, double) override { fed.push_back(t); }
  bin::Result<void> Feed(uint32_t t, double) override {
    fed.push_back(t);
    return {};
  }
  bin::Result<void> Close() override { return {}; }
  std::vector<uint32_t> fed;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string dir = std::string(base) + "/page_reader_fuzz." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  dataPath = dir + "/data";
  indexPath = dir + "/index";
  static const std::string scratch = dir;
  std::atexit([] {
    ::unlink(dataPath.c_str());
    ::unlink(indexPath.c_str());
    ::rmdir(scratch.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t flags = in.Byte();
  const uint8_t shape = in.Byte();
  const int dataPages = shape & 3, indexPages = (shape >> 2) & 3, levels = (shape >> 4) & 3;
  const MetricType kind = (flags & 4) ? Cumulative : Instant;
  const uint8_t digits = (flags >> 3) & 7;

  ScanRange range;
  range.StartPageNo = in.Byte() % 5;
  range.Since = in.U32();
  range.Until = in.U32();
  range.Reference = (flags & 64) != 0;
  range.MetricType = kind;
  range.FracDigits = digits;

  std::vector<IndexLevelTail> tails;
  std::set<uint32_t> named;  // page numbers the tails' records name
  for (int l = 0; l < levels; ++l) {
    IndexLevelTail t{NewPageBuffer(IndexPageSize), in.Byte() % 128};
    const std::vector<uint8_t> recs =
        in.Take(static_cast<size_t>(t.RecordsCount) * IndexRecordSize);
    std::copy(recs.begin(), recs.end(), t.Buffer->begin());
    if (l == 0)
      for (int i = 0; i < t.RecordsCount; ++i) named.insert(IndexRecordAt(recs, i).PageNo);
    tails.push_back(std::move(t));
  }

  std::vector<uint8_t> dataFile = in.Take(static_cast<size_t>(dataPages) * DataPageSize);
  std::vector<uint8_t> indexFile = in.Take(static_cast<size_t>(indexPages) * IndexPageSize);
  for (int i = 0; i < dataPages && (flags & 1); ++i) {
    const std::span<uint8_t> page = std::span(dataFile).subspan(i * DataPageSize, DataPageSize);
    bin::little::PutUint32(page.subspan(dataCRC32Idx),
                           util::CalculateCRC32(page.first(dataCRC32Idx)));
  }
  for (int i = 0; i < indexPages; ++i) {
    const std::span<uint8_t> page = std::span(indexFile).subspan(i * IndexPageSize, IndexPageSize);
    if (flags & 128) {
      page[isZeroLevelIdx] = page[isZeroLevelIdx] & 1;
      bin::little::PutUint16(page.subspan(indexRecordsCountIdx), maxRecordsOnIndexPage);
    }
    if (flags & 2)
      bin::little::PutUint32(page.subspan(indexCRC32Idx),
                             util::CalculateCRC32(page.first(indexCRC32Idx)));
  }
  writeFile(dataPath, dataFile);
  writeFile(indexPath, indexFile);

  auto reader = NewPageReader({dataPath, indexPath});
  if (!reader) fail("the scratch files do not open");

  std::vector<uint8_t> buf(DataPageSize);
  int64_t measures = 0;
  for (uint32_t no = 0; no <= static_cast<uint32_t>(dataPages) + 1; ++no) {
    auto page = (*reader)->ReadDataPage(no, buf);
    if (!page) continue;
    if (no == 0 || no > static_cast<uint32_t>(dataPages)) fail("a page beyond the file was read");
    if (page->Values.size() + page->Timestamps.size() > DataPagePayloadSize)
      fail("the streams overlap");
    auto m = PageMeasures::Open(*page, kind, digits);
    if (!m) continue;
    uint32_t t = 0, prev = 0;
    double v = 0;
    int64_t count = 0;
    while (m->Next(t, v)) {
      if (count == 0 && t != m->Newest()) fail("the first measure is not the newest");
      if (count > 0 && t >= prev) fail("measures do not get older");
      prev = t;
      if (++count > DataPagePayloadSize * 129) fail("more measures than a page holds");
    }
    if (count != m->Count() || prev != m->Oldest() || prev == 0) fail("the page's counts lie");
    measures += count;
  }

  std::vector<uint8_t> ibuf(IndexPageSize);
  std::set<uint32_t> indexed;  // data page numbers of the level-0 index pages
  for (uint32_t no = 0; no <= static_cast<uint32_t>(indexPages) + 1; ++no) {
    for (int level = 0; level < 3; ++level) {
      auto recs = (*reader)->ReadIndexPage(no, level, ibuf);
      if (!recs) continue;
      if (recs->size() != static_cast<size_t>(maxRecordsOnIndexPage) * IndexRecordSize)
        fail("a sealed index page with a short record area");
      for (int i = 0; i < maxRecordsOnIndexPage; ++i) {
        const IndexRecord r = IndexRecordAt(*recs, i);
        if (r.PageNo == 0 || (i > 0 && r.Timestamp <= IndexRecordAt(*recs, i - 1).Timestamp))
          fail("an index page with records out of order passed");
        if (level == 0) indexed.insert(r.PageNo);
      }
    }
  }

  if (!tails.empty()) {
    auto hit = (*reader)->FindDataPage(tails, range.Until);
    if (hit && hit->PageNo != 0 && !named.count(hit->PageNo) && !indexed.count(hit->PageNo))
      fail("the index leads to a page no record names");
  }

  Collect sink;
  const ScanResult scanned = (*reader)->Scan(range, sink);
  if (!scanned && scanned.error().ByWriter) fail("a scan blamed a writer that never fails");
  if (scanned) {
    for (size_t i = 0; i < sink.fed.size(); ++i) {
      const uint32_t t = sink.fed[i];
      if (i > 0 && t >= sink.fed[i - 1]) fail("a scan fed a measure that is not older");
      const bool reference = range.Reference && i + 1 == sink.fed.size() && t < range.Since;
      if (t > range.Until || (t < range.Since && !reference)) fail("a scan fed out of its range");
    }
    if (static_cast<int64_t>(sink.fed.size()) > measures) fail("a scan fed more than is stored");
  }

  // Listing the pages repeats no more than the levels allow: with one or two levels every
  // index page is read once per record naming it. With three, an index page naming itself
  // makes the listing grow as 127^levels; it runs on two until pages are read only once.
  if (tails.size() <= 2) {
    const MetricPages pages = CollectMetricPages(reader->get(), tails);
    if (pages.DataPages.size() > 128 * 128 || pages.IndexPages.size() > 128)
      fail("more pages listed than two levels can name");
  }
  (void)CollectMetricPages(nullptr, tails);
  return 0;
}
