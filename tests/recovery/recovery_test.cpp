// Start-up recovery against directories made by the real storage writer and worker: a
// restart holds exactly what was acknowledged, through snapshots and logs, deletions and
// page reuse; a torn last packet is cut off wherever the log ends inside it, damage inside
// the log is refused; the free lists never hold a page in use; a merge cut short by a stop
// after a snapshot is finished.

#include "recovery/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "bin/little/little.h"
#include "check/check.h"
#include "engine.h"
#include "recovery/recovery_files.h"
#include "snapshot/snapshot.h"
#include "support/readings.h"
#include "zolt/filenames.h"

namespace zolt::recovery {
namespace {

namespace fs = std::filesystem;
using rtest::Bytes;
using rtest::Engine;
using rtest::TempDir;

// Readings with irregular steps, so that pages fill after a few thousand measures.
class Feed {
 public:
  explicit Feed(uint32_t seed) : rng(seed) {}
  std::vector<proto::Measure> Next(uint32_t id, size_t n, bool cumulative) {
    auto& [t, v] = clock[id];
    return testsupport::Readings(rng, t, v, n, cumulative);
  }
  void Forget(uint32_t id) { clock.erase(id); }

 private:
  std::mt19937 rng;
  std::map<uint32_t, std::pair<uint32_t, double>> clock;
};

std::map<uint32_t, rtest::Shape> WorkerShapes(const Engine& e, const std::set<uint32_t>& ids) {
  std::map<uint32_t, rtest::Shape> out;
  for (uint32_t id : ids) {
    if (const worker::Metric* m = e.Worker().FindMetric(id)) out.emplace(id, rtest::ShapeOf(*m));
  }
  return out;
}

// The check of the directory as it is; the check never changes it, so it runs before recovery.
check::Report Checked(const std::string& dir) {
  auto r = check::Check(dir, "db");
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : check::Report{};
}

// The recovered pages are whole and each used once, and no free number is in use. Drains
// the free lists (which changes their files: use a copy). Returns the free data pages.
std::vector<uint32_t> ExpectSoundPages(const std::string& dir, RecoveryReport& r,
                                       rtest::PageWalk* walked = nullptr) {
  rtest::PageWalk walk = rtest::WalkPages(dir, "db", r.ReplayMetrics);
  for (const std::string& p : walk.problems) ADD_FAILURE() << p;
  const std::vector<uint32_t> freeData = rtest::DrainFreeList(*r.DataFreeList);
  for (uint32_t n : freeData)
    EXPECT_FALSE(walk.dataOwner.contains(n)) << "data page " << n << " in use and free";
  for (uint32_t n : rtest::DrainFreeList(*r.IndexFreeList))
    EXPECT_FALSE(walk.indexOwner.contains(n)) << "index page " << n << " in use and free";
  if (walked) *walked = std::move(walk);
  return freeData;
}

TEST(RecoveryTest, AnEmptyDirectoryIsANewDatabase) {
  TempDir dir;
  auto r = Recovery(dir.Path(), "db");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SnapshotNumber, 0);
  EXPECT_EQ(r->WAL, "");
  EXPECT_TRUE(r->ReplayMetrics.empty());
  EXPECT_EQ(r->IndexFreeList->Pages(), 0);
  EXPECT_TRUE(r->DataFreeList->Cached().empty());
  EXPECT_EQ(ToString(*r),
            "recovery.RecoveryReport{SnapshotNumber:0, WAL:\"\", ReplayMetrics:map[...] (0 "
            "metrics), IndexFreeList:{Pages:0, Cached:0}, DataFreeList:{Pages:0, Cached:0}}");
}

// Pages without a snapshot or log beside them are a lost state, not a new database; a file
// shorter than one page (a start that wrote nothing whole) still is one.
TEST(RecoveryTest, PagesWithoutSnapshotOrLogAreRefused) {
  struct Case {
    const char* name;
    std::string (*path)(std::string_view, std::string_view);
    size_t bytes;
    bool refused;
  };
  for (const Case& c : {Case{"data page", GetDataFilePath, storage::DataPageSize, true},
                        Case{"index page", GetIndexFilePath, storage::IndexPageSize, true},
                        Case{"part of a data page", GetDataFilePath, 100, false},
                        Case{"empty index file", GetIndexFilePath, 0, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rtest::WriteBytes(c.path(dir.Path(), "db"), Bytes(c.bytes, 0x5A));
    auto r = Recovery(dir.Path(), "db");
    ASSERT_EQ(r.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_NE(r.error().Text().find(dir.Path() + ": data pages but no snapshot or log"),
                std::string::npos)
          << r.error().Text();
    }
  }
}

// Rounds of work, each ended by a stop; after each the recovered metrics equal what the
// worker held, snapshot numbers continue, and pages and free lists are sound. Deleted
// metrics free their pages, which later rounds take again.
TEST(RecoveryTest, EveryRestartHoldsWhatTheWorkerHeld) {
  struct Case {
    const char* name;
    int64_t rotateAfterBytes;
  };
  for (const Case& c : {Case{"one log", int64_t{1} << 30}, Case{"rotating", 150000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Feed feed(11);
    std::set<uint32_t> ids;
    int64_t snapshots = 0;
    std::set<uint32_t> freed;
    bool reused = false;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      std::string err;
      auto e = Engine::Open(dir.Path(), c.rotateAfterBytes, &err);
      ASSERT_TRUE(e) << err;
      ASSERT_EQ(e->SnapshotNumber(), snapshots);
      for (uint32_t id = 1; id <= 6; ++id) {
        if (ids.insert(id).second) {
          ASSERT_EQ(e->Add(id, id % 2 ? Cumulative : Instant, 2), 6);
        }
      }
      for (int step = 0; step < 8; ++step) {
        std::vector<inbox::ResultCh<worker::MeasuresAppendResult>> pending;
        for (uint32_t id : ids) {
          const size_t n = id == 3 ? 6000 : 1 + (id * 37 + step * 101) % 900;
          pending.push_back(e->StartAppend(id, feed.Next(id, n, id % 2 == 1)));
        }
        for (auto& p : pending) ASSERT_EQ(p->Receive().ResultCode, 6);
      }
      if (round == 1) {
        ASSERT_EQ(e->DeleteMetric(3), 6);  // frees its pages
        ids.erase(3);
        feed.Forget(3);
        ASSERT_EQ(e->DeleteMeasures(4), 12);
        feed.Forget(4);
      }
      e->Stop();
      const std::map<uint32_t, rtest::Shape> want = WorkerShapes(*e, ids);
      snapshots = e->SnapshotNumber();
      e.reset();

      TempDir copy;
      rtest::CopyDir(dir.Path(), copy.Path());
      const check::Report checked = Checked(copy.Path());
      EXPECT_TRUE(checked.Sound()) << rtest::JoinLines(checked.Lines());
      auto r = Recovery(copy.Path(), "db");
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->SnapshotNumber, snapshots);
      EXPECT_EQ(rtest::Shapes(r->ReplayMetrics), want);
      rtest::PageWalk walk;
      const std::vector<uint32_t> freeNow = ExpectSoundPages(copy.Path(), *r, &walk);
      for (const auto& [page, owner] : walk.dataOwner) reused |= freed.contains(page);
      freed.insert(freeNow.begin(), freeNow.end());
    }
    // The deleted metric's pages came back as free and were taken again.
    EXPECT_FALSE(freed.empty());
    EXPECT_TRUE(reused);
    if (c.rotateAfterBytes < (1 << 20)) {
      EXPECT_GT(snapshots, 2);
    }
  }
}

// A log made by the engine, ending with the packet of one last request.
struct LastPacket {
  TempDir dir;
  std::string wal;
  int64_t start = 0;  // where the last packet with records starts
  int64_t end = 0;    // and ends
};

// Returns where each packet of the log starts, and the end.
std::vector<int64_t> PacketStarts(const Bytes& log) {
  std::vector<int64_t> out;
  size_t at = 0;
  while (at < log.size()) {
    out.push_back(static_cast<int64_t>(at));
    auto v = bin::little::GetVarUint64(std::span(log).subspan(at));
    EXPECT_TRUE(v.has_value());
    at += static_cast<size_t>(v->n) + static_cast<size_t>(v->value) + 4;
  }
  out.push_back(static_cast<int64_t>(at));
  return out;
}

void MakeLog(LastPacket& lp, size_t lastMeasures) {
  Feed feed(5);
  {
    auto e = Engine::Open(lp.dir.Path(), int64_t{1} << 30);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->Add(1, Instant, 1), 6);
    ASSERT_EQ(e->Add(2, Cumulative, 3), 6);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(e->Append(1, feed.Next(1, 1500, false)).ResultCode, 6);
      ASSERT_EQ(e->Append(2, feed.Next(2, 40, true)).ResultCode, 6);
    }
    ASSERT_EQ(e->Append(1, feed.Next(1, lastMeasures, false)).ResultCode, 6);
  }
  lp.wal = GetWALFilePath(lp.dir.Path(), "db", 0);
  Bytes log = rtest::ReadBytes(lp.wal);
  const std::vector<int64_t> starts = PacketStarts(log);
  // The stop wrote one empty packet last: drop it, as a stop right after the last sync.
  ASSERT_GE(starts.size(), 3u);
  lp.start = starts[starts.size() - 3];
  lp.end = starts[starts.size() - 2];
  ASSERT_EQ(starts.back() - lp.end, 5);
  log.resize(static_cast<size_t>(lp.end));
  rtest::WriteBytes(lp.wal, log);
}

// Recovers a copy of the directory whose log is `log`.
struct Recovered {
  TempDir dir;
  bin::Result<RecoveryReport> report;
  Bytes logAfter;
  check::Report checked;  // the check of the directory before recovery
  Recovered(const LastPacket& lp, const Bytes& log) : report(bin::Fail("not run")) {
    rtest::CopyDir(lp.dir.Path(), dir.Path());
    rtest::WriteBytes(GetWALFilePath(dir.Path(), "db", 0), log);
    checked = Checked(dir.Path());
    report = Recovery(dir.Path(), "db");
    logAfter = rtest::ReadBytes(GetWALFilePath(dir.Path(), "db", 0));
  }
};

// A stop inside the write of the last packet leaves a prefix of it; that packet was never
// acknowledged. Recovery cuts it off, whatever part of it is there, and the state is the
// one before it; the writer then appends where the last whole packet ends.
TEST(RecoveryTest, ATornLastPacketIsCutOffWhereverTheLogEnds) {
  for (size_t lastMeasures : {size_t{3}, size_t{2500}}) {  // a plain append, then a grow
    SCOPED_TRACE(lastMeasures);
    LastPacket lp;
    MakeLog(lp, lastMeasures);
    const Bytes full = rtest::ReadBytes(lp.wal);
    const Bytes before(full.begin(), full.begin() + lp.start);
    Recovered whole(lp, full), previous(lp, before);
    ASSERT_TRUE(whole.report.has_value()) << whole.report.error().Text();
    ASSERT_TRUE(previous.report.has_value()) << previous.report.error().Text();
    const auto wantBefore = rtest::Shapes(previous.report->ReplayMetrics);
    ASSERT_NE(rtest::Shapes(whole.report->ReplayMetrics), wantBefore);

    const int64_t step = lp.end - lp.start > 300 ? 37 : 1;
    for (int64_t cut = lp.start + 1; cut < lp.end; cut += step) {
      SCOPED_TRACE(cut);
      Recovered r(lp, Bytes(full.begin(), full.begin() + cut));
      ASSERT_TRUE(r.report.has_value()) << r.report.error().Text();
      EXPECT_EQ(rtest::Shapes(r.report->ReplayMetrics), wantBefore);
      EXPECT_EQ(r.logAfter, before);
      EXPECT_TRUE(r.checked.Sound()) << rtest::JoinLines(r.checked.Lines());
    }

    // The last packet whole but for a byte of its body or checksum: never synced whole.
    for (int64_t at : {lp.start + 3, lp.end - 1}) {
      Bytes flipped = full;
      flipped[static_cast<size_t>(at)] ^= 0x20;
      Recovered r(lp, flipped);
      ASSERT_TRUE(r.report.has_value()) << r.report.error().Text();
      EXPECT_EQ(rtest::Shapes(r.report->ReplayMetrics), wantBefore);
      EXPECT_EQ(r.logAfter, before);
      EXPECT_TRUE(r.checked.Sound()) << rtest::JoinLines(r.checked.Lines());
      EXPECT_NE(rtest::JoinLines(r.checked.Lines()).find("note: log 0 ends in a torn packet"),
                std::string::npos)
          << rtest::JoinLines(r.checked.Lines());
    }

    // After the cut the database goes on: a later append lands after the last whole packet.
    Recovered cut(lp, Bytes(full.begin(), full.begin() + (lp.start + lp.end) / 2));
    ASSERT_TRUE(cut.report.has_value());
    cut.report = bin::Fail("closed");  // the free lists are opened again below
    {
      auto e = Engine::Open(cut.dir.Path(), int64_t{1} << 30);
      ASSERT_TRUE(e);
      ASSERT_EQ(e->Append(2, {{4000000000u, 1e6}}).ResultCode, 6);
    }
    auto again = Recovery(cut.dir.Path(), "db");
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->ReplayMetrics.at(1).TimestampsSize,
              previous.report->ReplayMetrics.at(1).TimestampsSize);
    EXPECT_NE(rtest::ShapeOf(again->ReplayMetrics.at(2)),
              rtest::ShapeOf(previous.report->ReplayMetrics.at(2)));
  }
}

