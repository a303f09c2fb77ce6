// The check of a database directory against directories made by the real storage writer and
// worker: sound ones check clean and stay byte for byte as they were; every kind of damage to
// a snapshot, a log, a page or a free list is found; what start-up repairs (a torn last
// packet, pages the last packet wrote that never reached the file) is a note only.

#include "check/check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "bin/little/little.h"
#include "engine.h"
#include "file/lock.h"
#include "freelist/freelist.h"
#include "recovery/recovery_files.h"
#include "snapshot/snapshot.h"
#include "storage/items.h"
#include "support/process.h"
#include "support/readings.h"
#include "zolt/filenames.h"

namespace zolt::check {
namespace {

namespace fs = std::filesystem;
using rtest::Bytes;
using rtest::Engine;
using rtest::TempDir;

// Every file of the directory by name.
std::map<std::string, Bytes> Files(const std::string& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = rtest::ReadBytes(e.path().string());
  return out;
}

bool Finds(const Report& r, const std::string& part, bool fault) {
  return std::any_of(r.Findings.begin(), r.Findings.end(), [&](const Finding& f) {
    return f.Fault == fault && f.Text.find(part) != std::string::npos;
  });
}

// A database of three metrics: metric 1 with enough pages to seal index pages, metric 2 with
// a few, metric 3 deleted (its pages freed and taken again by the others). With a small
// rotation size it spans several generations.
void Fill(const std::string& dir, int64_t rotateAfterBytes) {
  std::mt19937 rng(7);
  std::map<uint32_t, std::pair<uint32_t, double>> clock;
  auto e = Engine::Open(dir, rotateAfterBytes);
  ASSERT_TRUE(e);
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(e->Add(id, id == 2 ? Instant : Cumulative, 2), 6);
  const auto feed = [&](uint32_t id, size_t n) {
    auto& [t, v] = clock[id];
    ASSERT_EQ(e->Append(id, testsupport::Readings(rng, t, v, n, id != 2)).ResultCode, 6);
  };
  for (int i = 0; i < 8; ++i) feed(3, 3000);
  ASSERT_EQ(e->DeleteMetric(3), 6);
  for (int i = 0; i < 140; ++i) {
    feed(1, 3000);
    if (i % 20 == 0) feed(2, 2000);
  }
  feed(1, 4000);  // the last packet seals pages
  e->Stop();
}

// The fixtures are built once; each test works on a copy.
const std::string& Fixture(bool rotating) {
  static TempDir single, rotated;
  static bool made[2] = {false, false};
  TempDir& d = rotating ? rotated : single;
  if (!made[rotating]) {
    Fill(d.Path(), rotating ? 400000 : int64_t{1} << 30);
    made[rotating] = true;
  }
  return d.Path();
}

struct Copy {
  TempDir dir;
  explicit Copy(bool rotating) { rtest::CopyDir(Fixture(rotating), dir.Path()); }
  std::string Path(const std::string& name) const { return dir.Path() + "/" + name; }
  Report Check() const {
    auto r = check::Check(dir.Path(), "db");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : Report{};
  }
};

TEST(Check, SoundDatabasesCheckCleanAndStayAsTheyWere) {
  for (bool rotating : {false, true}) {
    SCOPED_TRACE(rotating ? "rotating" : "one log");
    Copy c(rotating);
    const auto before = Files(c.dir.Path());
    const Report r = c.Check();
    EXPECT_TRUE(r.Sound()) << rtest::JoinLines(r.Lines());
    EXPECT_EQ(Files(c.dir.Path()), before);  // nothing changed, nothing created
    EXPECT_EQ(r.Count.Metrics, 2);
    EXPECT_GT(r.Count.DataPagesInUse, 127);
    EXPECT_GE(r.Count.IndexPagesInUse, 1);
    EXPECT_GT(r.Count.Packets, 150);
    if (rotating) {
      EXPECT_GT(r.Count.Generations, 2);
    } else {
      EXPECT_EQ(r.Count.Generations, 1);
    }
    const std::string summary = r.Lines().back();
    EXPECT_NE(summary.find("database db: sound: "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" generations, "), std::string::npos) << summary;
  }
}

// A byte flipped in each kind of file is found, named and makes the database unsound.
TEST(Check, DamageToEveryKindOfFileIsAFault) {
  struct Case {
    const char* name;
    bool rotating;
    std::function<std::string(const Copy&)> damage;  // returns the expected finding's part
  };
  const auto flip = [](const std::string& path, int64_t at) {
    Bytes b = rtest::ReadBytes(path);
    if (at < 0) at += static_cast<int64_t>(b.size());
    b.at(static_cast<size_t>(at)) ^= 0x10;
    rtest::WriteBytes(path, b);
  };
  const std::vector<Case> cases = {
      {"newest snapshot", true,
       [&](const Copy& c) {
         auto f = recovery::resolveRecoveryFiles(c.dir.Path(), "db");
         flip(c.Path(f->Snapshot), 40);
         // The report also names the way back.
         return fmt::format("generation {} reads whole", f->SnapshotNumber - 1);
       }},
      {"older snapshot", true,
       [&](const Copy& c) {
         flip(c.Path("db.snapshot_1"), 20);
         return std::string("snapshot 1: ");
       }},
      {"packet inside the log", false,
       [&](const Copy& c) {
         flip(c.Path("db.wal_0"), 30);
         return std::string("is followed by a valid packet");
       }},
      {"data page in use", false,
       [&](const Copy& c) {
         flip(c.Path("db.data"), 99 * storage::DataPageSize + 100);
         return std::string("page 100: checksum");
       }},
      {"index page in use", false,
       [&](const Copy& c) {
         flip(c.Path("db.index"), 8);
         return std::string("db.index: page 1: checksum");
       }},
      {"lost log and snapshots", true,
       [&](const Copy& c) {
         for (const auto& e : fs::directory_iterator(c.dir.Path())) {
           const std::string n = e.path().filename().string();
           if (n.find(".wal_") != std::string::npos || n.find(".snapshot_") != std::string::npos)
             fs::remove(e.path());
         }
         return std::string("data pages but no snapshot or log");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Copy c(k.rotating);
    const std::string want = k.damage(c);
    const Report r = c.Check();
    EXPECT_FALSE(r.Sound()) << rtest::JoinLines(r.Lines());
    EXPECT_TRUE(Finds(r, want, true)) << "want a fault with \"" << want << "\" in\n"
                                      << rtest::JoinLines(r.Lines());
  }
}

// What start-up repairs is a note: a torn last packet (never acknowledged) and a page of the
// last packet that never reached the file.
TEST(Check, WhatStartUpRepairsIsANote) {
  {
    SCOPED_TRACE("torn last packet");
    Copy c(false);
    const std::string wal = c.Path("db.wal_0");
    Bytes log = rtest::ReadBytes(wal);
    log.resize(log.size() - 3);  // into the stop's empty packet and the last batch's
    log.resize(log.size() - 10);
    rtest::WriteBytes(wal, log);
    const Report r = c.Check();
    EXPECT_TRUE(r.Sound()) << rtest::JoinLines(r.Lines());
    EXPECT_TRUE(Finds(r, "log 0 ends in a torn packet", false)) << rtest::JoinLines(r.Lines());
  }
  {
    SCOPED_TRACE("last packet's page missing");
    Copy c(false);
    // The last grow sealed the newest data page, the highest number in use.
    const std::string data = c.Path("db.data");
    Bytes b = rtest::ReadBytes(data);
    const size_t pages = b.size() / storage::DataPageSize;
    b.resize((pages - 1) * storage::DataPageSize);
    rtest::WriteBytes(data, b);
    const Report r = c.Check();
    EXPECT_TRUE(r.Sound()) << rtest::JoinLines(r.Lines());
    EXPECT_TRUE(Finds(r, "data page " + std::to_string(pages) + " differs", false))
        << rtest::JoinLines(r.Lines());
  }
}

// The free lists as start-up builds them: the snapshot's frozen base pages and its numbers.
// A directory of 40 empty data pages, no metric, and a free list made to order.
TEST(Check, TheFreeListsAreSetAgainstThePages) {
  struct Case {
    const char* name;
    std::vector<uint32_t> spilled;  // into frozen base pages (a page holds 511)
    std::vector<uint32_t> snapshot;
    int flipBaseByte;  // < 0: none
    std::string want;  // a fault's part; empty: sound
    int64_t free, lost;
  };
  std::vector<uint32_t> many;
  for (uint32_t n = 1; n <= 700; ++n) many.push_back(n % 40 + 1);  // repeats across 40 pages
  std::vector<uint32_t> spread;
  for (uint32_t n = 1; n <= 30; ++n) spread.push_back(n);
  for (const Case& k : std::vector<Case>{
           {"free and lost", {}, {3, 4, 5}, -1, "", 3, 37},
           {"past the end", {}, {3, 41}, -1, "data free list: 1 numbers lie past the end", 0, 0},
           {"number 0", {}, {0, 2}, -1, "data free list: 1 numbers are 0", 0, 0},
           {"frozen pages", many, {}, -1, "numbers are listed twice", 0, 0},
           {"damaged frozen page",
            many,
            {},
            100,
            "data free list: frozen page 0 is damaged",
            0,
            0}}) {
    SCOPED_TRACE(k.name);
    TempDir d;
    rtest::WriteBytes(GetDataFilePath(d.Path(), "db"), Bytes(40 * storage::DataPageSize, 0));
    rtest::WriteBytes(GetWALFilePath(d.Path(), "db", 1), {});
    int64_t frozen = 0;
    std::vector<uint32_t> cached = k.snapshot;
    if (!k.spilled.empty()) {
      auto fl = freelist::New(freelist::Options{freelist::FreeListPageSize,
                                                GetDataFreeListFilePath(d.Path(), "db"),
                                                GetDataFreeListDeltaFilePath(d.Path(), "db"), 0});
      ASSERT_TRUE(fl.has_value());
      ASSERT_TRUE((*fl)->AddPageNumbers(k.spilled));
      ASSERT_TRUE((*fl)->Merge());
      frozen = (*fl)->Pages();
      ASSERT_GT(frozen, 0);
      cached.insert(cached.end(), (*fl)->Cached().begin(), (*fl)->Cached().end());
    }
    if (k.flipBaseByte >= 0) {
      Bytes b = rtest::ReadBytes(GetDataFreeListFilePath(d.Path(), "db"));
      b.at(static_cast<size_t>(k.flipBaseByte)) ^= 1;
      rtest::WriteBytes(GetDataFreeListFilePath(d.Path(), "db"), b);
    }
    snapshot::WriteSnapshotIn in;
    in.SnapshotNumber = 1;
    in.FrozenDataPagesCount = frozen;
    in.DataPageNumbers = cached;
    ASSERT_TRUE(snapshot::writeSnapshot(GetSnapshotFilePath(d.Path(), "db", 1), in));

    auto r = check::Check(d.Path(), "db");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (k.want.empty()) {
      EXPECT_TRUE(r->Sound()) << rtest::JoinLines(r->Lines());
      EXPECT_EQ(r->Count.FreeDataPages, k.free);
      EXPECT_EQ(r->Count.LostDataPages, k.lost);
      EXPECT_TRUE(Finds(*r, "data pages neither in use nor free: 37", false))
          << rtest::JoinLines(r->Lines());
    } else {
      EXPECT_FALSE(r->Sound()) << rtest::JoinLines(r->Lines());
      EXPECT_TRUE(Finds(*r, k.want, true)) << rtest::JoinLines(r->Lines());
    }
  }
}

TEST(Check, ADatabaseARunningServerHoldsIsRefused) {
  Copy c(false);
  auto held = file::Lock::Acquire(GetLockFilePath(c.dir.Path(), "db"));
  ASSERT_TRUE(held.has_value());
  auto r = check::Check(c.dir.Path(), "db");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("a running server holds the lock"), std::string::npos)
      << r.error().Text();
}

TEST(Check, TheDatabaseNameComesFromTheFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;  // the name, or a part of the error
    bool ok;
  };
  for (const Case& k : std::vector<Case>{
           {"one database", {"db.data", "db.wal_0", "db.snapshot_2", "notes.txt"}, "db", true},
           {"two databases", {"a.wal_0", "b.index"}, "several databases (a, b)", false},
           {"none", {"readme", "x.snapshot_y"}, "no database files", false}}) {
    SCOPED_TRACE(k.name);
    TempDir d;
    for (const std::string& f : k.files) rtest::WriteBytes(d.File(f), {});
    auto n = FindDatabaseName(d.Path());
    ASSERT_EQ(n.has_value(), k.ok);
    if (k.ok)
      EXPECT_EQ(*n, k.want);
    else
      EXPECT_NE(n.error().Text().find(k.want), std::string::npos) << n.error().Text();
  }
}

// The program prints the report and exits 0 only for a sound database; it finds the
// database's name when the directory holds one.
TEST(Check, TheProgramPrintsTheReportAndExitsZeroOnlyWhenSound) {
  if (!testsupport::ProgramBuilt("database")) GTEST_SKIP() << "database not built";
  Copy c(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output (or of standard error when the status is 2)
  };
  TempDir two;
  rtest::WriteBytes(two.File("a.data"), {});
  rtest::WriteBytes(two.File("b.data"), {});
  const std::vector<Case> cases = {
      {"sound", {"-check", c.dir.Path()}, 0, "database db: sound: 1 generations"},
      {"named", {"-check", c.dir.Path(), "-name", "db"}, 0, "database db: sound: "},
      {"two databases", {"-check", two.Path()}, 1, ""},
      {"-name alone", {"-name", "db"}, 2, "flag -name needs -check"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const testsupport::ProgramRun run =
        testsupport::RunProgram(testsupport::ProgramPath("database"), k.args);
    EXPECT_EQ(run.status, k.status) << run.out << run.err;
    EXPECT_NE((k.status == 2 ? run.err : run.out).find(k.out), std::string::npos)
        << run.out << run.err;
  }
  // Damage: the fault's line, then the summary, and status 1.
  Bytes b = rtest::ReadBytes(c.Path("db.data"));
  b.at(99 * storage::DataPageSize + 7) ^= 4;
  rtest::WriteBytes(c.Path("db.data"), b);
  const testsupport::ProgramRun run =
      testsupport::RunProgram(testsupport::ProgramPath("database"), {"-check", c.dir.Path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("fault: metric 1: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("database db: unsound: "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace zolt::check
