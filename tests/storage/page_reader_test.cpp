#include "storage/page_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "storage/page_ingester.h"
#include "storage/writer.h"
#include "support/files.h"

namespace zolt::storage {
namespace {

namespace fs = std::filesystem;
using bin::little::LoadUint16;
using bin::little::PutUint16;
using bin::little::PutUint32;

struct Measure {
  uint32_t t;
  double v;
  bool operator==(const Measure&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Measure& m) {
  return os << "(" << m.t << ", " << m.v << ")";
}

// The data and index files of one database in a fresh directory, open for writing.
class Files {
 public:
  Files() {
    data = std::move(*file::File::Open(DataPath(), O_RDWR | O_CREAT, 0644));
    index = std::move(*file::File::Open(IndexPath(), O_RDWR | O_CREAT, 0644));
  }
  std::string DataPath() const { return dir.File("db.data"); }
  std::string IndexPath() const { return dir.File("db.index"); }

  std::unique_ptr<PageReader> Reader() const {
    auto r = NewPageReader(PageReaderOptions{DataPath(), IndexPath()});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return std::move(*r);
  }

  // Reads page pageNo of a file, lets `change` edit it and writes it back.
  void Edit(file::File& f, int pageSize, uint32_t pageNo,
            const std::function<void(std::span<uint8_t>)>& change) {
    std::vector<uint8_t> page(static_cast<size_t>(pageSize));
    const int64_t off = static_cast<int64_t>(pageNo - 1) * pageSize;
    ASSERT_EQ(f.ReadAt(page, off).n, pageSize);
    change(page);
    ASSERT_FALSE(f.WriteAt(page, off).err);
  }

  testsupport::TempDir dir{"page_reader_test"};
  file::File data;
  file::File index;
};

// Builds a metric's stored pages the way the append path and the storage writer do: the
// measures go into a head page through the two stream compressors; a page is completed when
// the next measure does not fit or it holds perPage measures, then sealed by the page ingester
// (which also builds the index levels) and written to the files.
class StoredMetric {
 public:
  StoredMetric(Files& files, MetricType type, uint8_t digits, int perPage)
      : files(files),
        type(type),
        digits(digits),
        perPage(perPage),
        ingester(makeIngester()),
        buffer(NewPageBuffer(DataPageSize)),
        ts(payload()),
        vs(type, digits, payload()) {}

  void Append(uint32_t t, double v) {
    std::span<uint8_t> tTmp(tmp.data(), 7), vTmp(tmp.data() + 7, 19);
    TimeEvaluationReport tr = ts.Evaluate(tTmp, t);
    ValueEvaluationReport vr = vs.Evaluate(vTmp, v);
    if (tr.TotalSpace + vr.TotalSpace > DataPagePayloadSize || inHead == perPage) {
      const uint32_t since = ts.ReplaceSinceWithUntil();
      DataPayload p{since, buffer, ts.Size(), vs.Size()};
      IngestResult res = ingester.Ingest(lastPageNo, tails, std::span<const DataPayload>(&p, 1));
      std::vector<PageToWrite> dataPages, indexPages;
      for (const SealedDataPage& d : res.DataPages) {
        dataPages.push_back({d.PageNo, d.Content});
        lastPageNo = d.PageNo;
        pageSince.push_back(since);
        pageNos.push_back(d.PageNo);
      }
      tails.clear();
      for (const SealedIndexLevel& l : res.Levels) {
        for (const SealedIndexPage& ip : l.IndexPages) {
          indexPages.push_back({ip.PageNo, ip.Content});
          indexPageNos.push_back(ip.PageNo);
        }
        tails.push_back(IndexLevelTail{l.TailRecords, l.TailRecordsCount});
      }
      EXPECT_TRUE(WriteDataPages(files.data, dataPages).has_value());
      EXPECT_TRUE(WriteIndexPages(files.index, indexPages).has_value());
      stored.insert(stored.end(), head.begin(), head.end());
      head.clear();
      inHead = 0;
      buffer = NewPageBuffer(DataPageSize);
      ts.ReplaceBuffer(payload());
      vs.ReplaceBuffer(payload());
      tr = ts.Evaluate(tTmp, t);
      vr = vs.Evaluate(vTmp, v);
    }
    ts.Append(tr.RewindOffset, tTmp.first(tr.ChangeSize), t);
    vs.Append(vr.RewindOffset, vTmp.first(vr.ChangeSize), v, vr.Delta);
    head.push_back({t, vs.LastValue()});
    ++inHead;
  }