// Damage with a valid packet after it is damage to what was acknowledged: refused.
TEST(RecoveryTest, DamageInsideTheLogIsRefused) {
  LastPacket lp;
  MakeLog(lp, 3);
  const Bytes full = rtest::ReadBytes(lp.wal);
  const std::vector<int64_t> starts = PacketStarts(full);
  struct Case {
    const char* name;
    int64_t at;
    uint8_t mask;
  };
  const int64_t third = starts[3];
  for (const Case& c : {Case{"body", third + 4, 0x01}, Case{"size field", third, 0x7F},
                        Case{"checksum", starts[4] - 2, 0xFF}}) {
    SCOPED_TRACE(c.name);
    Bytes bad = full;
    bad[static_cast<size_t>(c.at)] ^= c.mask;
    Recovered r(lp, bad);
    ASSERT_FALSE(r.report.has_value());
    EXPECT_NE(
        r.report.error().Text().find("db.wal_0: damaged packet at offset " + std::to_string(third)),
        std::string::npos)
        << r.report.error().Text();
    EXPECT_NE(r.report.error().Text().find("is followed by a valid packet"), std::string::npos);
    EXPECT_EQ(r.logAfter, bad);  // nothing is cut
    EXPECT_FALSE(r.checked.Sound());
    EXPECT_NE(rtest::JoinLines(r.checked.Lines())
                  .find("fault: log 0: damaged packet at offset " + std::to_string(third)),
              std::string::npos)
        << rtest::JoinLines(r.checked.Lines());
  }
}

