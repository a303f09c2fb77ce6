// The way back from a damaged newest snapshot or log: start-up names the generation that
// still reads whole, RecoverFrom starts from it with every measure its logs hold, moves the
// files it cannot use aside (still there) and leaves a directory that checks sound and starts
// as usual; a log damaged in the middle stops the replay there.

#include "recovery/way_back.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "check/check.h"
#include "engine.h"
#include "recovery/recovery.h"
#include "support/database.h"
#include "support/process.h"
#include "support/readings.h"
#include "zolt/filenames.h"

namespace zolt::recovery {
namespace {

namespace fs = std::filesystem;
using rtest::Bytes;
using rtest::Engine;
using rtest::TempDir;

// A database over several generations (no deletions, so no page is taken again) and what
// the worker held at its stop.
struct Generations {
  TempDir dir;
  std::map<uint32_t, rtest::Shape> want;
  int64_t newest = 0;
  Generations() {
    std::mt19937 rng(3);
    std::map<uint32_t, std::pair<uint32_t, double>> clock;
    auto e = Engine::Open(dir.Path(), 120000);
    EXPECT_TRUE(e);
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(e->Add(id, Instant, 1), 6);
    for (int i = 0; i < 40; ++i) {
      for (uint32_t id = 1; id <= 3; ++id) {
        auto& [t, v] = clock[id];
        EXPECT_EQ(e->Append(id, testsupport::Readings(rng, t, v, 700 * id, false)).ResultCode, 6);
      }
    }
    e->Stop();
    for (uint32_t id = 1; id <= 3; ++id)
      want.emplace(id, rtest::ShapeOf(*e->Worker().FindMetric(id)));
    newest = e->SnapshotNumber();
  }
  std::string Path(const std::string& name) const { return dir.Path() + "/" + name; }
  void Flip(const std::string& name, size_t at) const {
    Bytes b = rtest::ReadBytes(Path(name));
    b.at(at) ^= 0x08;
    rtest::WriteBytes(Path(name), b);
  }
};

int64_t MeasureBytes(const std::map<uint32_t, rtest::Shape>& shapes) {
  int64_t n = 0;
  for (const auto& [id, s] : shapes) n += static_cast<int64_t>(s.timestamps.size()) + s.lastPageNo;
  return n;
}

TEST(WayBack, ADamagedNewestSnapshotGoesBackToTheGenerationBefore) {
  Generations g;
  const int64_t n = g.newest;
  ASSERT_GE(n, 3);
  g.Flip("db.snapshot_" + std::to_string(n), 30);

  auto refused = Recovery(g.dir.Path(), "db");
  ASSERT_FALSE(refused.has_value());
  const std::string hint = fmt::format(
      "generation {} reads whole (snapshot {}, logs {}-{}): start with -recover-from {} to go "
      "back to it",
      n - 1, n - 1, n - 1, n, n - 1);
  EXPECT_NE(refused.error().Text().find(hint), std::string::npos) << refused.error().Text();

  auto back = RecoverFrom(g.dir.Path(), "db", n - 1);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Generation, n + 1);
  const std::string said = rtest::JoinLines(back->Lines);
  EXPECT_NE(said.find(fmt::format("replayed logs {}-{} onto snapshot {}", n - 1, n, n - 1)),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(fmt::format("wrote generation {}", n + 1)), std::string::npos) << said;
  // The damaged snapshot is still there, under a name start-up ignores.
  EXPECT_TRUE(fs::exists(g.Path(fmt::format("db.snapshot_{}.moved-{}", n, n + 1)))) << said;
  EXPECT_FALSE(fs::exists(g.Path(fmt::format("db.snapshot_{}", n))));

  auto c = check::Check(g.dir.Path(), "db");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Sound()) << rtest::JoinLines(c->Lines());

  // Every measure is back, and the server goes on from the new generation.
  auto r = Recovery(g.dir.Path(), "db");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SnapshotNumber, n + 1);
  EXPECT_EQ(rtest::Shapes(r->ReplayMetrics), g.want);
  r = bin::Fail("closed");
  {
    auto e = Engine::Open(g.dir.Path(), 120000);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->Append(1, {{4000000000u, 1.5}}).ResultCode, 6);
  }
  auto again = check::Check(g.dir.Path(), "db");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Sound()) << rtest::JoinLines(again->Lines());
}

