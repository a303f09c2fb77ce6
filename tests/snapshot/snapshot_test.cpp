// The snapshot file: its bytes, what the worker writes at a rotation request (committed
// state only, numbers continuing from start-up), reading it back into metrics the worker
// rebuilds identically, and the errors of damaged files.

#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "bin/little/little.h"
#include "storage/head_page.h"
#include "support/files.h"
#include "support/metric_shape.h"
#include "support/scripted_worker.h"
#include "util/crc32.h"
#include "zolt/filenames.h"

namespace zolt::snapshot {
namespace {

using namespace zolt::worker;

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::Collect;
using testsupport::Fed;
using testsupport::ReadBytes;
using testsupport::Series;
using testsupport::Shape;
using testsupport::ShapeOf;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Appends the checksum of everything before it.
Bytes WithCRC(Bytes b) {
  uint8_t c[4];
  bin::little::PutUint32(c, util::CalculateCRC32(b));
  b.insert(b.end(), c, c + 4);
  return b;
}

// A worker whose storage side the test plays: it decides when a batch commits and when a
// rotation asks for a snapshot.
class Harness : public testsupport::ScriptedWorker {
 public:
  Harness(std::string dir, int64_t snapshotNumber, storage::ReplayMetrics metrics = {})
      : ScriptedWorker(std::move(dir), "db", snapshotNumber, std::move(metrics)) {}

  // Pushes an append and serves it, leaving it in flight.
  inbox::ResultCh<worker::MeasuresAppendResult> StartAppend(uint32_t id,
                                                            std::vector<proto::Measure> ms) {
    auto ch = Append(id, std::move(ms));
    Serve();
    return ch;
  }
  // Plays a rotation: a Changes with no commits asking for a snapshot; returns its number.
  int64_t Snapshot(int64_t frozenIndex, std::vector<uint32_t> index, int64_t frozenData,
                   std::vector<uint32_t> data) {
    auto ch = inbox::NewResultCh<int64_t>();
    storage::Changes c;
    c.SnapshotNumberCh = ch;
    c.FrozenIndexPagesCount = frozenIndex;
    c.IndexPageNumbers = index;
    c.FrozenDataPagesCount = frozenData;
    c.DataPageNumbers = data;
    inbox.Push(std::move(c));
    Serve();
    return ch->Receive();
  }
  std::vector<Fed> Scan(uint32_t id, MetricType t) {
    Collect c;
    auto ch = inbox::NewResultCh<FullScanResult>();
    inbox.Push(FullScanReq{id, t, &c, ch});
    Serve();
    ch->Receive();
    return c.got;
  }
};

TEST(SnapshotTest, EmptySnapshotIsNineBytesAndNumbersContinue) {
  TempDir dir;
  Harness h(dir.Path(), 3);
  EXPECT_EQ(h.Snapshot(0, {}, 0, {}), 4);
  const std::string path = GetSnapshotFilePath(dir.Path(), "db", 4);
  EXPECT_EQ(ReadBytes(path), (Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x94, 0xDC, 0x62, 0x8B}));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(h.w->SnapshotNumber(), 4);
  EXPECT_EQ(h.Snapshot(0, {}, 0, {}), 5);

