/*
 * Checks how a snapshot and a log are chosen from the file names in a directory. The main test
 * runs a table of directory listings, building each in a fresh temporary directory; the files hold
 * a single byte, so the choice rests on names alone. Smaller tests cover a missing directory, the
 * version search beneath the choice, and the printed form.
 */
#include "recovery/recovery_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace zolt::recovery {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

// With lost set, the expected snapshot, wal and number are not looked at.
struct Case {
  const char* what;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::string snapshot, wal;
  int64_t number;
  bool lost;
};

TEST(ResolveRecoveryFiles, ChoosesTheNewestMatchingPair) {
  // A log pairs only with the snapshot of its own number: beside snapshot 3, log 2 is left out,
  // while log 4 means that snapshot 4 is lost. Log 0 alone needs no snapshot. As text "9" would
  // sort after "10", hence the case with both.
  const std::vector<Case> cases = {
      {"empty directory", {}, {}, "", "", 0, false},
      {"only log 0", {"db.wal_0"}, {}, "", "db.wal_0", 0, false},
      {"only log 2", {"db.wal_2"}, {}, "", "", 0, true},
      {"newest pair wins",
       {"db.snapshot_2", "db.wal_2", "db.snapshot_3", "db.wal_3"},
       {},
       "db.snapshot_3",
       "db.wal_3",
       3,
       false},
      {"older log left out", {"db.snapshot_3", "db.wal_2"}, {}, "db.snapshot_3", "", 3, false},
      {"snapshot alone", {"db.snapshot_1"}, {}, "db.snapshot_1", "", 1, false},
      {"log newer than snapshot", {"db.snapshot_3", "db.wal_4"}, {}, "", "", 0, true},
      {"versions compare as numbers",
       {"db.snapshot_9", "db.wal_9", "db.snapshot_10", "db.wal_10"},
       {},
       "db.snapshot_10",
       "db.wal_10",
       10,
       false},
      {"names that are no version and directories are ignored",
       {"db.wal_x", "db.wal_", "db.wal_0"},
       {"db.wal_9"},
       "",
       "db.wal_0",
       0,
       false},
      {"another database's files take no part",
       {"db.snapshot_3", "other.wal_5", "other.wal_0"},
       {},
       "db.snapshot_3",
       "",
       3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& f : c.files) dir.Write(f, "x");
    for (const auto& d : c.dirs) fs::create_directory(dir.File(d));
    auto got = resolveRecoveryFiles(dir.Path(), "db");
    // A lost case has no value to inspect, so it ends here.
    if (c.lost) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrLostSnapshot));
      EXPECT_EQ(got.error().Text(), "lost snapshot");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Snapshot, c.snapshot);
    EXPECT_EQ(got->WAL, c.wal);
    EXPECT_EQ(got->SnapshotNumber, c.number);
  }
}

TEST(ResolveRecoveryFiles, MissingDirectoryIsAnError) {
  auto got = resolveRecoveryFiles("/nonexistent/marvek-dir", "db");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("/nonexistent/marvek-dir"), std::string::npos);
}

// Both names parse to version 7, so the number cannot decide and the name tells which entry was
// kept.
TEST(FindFileLatestVersion, PrefixGetsItsDotAndFirstAmongEqualsStays) {
  TempDir dir;
  dir.Write("db.wal_07", "x");
  dir.Write("db.wal_7", "x");
  auto got = findFileLatestVersion(dir.Path(), "db", "wal_");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "db.wal_07");
  EXPECT_EQ(got->Version, 7);
}

TEST(RecoveryFiles, PrintsAsARecordLiteral) {
  EXPECT_EQ(ToString({"db.snapshot_3", "db.wal_3", 3}),
            "recovery.RecoveryFiles{Snapshot:\"db.snapshot_3\", WAL:\"db.wal_3\", "
            "SnapshotNumber:3}");
}

}  // namespace
}  // namespace zolt::recovery