  // The stored measures (those on sealed pages), newest first.
  std::vector<Measure> StoredNewestFirst() const { return {stored.rbegin(), stored.rend()}; }

  Files& files;
  const MetricType type;
  const uint8_t digits;
  const int perPage;
  uint32_t lastPageNo = 0;
  std::vector<IndexLevelTail> tails;
  std::vector<uint32_t> pageSince;  // per sealed page, oldest first
  std::vector<uint32_t> pageNos;
  std::vector<uint32_t> indexPageNos;

 private:
  PageIngester makeIngester() {
    auto ing = NewPageIngester(PageIngesterOptions{
        .GetDataPageNumber = [this]() -> bin::Result<PageNumber> {
          return PageNumber{nextData++, false};
        },
        .GetIndexPageNumber = [this]() -> bin::Result<PageNumber> {
          return PageNumber{nextIndex++, false};
        },
    });
    return std::move(*ing);
  }
  std::span<uint8_t> payload() { return std::span<uint8_t>(buffer->data(), DataPagePayloadSize); }

  uint32_t nextData = 1;
  uint32_t nextIndex = 1;
  PageIngester ingester;
  PageBuffer buffer;
  enc::TimeDeltaCompressor ts;
  enc::ValueDeltaCompressor vs;
  std::array<uint8_t, 26> tmp{};
  int inHead = 0;
  std::vector<Measure> head;    // in the head page, oldest first
  std::vector<Measure> stored;  // on sealed pages, oldest first
};

// Collects what a scan feeds; fails once `failAfter` measures have been taken.
struct Collect final : atree::PeriodsWriter {
  std::vector<Measure> got;
  size_t failAfter = SIZE_MAX;
  void FeedNoSend(uint32_t t, double v) override { got.push_back({t, v}); }
  bin::Result<void> Feed(uint32_t t, double v) override {
    if (got.size() == failAfter) return bin::Fail("sink: connection reset");
    got.push_back({t, v});
    return {};
  }
  bin::Result<void> Close() override { return {}; }
};

// Irregular timestamps and values at two digits, some repeated, so that pages mix literal
// groups and runs in both streams.
void Fill(StoredMetric& m, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  uint32_t t = 1000;
  double v = 0;
  for (int i = 0; i < n; ++i) {
    t += (rng() % 4 == 0) ? 1 + rng() % 1000 : 60;
    v += (rng() % 3 == 0) ? 0 : static_cast<double>(rng() % 10000) / 100;
    m.Append(t, m.type == Cumulative ? v : v - 5000);
  }
}

// ---- scans --------------------------------------------------------------------------------

// The model answer of a stored-page scan: the stored measures within [since, until] and, with
// a reference, the newest one older than since.
std::vector<Measure> Expected(const std::vector<Measure>& newestFirst, uint32_t since,
                              uint32_t until, bool reference) {
  std::vector<Measure> out;
  for (const Measure& m : newestFirst) {
    if (m.t > until) continue;
    if (m.t < since) {
      if (reference) out.push_back(m);
      break;
    }
    out.push_back(m);
  }
  return out;
}

TEST(PageReaderScan, FullChainAndEveryKindOfRangeMatchTheStoredMeasures) {
  for (MetricType type : {Cumulative, Instant}) {
    Files files;
    StoredMetric m(files, type, 2, 40);
    Fill(m, 40 * 300 + 17, 7);
    ASSERT_EQ(m.pageNos.size(), 300u);
    ASSERT_EQ(m.tails.size(), 2u) << "level 1 exists";
    auto reader = files.Reader();
    const std::vector<Measure> all = m.StoredNewestFirst();

    Collect full;
    ASSERT_TRUE(reader->Scan(ScanRange{m.lastPageNo, 0, 0, UINT32_MAX, false, type, 2}, full));
    EXPECT_EQ(full.got, all);

    // Bounds on page edges (a page's first and last measure and their neighbours), inside
    // pages, before the first and after the last measure, and single instants.
    std::vector<uint32_t> bounds = {
        0, 1, all.back().t - 1, all.back().t, all.front().t, all.front().t + 1, UINT32_MAX};
    for (size_t p = 0; p < m.pageSince.size(); p += 61) {
      for (int d : {-1, 0, 1}) bounds.push_back(m.pageSince[p] + d);
    }
    for (size_t i = 0; i < all.size(); i += 2503) bounds.push_back(all[i].t);
    for (uint32_t since : bounds) {
      for (uint32_t until : bounds) {
        if (until < since) continue;
        for (bool ref : {false, true}) {
          auto hit = reader->FindDataPage(m.tails, until);
          ASSERT_TRUE(hit.has_value()) << hit.error().Text();
          Collect got;
          if (hit->PageNo != 0) {
            auto r =
                reader->Scan(ScanRange{hit->PageNo, hit->Since, since, until, ref, type, 2}, got);
            ASSERT_TRUE(r.has_value()) << r.error().Error.Text();
          }
          ASSERT_EQ(got.got, Expected(all, since, until, ref))
              << "since " << since << " until " << until << " reference " << ref;
        }
      }
    }
  }
}

// Steady readings compress into runs, so one page holds several scratches' worth of them.
TEST(PageReaderScan, APageLargerThanTheScratchIsFedWholeInOrder) {
  const uint32_t n = 3 * scanScratchMeasures + 100;
  for (MetricType type : {Cumulative, Instant}) {
    SCOPED_TRACE(type == Cumulative ? "cumulative" : "instant");
    Files files;
    StoredMetric m(files, type, 1, static_cast<int>(n));
    for (uint32_t i = 0; i <= n; ++i) m.Append(1000 + 60 * i, type == Cumulative ? i / 1000 : 3);
    ASSERT_EQ(m.pageNos.size(), 1u);
    const std::vector<Measure> all = m.StoredNewestFirst();
    ASSERT_EQ(all.size(), n);
    auto reader = files.Reader();

    // Bounds at and around the edges of the parts the page is decoded in.
    std::vector<uint32_t> bounds = {0, all.back().t, all.front().t, UINT32_MAX};
    for (size_t part = 1; part <= 3; ++part)
      for (int d : {-1, 0, 1}) bounds.push_back(all[part * scanScratchMeasures + d].t);
    for (uint32_t since : bounds) {
      for (uint32_t until : bounds) {
        if (until < since) continue;
        for (bool ref : {false, true}) {
          Collect got;
          ASSERT_TRUE(reader->Scan(ScanRange{1, 1000, since, until, ref, type, 1}, got));
          ASSERT_EQ(got.got, Expected(all, since, until, ref))
              << "since " << since << " until " << until << " reference " << ref;
        }
      }
    }
  }
}

TEST(PageReaderScan, ALargePageWhoseStreamsDisagreeFarDownIsRefusedBeforeFeeding) {
  // Page 1 of `b` gets the value stream of page 1 of `a`, which holds one value more, past
  // the first scratch's worth: nothing of it may reach the sink.
  const int n = 2 * scanScratchMeasures + 10;
  Files a, b;
  StoredMetric ma(a, Instant, 0, n + 1), mb(b, Instant, 0, n);
  for (int i = 1; i <= n + 2; ++i) {
    ma.Append(i * 10, 7);
    mb.Append(i * 10, 7);
  }
  std::vector<uint8_t> one(DataPageSize);
  ASSERT_EQ(a.data.ReadAt(one, 0).n, DataPageSize);
  b.Edit(b.data, DataPageSize, 1, [&](std::span<uint8_t> p) {
    const int vs = LoadUint16(one.data() + valuesSizeIdx);
    std::copy_n(one.begin(), vs, p.begin());
    SealDataPage(p, 0, LoadUint16(p.data() + timestampsSizeIdx), vs);
  });
  Collect sink;
  auto r = b.Reader()->Scan(ScanRange{1, 0, 0, UINT32_MAX, false, Instant, 0}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error.Text().find("page 1: the page holds fewer timestamps than values"),
            std::string::npos)
      << r.error().Error.Text();
  EXPECT_TRUE(sink.got.empty());
}

TEST(PageReaderScan, StopsAtTheSinksErrorAndReturnsIt) {
  Files files;
  StoredMetric m(files, Instant, 0, 50);
  Fill(m, 500, 3);
  auto reader = files.Reader();
  Collect sink;
  sink.failAfter = 120;
  auto r = reader->Scan(ScanRange{m.lastPageNo, 0, 0, UINT32_MAX, false, Instant, 0}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Text(), "sink: connection reset");
  EXPECT_TRUE(r.error().ByWriter);
  EXPECT_EQ(sink.got.size(), 120u);
  EXPECT_LE(reader->DataPagesRead(), 3);

  // The reference measure, fed on its own after the range, fails the same way.
  const std::vector<Measure> all = m.StoredNewestFirst();
  Collect atReference;
  atReference.failAfter = 10;
  r = reader->Scan(ScanRange{m.lastPageNo, 0, all[9].t, UINT32_MAX, true, Instant, 0}, atReference);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Text(), "sink: connection reset");
  EXPECT_TRUE(r.error().ByWriter);
  EXPECT_EQ(atReference.got, std::vector<Measure>(all.begin(), all.begin() + 10));
}

TEST(PageReaderScan, ALinkToANewerPageOrTheWrongStartIsRefusedBeforeFeedingIt) {
  Files files;
  StoredMetric m(files, Instant, 1, 10);
  Fill(m, 45, 5);  // pages 1..4
  ASSERT_EQ(m.lastPageNo, 4u);
  // Page 2 links to page 3 (newer than itself): the chain 4 -> 3 -> 2 -> 3 would loop.
  files.Edit(files.data, DataPageSize, 2, [](std::span<uint8_t> p) {
    SealDataPage(p, 3, LoadUint16(p.data() + timestampsSizeIdx),
                 LoadUint16(p.data() + valuesSizeIdx));
  });
  auto reader = files.Reader();
  Collect sink;
  auto r = reader->Scan(ScanRange{4, 0, 0, UINT32_MAX, false, Instant, 1}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error.Text().find(files.DataPath() + ": page 3: its newest measure"),
            std::string::npos)
      << r.error().Error.Text();
  EXPECT_FALSE(r.error().ByWriter);
  EXPECT_EQ(sink.got.size(), 30u) << "pages 4, 3 and 2, then the repeated page 3 is refused";

  Collect wrongStart;
  r = reader->Scan(ScanRange{4, m.pageSince[3] + 1, 0, UINT32_MAX, false, Instant, 1}, wrongStart);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Error.Text().find("where the index says"), std::string::npos)
      << r.error().Error.Text();
  EXPECT_TRUE(wrongStart.got.empty());
}

// ---- page checks --------------------------------------------------------------------------

struct DataDamage {
  const char* name;
  std::function<void(std::span<uint8_t>)> change;
  const char* want;  // part of the error text after "<file>: page <n>: "
};

TEST(PageReaderChecks, DamagedDataPagesAreErrorsNamingFileAndPage) {
  // Re-seals the page with other trailer fields, so that only the named check can catch it.
  auto reseal = [](int prev, int ts, int vs) {
    return [=](std::span<uint8_t> p) {
      SealDataPage(p, prev < 0 ? bin::little::LoadUint32(p.data() + prevPageIdx) : prev,
                   ts < 0 ? LoadUint16(p.data() + timestampsSizeIdx) : ts,
                   vs < 0 ? LoadUint16(p.data() + valuesSizeIdx) : vs);
    };
  };
  const std::vector<DataDamage> cases = {
      {"payload byte flipped", [](std::span<uint8_t> p) { p[100] ^= 0x10; }, "checksum"},
      {"trailer byte flipped", [](std::span<uint8_t> p) { p[valuesSizeIdx] ^= 1; }, "checksum"},
      {"checksum flipped", [](std::span<uint8_t> p) { p[dataCRC32Idx] ^= 1; }, "checksum"},
      {"streams overlap", reseal(-1, 5000, 4000), "do not fit the 8180-byte payload"},
      {"no value stream", reseal(-1, -1, 0), "do not fit"},
      {"timestamp stream shorter than its anchor", reseal(-1, 3, -1), "do not fit"},
      {"links to itself", reseal(2, -1, -1), "names itself as its previous page"},
      {"value group longer than its stream",
       [](std::span<uint8_t> p) {
         p[LoadUint16(p.data() + valuesSizeIdx) - 1] = 0xFF;  // the newest header: 128 deltas
         SealDataPage(p, 1, LoadUint16(p.data() + timestampsSizeIdx),
                      LoadUint16(p.data() + valuesSizeIdx));
       },
       "value stream"},
      {"timestamp group longer than its stream",
       [](std::span<uint8_t> p) {
         p[DataPagePayloadSize - LoadUint16(p.data() + timestampsSizeIdx)] = 0xFF;
         SealDataPage(p, 1, LoadUint16(p.data() + timestampsSizeIdx),
                      LoadUint16(p.data() + valuesSizeIdx));
       },
       "time stream"},
  };
  for (const DataDamage& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    StoredMetric m(files, Cumulative, 2, 30);
    Fill(m, 100, 11);
    files.Edit(files.data, DataPageSize, 2, c.change);
    auto reader = files.Reader();
    std::vector<uint8_t> buf(DataPageSize);
    EXPECT_TRUE(reader->ReadMeasures(1, buf, Cumulative, 2).has_value());
    auto r = reader->ReadMeasures(2, buf, Cumulative, 2);
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().Text();
    EXPECT_EQ(text.rfind(files.DataPath() + ": page 2: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_TRUE(r.error().IsDamaged());
    // A scan refuses the page with the same error, before feeding any of it; so do those
    // that want only the page's newest or its oldest measure.
    const std::vector<Measure> all = m.StoredNewestFirst();
    const std::pair<uint32_t, uint32_t> ranges[] = {
        {0, UINT32_MAX}, {all.front().t, UINT32_MAX}, {0, all[39].t}};
    for (const auto& [since, until] : ranges) {
      Collect sink;
      auto s = reader->Scan(ScanRange{2, 0, since, until, false, Cumulative, 2}, sink);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Error.Text(), text);
      EXPECT_FALSE(s.error().ByWriter);
      EXPECT_TRUE(s.error().Error.IsDamaged());
      EXPECT_TRUE(sink.got.empty());
    }
  }
}

TEST(PageReaderChecks, ARangeAtThePagesTopStillChecksItsOldestValues) {
  // The oldest value's delta is the one byte after the base; unflagged, it would have to
  // reach back into the base. A range that needs only the page's newest measures converts
  // no value down there, but the whole stream is checked all the same.
  Files files;
  StoredMetric m(files, Instant, 2, 40);
  Fill(m, 100, 13);
  files.Edit(files.data, DataPageSize, 2, [](std::span<uint8_t> p) {
    const int base = bin::little::GetVarUint64(p)->n;
    ASSERT_EQ(p[static_cast<size_t>(base)], 0x80);
    p[static_cast<size_t>(base)] = 0x00;
    SealDataPage(p, 1, LoadUint16(p.data() + timestampsSizeIdx),
                 LoadUint16(p.data() + valuesSizeIdx));
  });
  auto reader = files.Reader();
  const std::vector<Measure> all = m.StoredNewestFirst();
  for (bool ref : {false, true}) {
    Collect sink;
    auto r = reader->Scan(ScanRange{2, 0, all[1].t, UINT32_MAX, ref, Instant, 2}, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Error.Text().rfind(files.DataPath() + ": page 2: ", 0), 0u)
        << r.error().Error.Text();
    EXPECT_NE(r.error().Error.Text().find(": EOF"), std::string::npos) << r.error().Error.Text();
    EXPECT_TRUE(sink.got.empty());
  }
  Collect older;
  ASSERT_TRUE(reader->Scan(ScanRange{1, 0, 0, UINT32_MAX, false, Instant, 2}, older));
  EXPECT_EQ(older.got, std::vector<Measure>(all.begin() + 40, all.end()));
}

TEST(PageReaderChecks, StreamsOfDifferentLengthsAndPagesPastTheEndAreRefused) {
  // Page 1 of `b` (15 timestamps) gets the value stream of page 1 of `a` (20 values): both
  // streams read, but they disagree on the number of measures.
  Files a, b;
  StoredMetric ma(a, Instant, 0, 20), mb(b, Instant, 0, 15);
  for (uint32_t i = 1; i <= 21; ++i) {
    ma.Append(i * 10, i);
    mb.Append(i * 10, i);
  }
  std::vector<uint8_t> one(DataPageSize);
  ASSERT_EQ(a.data.ReadAt(one, 0).n, DataPageSize);
  b.Edit(b.data, DataPageSize, 1, [&](std::span<uint8_t> p) {
    const int vs = LoadUint16(one.data() + valuesSizeIdx);
    std::copy_n(one.begin(), vs, p.begin());
    SealDataPage(p, 0, LoadUint16(p.data() + timestampsSizeIdx), vs);
  });
  auto reader = b.Reader();
  std::vector<uint8_t> buf(DataPageSize);
  auto r = reader->ReadMeasures(1, buf, Instant, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("page 1: the page holds fewer timestamps than values"),
            std::string::npos)
      << r.error().Text();

  for (uint32_t pageNo : {0u, 2u, 1000u}) {
    auto past = reader->ReadDataPage(pageNo, buf);
    ASSERT_FALSE(past.has_value()) << pageNo;
    EXPECT_NE(past.error().Text().find(fmt::format("page {}: ", pageNo)), std::string::npos);
  }
}

TEST(PageReaderChecks, DamagedIndexPagesAreErrorsNamingFileAndPage) {
  struct Case {
    const char* name;
    int level;  // the level the page is read as
    std::function<void(std::span<uint8_t>)> change;
    const char* want;
  };
  auto reseal = [](int count, bool zero) {
    return [=](std::span<uint8_t> p) {
      p[isZeroLevelIdx] = 0;
      SealIndexPage(p, count, zero);
    };
  };
  const std::vector<Case> cases = {
      {"record byte flipped", 0, [](std::span<uint8_t> p) { p[9] ^= 4; }, "checksum"},
      {"read as level 1", 1, [](std::span<uint8_t>) {}, "zero-level flag 1 on a page of level 1"},
      {"flag cleared", 0, reseal(127, false), "zero-level flag 0 on a page of level 0"},
      {"count 126", 0, reseal(126, true), "holds 126 records instead of 127"},
      {"count 0", 0, reseal(0, true), "holds 0 records"},
      {"records out of order", 0,
       [](std::span<uint8_t> p) {
         PutUint32(p.subspan(8 * 5), 1);
         SealIndexPage(p, 127, true);
       },
       "record 5 (timestamp 1) is not newer"},
      {"record leads to page 0", 0,
       [](std::span<uint8_t> p) {
         PutUint32(p.subspan(8 * 7 + 4), 0);
         SealIndexPage(p, 127, true);
       },
       "record 7 leads to page 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    StoredMetric m(files, Instant, 0, 1);
    Fill(m, 129, 2);  // 128 data pages: one sealed level-0 index page
    ASSERT_EQ(m.indexPageNos.size(), 1u);
    files.Edit(files.index, IndexPageSize, 1, c.change);
    auto reader = files.Reader();
    std::vector<uint8_t> buf(IndexPageSize);
    auto r = reader->ReadIndexPage(1, c.level, buf);
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().Text();
    EXPECT_EQ(text.rfind(files.IndexPath() + ": page 1: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_TRUE(r.error().IsDamaged());
  }
}

// ---- the index ----------------------------------------------------------------------------

// An index of `pages` data pages, built by the ingester; the data pages themselves are not
// written (the descent never reads them). Page k (from 0) is indexed under 100 + 10 k and has
// number k + 1.
struct IndexOnly {
  explicit IndexOnly(Files& files, int pages) {
    uint32_t nextIndex = 1;
    uint32_t nextData = 1;
    auto ing = NewPageIngester(PageIngesterOptions{
        .GetDataPageNumber = [&]() -> bin::Result<PageNumber> {
          return PageNumber{nextData++, false};
        },
        .GetIndexPageNumber = [&]() -> bin::Result<PageNumber> {
          return PageNumber{nextIndex++, false};
        },
    });
    PageBuffer scratch = NewPageBuffer(DataPageSize);
    uint32_t last = 0;
    for (int k = 0; k < pages; ++k) {
      DataPayload p{100 + 10 * static_cast<uint32_t>(k), scratch, 4, 1};
      IngestResult res = ing->Ingest(last, tails, std::span<const DataPayload>(&p, 1));
      last = res.DataPages[0].PageNo;
      tails.clear();
      std::vector<PageToWrite> write;
      for (const SealedIndexLevel& l : res.Levels) {
        for (const SealedIndexPage& ip : l.IndexPages) {
          write.push_back({ip.PageNo, ip.Content});
          indexPages.push_back(ip.PageNo);
        }
        tails.push_back(IndexLevelTail{l.TailRecords, l.TailRecordsCount});
      }
      EXPECT_TRUE(WriteIndexPages(files.index, write).has_value());
    }
  }
  std::vector<IndexLevelTail> tails;
  std::vector<uint32_t> indexPages;
};

TEST(PageReaderIndex, DescentFindsTheNewestPageThatCanHoldUntilReadingOnePagePerLevel) {
  Files files;
  const int pages = 127 * 128 + 300;  // three levels
  IndexOnly idx(files, pages);
  ASSERT_EQ(idx.tails.size(), 3u);
  auto reader = files.Reader();

  std::vector<uint32_t> untils = {0, 99, 100, 101, 109, 110, UINT32_MAX};
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) untils.push_back(90 + rng() % (10 * pages + 20));
  // The edges between levels: the first and last page under each sealed page boundary.
  for (int k : {126, 127, 128, 127 * 127, 127 * 128, 127 * 128 + 1, pages - 1})
    for (int d : {-1, 0, 9, 10}) untils.push_back(100 + 10 * k + d);

  for (uint32_t until : untils) {
    const int64_t before = reader->IndexPagesRead();
    auto hit = reader->FindDataPage(idx.tails, until);
    ASSERT_TRUE(hit.has_value()) << hit.error().Text();
    const int64_t reads = reader->IndexPagesRead() - before;
    EXPECT_LE(reads, 2) << until;
    if (until < 100) {
      EXPECT_EQ(hit->PageNo, 0u) << until;
      continue;
    }
    const uint32_t k = std::min<uint32_t>((until - 100) / 10, pages - 1);
    EXPECT_EQ(hit->PageNo, k + 1) << until;
    EXPECT_EQ(hit->Since, 100 + 10 * k) << until;
  }
}

TEST(PageReaderIndex, DescentThroughADamagedPageIsAnErrorNotAWrongPage) {
  Files files;
  IndexOnly idx(files, 127 * 3 + 5);
  ASSERT_EQ(idx.tails.size(), 2u);
  auto reader = files.Reader();
  // A page holding other (well-formed) records than the level above says.
  files.Edit(files.index, IndexPageSize, 2, [](std::span<uint8_t> p) {
    for (int i = 0; i < 127; ++i) PutUint32(p.subspan(8 * i), 5 + i);
    SealIndexPage(p, 127, true);
  });
  auto hit = reader->FindDataPage(idx.tails, 100 + 10 * 200);
  ASSERT_FALSE(hit.has_value());
  EXPECT_NE(hit.error().Text().find(files.IndexPath() + ": page 2: first record at 5"),
            std::string::npos)
      << hit.error().Text();
  // Ranges served from the tails alone never read it.
  EXPECT_TRUE(reader->FindDataPage(idx.tails, 100 + 10 * 400).has_value());

  EXPECT_FALSE(reader->FindDataPage({}, 1000).has_value());
  std::vector<IndexLevelTail> bad = idx.tails;
  bad[0].RecordsCount = 0;
  EXPECT_FALSE(reader->FindDataPage(bad, 1000).has_value());
}

TEST(PageReaderIndex, CollectListsEveryDataAndIndexPageOnce) {
  Files files;
  const int pages = 127 * 128 + 300;
  IndexOnly idx(files, pages);
  auto reader = files.Reader();
  MetricPages all = CollectMetricPages(reader.get(), idx.tails);
  EXPECT_FALSE(all.Damage) << all.Damage->Text();
  std::vector<uint32_t> data = all.DataPages;
  std::sort(data.begin(), data.end());
  ASSERT_EQ(data.size(), static_cast<size_t>(pages));
  for (int k = 0; k < pages; ++k) ASSERT_EQ(data[k], static_cast<uint32_t>(k + 1));
  std::vector<uint32_t> index = all.IndexPages, want = idx.indexPages;
  std::sort(index.begin(), index.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(index, want);

  // Without a reader, or past a damaged page, what could be reached is listed and the
  // damage is told.
  MetricPages tailsOnly = CollectMetricPages(nullptr, idx.tails);
  ASSERT_TRUE(tailsOnly.Damage);
  EXPECT_LT(tailsOnly.DataPages.size(), static_cast<size_t>(pages));
  files.Edit(files.index, IndexPageSize, 1, [](std::span<uint8_t> p) { p[3] ^= 1; });
  MetricPages partial = CollectMetricPages(reader.get(), idx.tails);
  ASSERT_TRUE(partial.Damage);
  EXPECT_NE(partial.Damage->Text().find("page 1: checksum"), std::string::npos);
  EXPECT_EQ(partial.DataPages.size(), static_cast<size_t>(pages - 127));
  EXPECT_EQ(std::set<uint32_t>(partial.DataPages.begin(), partial.DataPages.end()).count(1), 0u);

  // A metric with one level needs no read at all.
  Files small;
  IndexOnly one(small, 40);
  MetricPages few = CollectMetricPages(nullptr, one.tails);
  EXPECT_FALSE(few.Damage);
  EXPECT_EQ(few.DataPages.size(), 40u);
  EXPECT_TRUE(few.IndexPages.empty());
}

// An index page whose records all name itself passes as a sealed page of any level above 0.
// Listing a five-level index over it once read it 127^3 times and listed 127^4 entries; each
// page is now read and listed once and the loop is reported as damage.
TEST(PageReaderIndex, CollectStopsAtAnIndexThatNamesAPageTwice) {
  Files files;
  std::vector<uint8_t> page(IndexPageSize);
  for (int i = 0; i < 127; ++i) {
    PutUint32(std::span<uint8_t>(page).subspan(8 * i), 1000 + i);
    PutUint32(std::span<uint8_t>(page).subspan(8 * i + 4), 1);
  }
  SealIndexPage(page, 127, false);
  ASSERT_FALSE(files.index.WriteAt(page, 0).err);
  auto tail = [](int records) {
    PageBuffer b = NewPageBuffer(IndexPageSize);
    for (int i = 0; i < records; ++i) {
      PutUint32(std::span<uint8_t>(*b).subspan(8 * i), 1000 + i);
      PutUint32(std::span<uint8_t>(*b).subspan(8 * i + 4), 1);
    }
    return IndexLevelTail{b, records};
  };
  std::vector<IndexLevelTail> tails = {tail(1), tail(1), tail(1), tail(1), tail(127)};
  auto reader = files.Reader();
  MetricPages got = CollectMetricPages(reader.get(), tails);
  ASSERT_TRUE(got.Damage);
  EXPECT_NE(got.Damage->Text().find("named twice"), std::string::npos) << got.Damage->Text();
  EXPECT_TRUE(got.Damage->IsDamaged());
  EXPECT_EQ(got.IndexPages, std::vector<uint32_t>{1});
  EXPECT_EQ(got.DataPages, std::vector<uint32_t>{1});
}

// A page that fails its checks and a page read that fails reach the scan, the descent and the
// page lists with the same shape of text ("<file>: page <n>: ..."): only the kind tells the
// damage from the failing read.
TEST(PageReaderChecks, DamageAndAFailingReadAreToldApartByTheirKind) {
  Files stored;
  StoredMetric m(stored, Cumulative, 2, 30);
  Fill(m, 100, 11);
  ASSERT_EQ(m.lastPageNo, 3u);
  Files indexed;
  IndexOnly idx(indexed, 127 * 3 + 5);
  ASSERT_EQ(idx.tails.size(), 2u);
  const ScanRange all{m.lastPageNo, 0, 0, UINT32_MAX, false, Cumulative, 2};
  const uint32_t deep = 100 + 10 * 200;  // the descent reads index page 2

  stored.Edit(stored.data, DataPageSize, 2, [](std::span<uint8_t> p) { p[100] ^= 0x10; });
  indexed.Edit(indexed.index, IndexPageSize, 2, [](std::span<uint8_t> p) { p[9] ^= 4; });
  Collect sink;
  auto damagedScan = stored.Reader()->Scan(all, sink);
  ASSERT_FALSE(damagedScan.has_value());
  EXPECT_EQ(damagedScan.error().Error.Text().rfind(stored.DataPath() + ": page 2: checksum", 0), 0u)
      << damagedScan.error().Error.Text();
  EXPECT_TRUE(damagedScan.error().Error.IsDamaged());
  auto damagedHit = indexed.Reader()->FindDataPage(idx.tails, deep);
  ASSERT_FALSE(damagedHit.has_value());
  EXPECT_TRUE(damagedHit.error().IsDamaged()) << damagedHit.error().Text();
  MetricPages damagedList = CollectMetricPages(indexed.Reader().get(), idx.tails);
  ASSERT_TRUE(damagedList.Damage);
  EXPECT_TRUE(damagedList.Damage->IsDamaged()) << damagedList.Damage->Text();

  // Files that open but cannot be read: the paths name a directory.
  Files failing;
  auto reader = NewPageReader(PageReaderOptions{failing.dir.Path(), failing.dir.Path()});
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto failedScan = (*reader)->Scan(all, sink);
  ASSERT_FALSE(failedScan.has_value());
  EXPECT_EQ(failedScan.error().Error.Text().rfind(failing.dir.Path() + ": page 3: ", 0), 0u)
      << failedScan.error().Error.Text();
  EXPECT_FALSE(failedScan.error().Error.IsDamaged()) << failedScan.error().Error.Text();
  auto failedHit = (*reader)->FindDataPage(idx.tails, deep);
  ASSERT_FALSE(failedHit.has_value());
  EXPECT_FALSE(failedHit.error().IsDamaged()) << failedHit.error().Text();
  MetricPages failedList = CollectMetricPages(reader->get(), idx.tails);
  ASSERT_TRUE(failedList.Damage);
  EXPECT_FALSE(failedList.Damage->IsDamaged()) << failedList.Damage->Text();
}

TEST(PageReaderOptions, MissingOptionsAndFilesAreErrors) {
  EXPECT_EQ(NewPageReader({"", "x"}).error().Text(), "DataPath option is required");
  EXPECT_EQ(NewPageReader({"x", ""}).error().Text(), "IndexPath option is required");
  auto r = NewPageReader({"/nonexistent/db.data", "/nonexistent/db.index"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("/nonexistent/db.data"), std::string::npos);
}

}  // namespace
}  // namespace zolt::storage