TEST(RecoveryTest, ADamagedSnapshotIsRefused) {
  TempDir dir;
  {
    auto e = Engine::Open(dir.Path(), 2000);
    ASSERT_TRUE(e);
    Feed feed(2);
    ASSERT_EQ(e->Add(1, Instant, 0), 6);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(e->Append(1, feed.Next(1, 800, false)).ResultCode, 6);
    e->Stop();
    ASSERT_GT(e->SnapshotNumber(), 0);
  }
  auto files = resolveRecoveryFiles(dir.Path(), "db");
  ASSERT_TRUE(files.has_value());
  const std::string path = dir.Path() + "/" + files->Snapshot;
  Bytes snap = rtest::ReadBytes(path);
  snap[snap.size() / 2] ^= 1;
  rtest::WriteBytes(path, snap);
  const check::Report checked = Checked(dir.Path());
  EXPECT_FALSE(checked.Sound());
  EXPECT_NE(rtest::JoinLines(checked.Lines())
                .find("fault: snapshot " + std::to_string(files->SnapshotNumber)),
            std::string::npos)
      << rtest::JoinLines(checked.Lines());
  auto r = Recovery(dir.Path(), "db");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find(path + " is corrupted. Calculated CRC"), std::string::npos)
      << r.error().Text();
}