// A log damaged in the middle: the replay stops at the damage, the log and every later one
// are moved aside, and what the earlier packets hold is there.
TEST(WayBack, ALogDamagedInTheMiddleStopsTheReplayThere) {
  Generations g;
  const int64_t n = g.newest;
  ASSERT_GE(n, 3);
  const std::string damaged = "db.wal_" + std::to_string(n - 1);
  const size_t size = rtest::ReadBytes(g.Path(damaged)).size();
  g.Flip(damaged, size / 2);

  auto back = RecoverFrom(g.dir.Path(), "db", n - 2);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  const std::string said = rtest::JoinLines(back->Lines);
  EXPECT_NE(said.find(fmt::format("log {} is damaged at offset", n - 1)), std::string::npos)
      << said;
  EXPECT_NE(said.find(fmt::format("the rest of it and log {} and what follows are lost", n)),
            std::string::npos)
      << said;
  for (const std::string& moved : {fmt::format("db.wal_{}.moved-{}", n - 1, n + 1),
                                   fmt::format("db.wal_{}.moved-{}", n, n + 1),
                                   fmt::format("db.snapshot_{}.moved-{}", n - 1, n + 1),
                                   fmt::format("db.snapshot_{}.moved-{}", n, n + 1)})
    EXPECT_TRUE(fs::exists(g.Path(moved))) << moved << "\n" << said;

  auto c = check::Check(g.dir.Path(), "db");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Sound()) << rtest::JoinLines(c->Lines());
  auto r = Recovery(g.dir.Path(), "db");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto got = rtest::Shapes(r->ReplayMetrics);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_LT(MeasureBytes(got), MeasureBytes(g.want));
}

// The states a stop inside RecoverFrom can leave, made from the damaged directory and from a
// finished run: the same call works again on each, and once snapshot M is whole a plain start
// works; every measure is back either way.
TEST(WayBack, AStopAtAnyStepLeavesAWayOn) {
  Generations g;
  const int64_t n = g.newest;
  g.Flip("db.snapshot_" + std::to_string(n), 30);
  const int64_t m = n + 1;
  struct Case {
    const char* name;
    bool runFirst;                                 // a whole run before the stop is made
    std::function<void(const std::string&)> stop;  // turns the directory into the stopped one
    bool again;                                    // -recover-from again, or a plain start
  };
  const auto rm = [](const std::string& p) { fs::remove(p); };
  const std::vector<Case> cases = {
      {"after moving the snapshot aside", false,
       [&](const std::string& d) {
         fs::rename(fmt::format("{}/db.snapshot_{}", d, n),
                    fmt::format("{}/db.snapshot_{}.moved-{}", d, n, m));
       },
       true},
      {"before the new snapshot's rename", true,
       [&](const std::string& d) {
         fs::rename(fmt::format("{}/db.snapshot_{}", d, m),
                    fmt::format("{}/db.snapshot_{}.tmp", d, m));
         rm(fmt::format("{}/db.wal_{}", d, m));
       },
       true},
      {"before the new log", true,
       [&](const std::string& d) { rm(fmt::format("{}/db.wal_{}", d, m)); }, false},
      {"after the whole run", true, [](const std::string&) {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    rtest::CopyDir(g.dir.Path(), d.Path());
    if (k.runFirst) {
      ASSERT_TRUE(RecoverFrom(d.Path(), "db", n - 1).has_value());
    }
    k.stop(d.Path());
    if (k.again) {
      auto back = RecoverFrom(d.Path(), "db", n - 1);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
    }
    auto r = Recovery(d.Path(), "db");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(rtest::Shapes(r->ReplayMetrics), g.want);
    r = bin::Fail("closed");
    auto c = check::Check(d.Path(), "db");
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->Sound()) << rtest::JoinLines(c->Lines());
  }
}

// The program: a start on the damaged directory stops with the hint, -recover-from starts the
// server on the generation before, and the directory checks sound after its stop.
TEST(WayBack, TheProgramGoesBackWithRecoverFrom) {
  if (!testsupport::Database::Built()) GTEST_SKIP() << "database not built";
  Generations g;
  const int64_t n = g.newest;
  g.Flip("db.snapshot_" + std::to_string(n), 30);
  TempDir conf;
  testsupport::DatabaseConfig cfg;
  cfg.dir = conf.Path();
  cfg.dataDir = g.dir.Path();
  cfg.databaseName = "db";
  testsupport::Database server(cfg);
  server.Spawn();
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(
      server.Output().find(fmt::format("start with -recover-from {} to go back to it", n - 1)),
      std::string::npos)
      << server.Output();

  server.Config().extraArgs = {"-recover-from", std::to_string(n - 1)};
  ASSERT_TRUE(server.Start()) << server.Output();
  EXPECT_NE(server.Output().find(fmt::format("recover-from {}: wrote generation {}", n - 1, n + 1)),
            std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Stop(), 0);

  const testsupport::ProgramRun run =
      testsupport::RunProgram(testsupport::ProgramPath("database"), {"-check", g.dir.Path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto r = Recovery(g.dir.Path(), "db");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(rtest::Shapes(r->ReplayMetrics), g.want);
}

TEST(WayBack, AGenerationThatIsNotThereIsRefused) {
  Generations g;
  for (int64_t from : {g.newest + 5, int64_t{-1}}) {
    auto back = RecoverFrom(g.dir.Path(), "db", from);
    ASSERT_FALSE(back.has_value());
    EXPECT_NE(back.error().Text().find(fmt::format("-recover-from {}", from)), std::string::npos)
        << back.error().Text();
  }
}

}  // namespace
}  // namespace zolt::recovery