  auto got = ReadSnapshot(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->Metrics.empty());
  EXPECT_EQ(got->FrozenIndexPagesCount, 0);
  EXPECT_TRUE(got->IndexPageNumbers.empty());
  EXPECT_TRUE(got->DataPageNumbers.empty());
}

TEST(SnapshotTest, MetricWithoutMeasuresAndFreePagesLayout) {
  TempDir dir;
  Harness h(dir.Path(), 0);
  ASSERT_EQ(h.AddCommitted(0x01020304, Instant, 3), Succeed);
  ASSERT_EQ(h.Snapshot(2, {7, 0x0A0B0C0D}, 1, {9}), 1);

  const Bytes want = WithCRC({
      0x81,                    // one metric
      0x04, 0x03, 0x02, 0x01,  // its ID
      0x02, 0x03,              // Instant, 3 digits
      0x00, 0x00, 0x00, 0x00,  // no sealed page
      0x00, 0x00, 0x00, 0x00,  // no timestamp and no value bytes
      0x80,                    // no index levels
      0x82, 0x82,              // index free list: 2 frozen pages, 2 numbers
      0x07, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B,
      0x0A, 0x81, 0x81, 0x09, 0x00, 0x00, 0x00,  // data free list: 1 frozen page, number 9
  });
  const std::string path = GetSnapshotFilePath(dir.Path(), "db", 1);
  EXPECT_EQ(ReadBytes(path), want);

  auto got = ReadSnapshot(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Metrics.size(), 1u);
  const storage::ReplayMetric& m = got->Metrics.at(0x01020304);
  EXPECT_EQ(m.MetricType, Instant);
  EXPECT_EQ(m.FracDigits, 3);
  EXPECT_EQ(m.TimestampsSize, 0);
  EXPECT_EQ(m.ValuesSize, 0);
  EXPECT_EQ(*storage::WholeHeadPage(m.Buf, 0, 0), Bytes(storage::DataPageSize, 0));
  EXPECT_TRUE(m.IndexLevelTails.empty());
  EXPECT_EQ(got->FrozenIndexPagesCount, 2);
  EXPECT_EQ(got->IndexPageNumbers, (std::vector<uint32_t>{7, 0x0A0B0C0D}));
  EXPECT_EQ(got->FrozenDataPagesCount, 1);
  EXPECT_EQ(got->DataPageNumbers, std::vector<uint32_t>{9});
}

// A record's fields in file order, straight from the record: streams, timestamps first, then
// the tails' written records only.
TEST(SnapshotTest, RecordLayout) {
  const Bytes ts = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const Bytes vs = {0xB1, 0xB2};
  storage::IndexLevelTail tail{storage::NewPageBuffer(storage::IndexPageSize), 1};
  for (int i = 0; i < storage::IndexPageSize; ++i) (*tail.Buffer)[i] = static_cast<uint8_t>(i + 1);
  const std::vector<storage::IndexLevelTail> tails = {tail};
  const MetricRecord rec{0x0A0B0C0D, Cumulative, 4, 0x01020304, ts, vs, tails};
  RecordList list(std::span(&rec, 1));
  WriteSnapshotIn in;
  in.Metrics = &list;
  TempDir dir;
  const std::string path = dir.Path() + "/s";
  ASSERT_TRUE(writeSnapshot(path, in));
  EXPECT_EQ(ReadBytes(path), WithCRC({
                                 0x81,                                      // one metric
                                 0x0D, 0x0C, 0x0B, 0x0A,                    // its ID
                                 0x01, 0x04,                                // Cumulative, 4 digits
                                 0x04, 0x03, 0x02, 0x01,                    // newest sealed page
                                 0x05, 0x00, 0x02, 0x00,                    // stream sizes
                                 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB1, 0xB2,  // the streams
                                 0x81, 0x81,                                // one level, one record
                                 1,    2,    3,    4,    5,    6,    7,    8,  // the record
                                 0x80, 0x80, 0x80, 0x80,                       // empty free lists
                             }));
  auto got = ReadSnapshot(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const storage::ReplayMetric& m = got->Metrics.at(0x0A0B0C0D);
  EXPECT_EQ(m.LastPageNo, 0x01020304u);
  const Bytes page = *storage::WholeHeadPage(m.Buf, m.ValuesSize, m.TimestampsSize);
  EXPECT_EQ(Bytes(page.begin() + storage::DataPagePayloadSize - 5,
                  page.begin() + storage::DataPagePayloadSize),
            ts);
  EXPECT_EQ(Bytes(page.begin(), page.begin() + 2), vs);

  // A source whose records fall short of its count writes no snapshot.
  struct Short final : MetricSource {
    size_t Count() const override { return 2; }
    bool Next(MetricRecord&) override { return false; }
  } shortSource;
  in.Metrics = &shortSource;
  EXPECT_FALSE(writeSnapshot(path + "2", in));
  EXPECT_FALSE(fs::exists(path + "2"));
}

// Metrics read back from a snapshot make a worker that holds the same measures and goes on
// exactly as the first one: the same answers and the same bytes for the next append.
TEST(SnapshotTest, ReadBackMetricsRebuildAnIdenticalWorker) {
  TempDir dir;
  Harness h(dir.Path(), 0);
  ASSERT_EQ(h.AddCommitted(1, Cumulative, 2), Succeed);
  ASSERT_EQ(h.AddCommitted(2, Instant, 0), Succeed);
  ASSERT_EQ(h.AddCommitted(3, Instant, 7), Succeed);
  h.Add(4, Cumulative, 0);  // stays empty
  ASSERT_EQ(h.AppendCommitted(1, Series(1000, 60, 300, 0.5, 1.25)).ResultCode, Succeed);
  ASSERT_EQ(h.AppendCommitted(2, Series(5, 1, 40, -3, 7)).ResultCode, Succeed);
  h.Append(3, Series(100, 17, 9000, 1e-7, 3.3e-7));  // fills pages
  ASSERT_EQ(h.AppendCommitted(1, Series(1000 + 60 * 300, 61, 5, 400, 0)).ResultCode, Succeed);
  ASSERT_GT(h.nextPageNo, 0u);
  ASSERT_EQ(h.Snapshot(0, {}, 0, {}), 1);

  auto got = ReadSnapshot(GetSnapshotFilePath(dir.Path(), "db", 1));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Metrics.size(), 4u);
  EXPECT_EQ(got->Metrics.at(3).LastPageNo, h.w->FindMetric(3)->LastPageNo());

  Harness again(dir.Path(), 1, got->Metrics);
  const std::vector<std::pair<uint32_t, MetricType>> ids = {
      {1, Cumulative}, {2, Instant}, {3, Instant}, {4, Cumulative}};
  for (const auto& [id, type] : ids) {
    SCOPED_TRACE(id);
    const Metric* a = h.w->FindMetric(id);
    const Metric* b = again.w->FindMetric(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Type(), a->Type());
    EXPECT_EQ(b->FracDigits(), a->FracDigits());
    EXPECT_EQ(b->LastPageNo(), a->LastPageNo());
    EXPECT_EQ(b->CommitedLastTimestamp(), a->CommitedLastTimestamp());
    EXPECT_EQ(b->CommitedLastValue(), a->CommitedLastValue());
    EXPECT_EQ(again.Scan(id, type), h.Scan(id, type));
  }

  // The next append of each metric logs the same bytes on both workers.
  for (const auto& [id, type] : ids) {
    const std::vector<proto::Measure> next = Series(1000000, 7, 3, 500, 1);
    h.StartAppend(id, next);
    again.StartAppend(id, next);
    auto ia = h.storageInbox.Drain();
    auto ib = again.storageInbox.Drain();
    ASSERT_EQ(ia.size(), 1u);
    ASSERT_EQ(ib.size(), 1u);
    const auto* pa = std::get_if<storage::MeasuresAppend>(&ia[0]);
    const auto* pb = std::get_if<storage::MeasuresAppend>(&ib[0]);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(Bytes(pa->Timestamps.begin(), pa->Timestamps.end()),
              Bytes(pb->Timestamps.begin(), pb->Timestamps.end()));
    EXPECT_EQ(Bytes(pa->Values.begin(), pa->Values.end()),
              Bytes(pb->Values.begin(), pb->Values.end()));
    EXPECT_EQ(pa->TimestampsRewindOffset, pb->TimestampsRewindOffset);
    EXPECT_EQ(pa->ValuesRewindOffset, pb->ValuesRewindOffset);
  }
}

TEST(SnapshotTest, IndexLevelTailsRoundTrip) {
  storage::ReplayMetric rm = storage::ReplayMetric::New(Cumulative, 1);
  rm.LastPageNo = 77;
  for (int level = 0; level < 3; ++level) {
    storage::IndexLevelTail t{storage::NewPageBuffer(storage::IndexPageSize),
                              level == 0 ? 127 : level * 5};
    for (int i = 0; i < t.RecordsCount * 8; ++i)
      (*t.Buffer)[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + level);
    rm.IndexLevelTails.push_back(std::move(t));
  }
  const Shape want = ShapeOf(rm);
  TempDir dir;
  storage::ReplayMetrics metrics;
  metrics.emplace(9, std::move(rm));
  Harness h(dir.Path(), 0, std::move(metrics));
  ASSERT_EQ(h.Snapshot(0, {}, 0, {}), 1);
  auto got = ReadSnapshot(GetSnapshotFilePath(dir.Path(), "db", 1));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(ShapeOf(got->Metrics.at(9)), want);
}

// An append that waits for its commit is not in the snapshot: its record goes to the next
// log, so the snapshot holds the state before it, whether it grew the page or filled it.
TEST(SnapshotTest, AppendInFlightIsWrittenInItsCommittedForm) {
  for (size_t n : {size_t{3}, size_t{5000}}) {
    SCOPED_TRACE(n);
    TempDir dir;
    Harness h(dir.Path(), 0);
    ASSERT_EQ(h.AddCommitted(1, Instant, 1), Succeed);
    ASSERT_EQ(h.AppendCommitted(1, Series(10, 10, 700, 1, 0.1)).ResultCode, Succeed);
    ASSERT_EQ(h.Snapshot(0, {}, 0, {}), 1);

    auto ch = h.StartAppend(1, Series(10 + 10 * 700, 3, n, 5, 0.3));
    ASSERT_EQ(h.storageInbox.Drain().size(), 1u);  // in flight, never committed here
    ASSERT_EQ(h.Snapshot(0, {}, 0, {}), 2);

    auto before = ReadSnapshot(GetSnapshotFilePath(dir.Path(), "db", 1));
    auto during = ReadSnapshot(GetSnapshotFilePath(dir.Path(), "db", 2));
    ASSERT_TRUE(before.has_value() && during.has_value());
    EXPECT_EQ(ShapeOf(during->Metrics.at(1)), ShapeOf(before->Metrics.at(1)));
  }
}

// A metric whose add waits for its commit is left out: its add record goes into the next
// log, which replays it onto this snapshot.
TEST(SnapshotTest, AnAddInFlightIsLeftOut) {
  TempDir dir;
  Harness h(dir.Path(), 0);
  ASSERT_EQ(h.AddCommitted(1, Instant, 0), Succeed);
  auto ch = inbox::NewResultCh<uint8_t>();
  h.inbox.Push(AddMetricReq{2, Cumulative, 1, ch});
  h.w->doWork();
  ASSERT_EQ(h.Snapshot(0, {}, 0, {}), 1);
  h.CommitAll();
  ASSERT_EQ(ch->Receive(), Succeed);
  ASSERT_EQ(h.Snapshot(0, {}, 0, {}), 2);

  auto during = ReadSnapshot(GetSnapshotFilePath(dir.Path(), "db", 1));
  auto after = ReadSnapshot(GetSnapshotFilePath(dir.Path(), "db", 2));
  ASSERT_TRUE(during.has_value() && after.has_value());
  EXPECT_EQ(during->Metrics.size(), 1u);
  EXPECT_TRUE(during->Metrics.contains(1));
  EXPECT_EQ(after->Metrics.size(), 2u);
}

TEST(SnapshotTest, RecordOrderDoesNotMatterAndALaterDuplicateWins) {
  auto record = [](uint32_t id, uint8_t digits) {
    Bytes r(4);
    bin::little::PutUint32(r, id);
    Bytes rest = {1, digits, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    r.insert(r.end(), rest.begin(), rest.end());
    return r;
  };
  auto file = [&](std::vector<Bytes> records) {
    Bytes b = {static_cast<uint8_t>(0x80 | records.size())};
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    Bytes tail = {0x80, 0x80, 0x80, 0x80};
    b.insert(b.end(), tail.begin(), tail.end());
    return WithCRC(b);
  };
  TempDir dir;
  const std::string a = dir.Path() + "/a", b = dir.Path() + "/b";
  WriteBytes(a, file({record(1, 1), record(2, 2), record(1, 3)}));
  WriteBytes(b, file({record(2, 2), record(1, 3)}));
  auto ra = ReadSnapshot(a);
  auto rb = ReadSnapshot(b);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  ASSERT_EQ(ra->Metrics.size(), 2u);
  for (uint32_t id : {1u, 2u}) EXPECT_EQ(ShapeOf(ra->Metrics.at(id)), ShapeOf(rb->Metrics.at(id)));
  EXPECT_EQ(ra->Metrics.at(1).FracDigits, 3);
}

TEST(SnapshotTest, DamagedFilesAreErrors) {
  TempDir dir;
  Harness h(dir.Path(), 0);
  ASSERT_EQ(h.AddCommitted(5, Cumulative, 2), Succeed);
  ASSERT_EQ(h.AppendCommitted(5, Series(100, 5, 50, 1, 1)).ResultCode, Succeed);
  ASSERT_EQ(h.Snapshot(1, {3, 4}, 0, {8}), 1);
  const Bytes good = ReadBytes(GetSnapshotFilePath(dir.Path(), "db", 1));
  const std::string path = dir.Path() + "/bad";

  // A metric record with a valid checksum but a field out of its bounds.
  auto withRecord = [](Bytes fields) {
    Bytes b = {0x81, 1, 0, 0, 0};
    b.insert(b.end(), fields.begin(), fields.end());
    Bytes tail = {0x80, 0x80, 0x80, 0x80};
    b.insert(b.end(), tail.begin(), tail.end());
    return WithCRC(b);
  };
  Bytes flipped = good;
  flipped[flipped.size() - 1] ^= 0x40;
  const uint32_t calculated = util::CalculateCRC32(std::span(good).first(good.size() - 4));
  const uint32_t expected = bin::little::LoadUint32(flipped.data() + flipped.size() - 4);
  Bytes trailing(good.begin(), good.end() - 4);
  trailing.push_back(0);
  trailing = WithCRC(trailing);

  const std::string corrupted = "snapshot " + path + " is corrupted";
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"three bytes", {0x80, 0x80, 0x80}, corrupted},
      {"checksum", flipped,
       path + " is corrupted. Calculated CRC " + std::to_string(calculated) +
           " not equal expected CRC " + std::to_string(expected)},
      {"streams larger than a page", withRecord({1, 0, 0, 0, 0, 0, 0xF4, 0x1F, 0x01, 0x00}),
       corrupted},
      {"unknown metric type", withRecord({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), corrupted},
      {"too many digits", withRecord({1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), corrupted},
      {"index tail over a page", withRecord({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x7F, 0x81}),
       corrupted},
      {"bytes after the free lists", trailing, corrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.file);
    auto got = ReadSnapshot(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().IsDamaged());
  }

  // Cut anywhere, the file never reads as a snapshot.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteBytes(path, Bytes(good.begin(), good.begin() + cut));
    auto got = ReadSnapshot(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().IsDamaged()) << got.error().Text();
  }
  // A file that cannot be opened is a failure, not damage.
  auto missing = ReadSnapshot(dir.Path() + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().IsDamaged());
}

TEST(SnapshotDeathTest, AFileThatCannotBeCreatedStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the stop message goes to standard output
        Harness h("/nonexistent/dir", 0);
        h.Snapshot(0, {}, 0, {});
      },
      testing::ExitedWithCode(24), "open /nonexistent/dir/db.snapshot_1.tmp");
}

}  // namespace
}  // namespace zolt::snapshot