// The writer stopped after snapshot S, before it merged the free lists and opened log S:
// the snapshot counts the delta pages as frozen, the base file still holds older numbers,
// some of them taken since. Recovery finishes the merge and creates log S, which the
// writer then continues.
TEST(RecoveryTest, AMergeCutShortAfterASnapshotIsFinished) {
  TempDir dir;
  const freelist::Options data{freelist::FreeListPageSize,
                               GetDataFreeListFilePath(dir.Path(), "db"),
                               GetDataFreeListDeltaFilePath(dir.Path(), "db"), 0};
  std::vector<uint32_t> numbers(2000);
  for (uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = 1000 + i;
  {
    auto first = freelist::New(data);  // a start that spilled three base pages
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE((*first)->AddPageNumbers(numbers));
    ASSERT_TRUE((*first)->Merge());
  }
  std::set<uint32_t> want;
  {
    freelist::Options o = data;
    o.FrozenPageCount = 3;
    auto run = freelist::New(o);  // the next start loaded them all and spilled to delta
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE((*run)->RemovePageNumbers(std::vector<uint32_t>{1000}));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*run)->GetPageNumber().has_value());
    ASSERT_GT((*run)->DeltaPagesCount(), 0);
    // Snapshot 1 as the rotation writes it; then the stop, before Merge.
    snapshot::WriteSnapshotIn in;
    in.SnapshotNumber = 1;
    in.FrozenDataPagesCount = (*run)->Pages();
    in.DataPageNumbers = (*run)->Cached();
    ASSERT_TRUE(snapshot::writeSnapshot(GetSnapshotFilePath(dir.Path(), "db", 1), in));
    // What the free list holds at that moment, memory and delta pages.
    std::vector<uint32_t> rest = rtest::DrainFreeList(**run);
    want.insert(rest.begin(), rest.end());
  }
  // Draining emptied the delta file: make the stopped state again, the same way.
  {
    freelist::Options o = data;
    o.FrozenPageCount = 3;
    auto run = freelist::New(o);
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE((*run)->RemovePageNumbers(std::vector<uint32_t>{1000}));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*run)->GetPageNumber().has_value());
  }
  rtest::WriteBytes(GetWALFilePath(dir.Path(), "db", 0), {});

  auto r = Recovery(dir.Path(), "db");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SnapshotNumber, 1);
  EXPECT_EQ(r->WAL, "db.wal_1");
  EXPECT_TRUE(fs::exists(GetWALFilePath(dir.Path(), "db", 1)));
  const std::vector<uint32_t> got = rtest::DrainFreeList(*r->DataFreeList);
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace
}  // namespace zolt::recovery
