/*
 * Checks directory listing, syncing, renaming and removal, each test in a temporary directory of
 * its own. The state after a rename or removal is read back through separate test helpers, not
 * through the functions under test, and failures are compared by their exact text.
 */
#include "file/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file/file.h"
#include "support/files.h"

namespace zolt::file {
namespace {

TEST(ListDir, SortedEntriesWithDirectoriesFlagged) {
  testsupport::TempDir dir;
  // The entries are created out of order, so a list in order of creation would start with b.wal_1.
  dir.Write("b.wal_1", "x");
  dir.Write("a", "");
  std::filesystem::create_directory(dir.File("c.snapshot_2"));
  auto got = ListDir(dir.Path());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u) << "no . and ..";
  EXPECT_EQ((*got)[0].Name, "a");
  EXPECT_FALSE((*got)[0].IsDir);
  EXPECT_EQ((*got)[1].Name, "b.wal_1");
  EXPECT_FALSE((*got)[1].IsDir);
  EXPECT_EQ((*got)[2].Name, "c.snapshot_2");
  EXPECT_TRUE((*got)[2].IsDir);
  ASSERT_TRUE(SyncDir(dir.Path()));
}

TEST(Rename, ReplacesTheTargetAndRemoveDeletes) {
  testsupport::TempDir dir;
  const std::string tmp = dir.Write("s.tmp", "new");
  const std::string target = dir.Write("s", "old");
  ASSERT_TRUE(Rename(tmp, target));
  EXPECT_EQ(testsupport::ReadFile(target), "new");
  // An exact list of one name shows that the temporary name is gone, not just that the content
  // arrived.
  EXPECT_EQ(testsupport::ListDir(dir.Path()), std::vector<std::string>{"s"});
  ASSERT_TRUE(Remove(target));
  EXPECT_TRUE(testsupport::ListDir(dir.Path()).empty());
}

// A directory passes; a missing path and a file fail with the system's reason alone.
TEST(CheckWritableDir, ADirectoryPassesAndOtherPathsSayWhy) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("f", "x");
  EXPECT_TRUE(CheckWritableDir(dir.Path()));
  auto missing = CheckWritableDir(dir.File("none"));
  ASSERT_FALSE(missing);
  // The text has neither operation nor path, unlike the failures in the FileErrors test below, so
  // a caller that wants them has to add them.
  EXPECT_EQ(missing.error().Text(), "No such file or directory");
  auto notDir = CheckWritableDir(file);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Text(), "Not a directory");
}

// Keeps only the error of a result.
template <class T>
bin::Result<void> ErrorOf(bin::Result<T> r) {
  // Lets calls with different value types share the one signature the case table needs.
  if (!r) return bin::Fail(r.error());
  return {};
}

// Every failure names the operation and the paths, so that a log line tells which file.
TEST(FileErrors, NameTheOperationAndThePath) {
  testsupport::TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string regular = dir.Write("regular", "x");
  const std::string enoent = ": No such file or directory";
  struct Case {
    const char* what;
    std::function<bin::Result<void>()> call;
    std::string text;
  };
  // The calls run in the loop, not while the table is built; they refer to the locals above, which
  // outlive it. ReadFile, WriteFile and ListDir report the step that failed, so their texts begin
  // with "open" rather than with their own names.
  const std::vector<Case> cases = {
      {"open", [&] { return ErrorOf(File::Open(missing, O_RDONLY, 0)); },
       "open " + missing + enoent},
      {"read whole", [&] { return ErrorOf(ReadFile(missing)); }, "open " + missing + enoent},
      {"write whole into a missing directory",
       [&] { return WriteFile(missing + "/f", std::vector<uint8_t>{1}, 0644); },
       "open " + missing + "/f" + enoent},
      {"list", [&] { return ErrorOf(ListDir(missing)); }, "open " + missing + enoent},
      {"sync a file as a directory", [&] { return SyncDir(regular); },
       "open " + regular + ": Not a directory"},
      {"rename", [&] { return Rename(missing, regular); },
       "rename " + missing + " " + regular + enoent},
      {"remove", [&] { return Remove(missing); }, "remove " + missing + enoent},
  };
  for (const Case& c : cases) {
    bin::Result<void> r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.text) << c.what;
  }
  EXPECT_EQ(testsupport::ReadFile(regular), "x") << "a failed rename leaves the target";
}

}  // namespace
}  // namespace zolt::file
