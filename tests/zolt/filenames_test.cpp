/*
 * Pins the exact on-disk path of each database file, given a directory, a database name and, for
 * logs and snapshots, a number. The expectations compare whole strings, so a changed suffix or
 * separator fails here. Path cleaning is checked both through the file name functions and directly
 * on CleanPath, using text alone: the directories named need not exist.
 */
#include "zolt/filenames.h"

#include <gtest/gtest.h>

namespace zolt {
namespace {

TEST(FileNames, EveryFileOfADatabase) {
  EXPECT_EQ(GetIndexFilePath("/var/db", "test"), "/var/db/test.index");
  EXPECT_EQ(GetDataFilePath("/var/db", "test"), "/var/db/test.data");
  EXPECT_EQ(GetWALFilePath("/var/db", "test", 3), "/var/db/test.wal_3");
  EXPECT_EQ(GetSnapshotFilePath("/var/db", "test", 12), "/var/db/test.snapshot_12");
  EXPECT_EQ(GetIndexFreeListFilePath("/var/db", "test"), "/var/db/test.index_free");
  EXPECT_EQ(GetIndexFreeListDeltaFilePath("/var/db", "test"), "/var/db/test.index_free_delta");
  EXPECT_EQ(GetDataFreeListFilePath("/var/db", "test"), "/var/db/test.data_free");
  EXPECT_EQ(GetDataFreeListDeltaFilePath("/var/db", "test"), "/var/db/test.data_free_delta");
  EXPECT_EQ(GetLockFilePath("/var/db", "test"), "/var/db/test.lock");
}

TEST(FileNames, SnapshotNumbersAreDecimalWithoutPadding) {
  EXPECT_EQ(GetSnapshotFilePath("/var/db/", "test", 0), "/var/db/test.snapshot_0");
  EXPECT_EQ(GetWALFilePath("d", "x", 1000000007), "d/x.wal_1000000007");
  // The number is formatted as signed 64-bit: a negative value keeps its minus sign, and narrowing
  // to 32 bits would break the INT64_MAX case below.
  EXPECT_EQ(GetWALFilePath("d", "x", -1), "d/x.wal_-1");
  EXPECT_EQ(GetWALFilePath("d", "x", INT64_MAX), "d/x.wal_9223372036854775807");
}

TEST(FileNames, DirectoryIsCleanedLexically) {
  struct Case {
    const char* dir;
    const char* want;
  };
  // An empty directory must yield a relative name, not one under the root. In "a/../../b/./../c"
  // the first ".." cancels "a", the second has nothing left to cancel and stays, and "b" is
  // cancelled in turn, leaving "../c".
  const Case cases[] = {
      {"/var/db/", "/var/db/test.data"},
      {"/var//db///", "/var/db/test.data"},
      {"/var/./db/.", "/var/db/test.data"},
      {"./datadir", "datadir/test.data"},
      {"datadir/", "datadir/test.data"},
      {"", "test.data"},
      {".", "test.data"},
      {"/", "/test.data"},
      {"/var/db/..", "/var/test.data"},
      {"/var/db/../../..", "/test.data"},  // never above the root
      {"/..", "/test.data"},
      {"..", "../test.data"},
      {"../data", "../data/test.data"},
      {"a/b/../../..", "../test.data"},
      {"a/../../b/./../c", "../c/test.data"},
      {"a/..", "test.data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetDataFilePath(c.dir, "test"), c.want) << "dir \"" << c.dir << "\"";
}

TEST(FileNames, NameElementsAreCleanedToo) {
  // Cleaning applies after directory and name are joined, so ".." in the name removes "db".
  EXPECT_EQ(GetIndexFilePath("/var/db", "../other"), "/var/other.index");
  EXPECT_EQ(GetIndexFilePath("/var/db", "sub/name"), "/var/db/sub/name.index");
  EXPECT_EQ(GetIndexFilePath("/var/db", "..name"), "/var/db/..name.index")
      << "a name that merely starts with two dots is an ordinary element";
}

TEST(CleanPath, Basics) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A relative path that cancels out entirely becomes ".", never an empty string.
  const Case cases[] = {
      {"", "."},          {"/", "/"},
      {"//", "/"},        {"a//b", "a/b"},
      {"a/./b", "a/b"},   {"a/b/..", "a"},
      {"a/b/../..", "."}, {"../..", "../.."},
      {"../a/..", ".."},  {"/a/b/../c", "/a/c"},
      {"a/...", "a/..."}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "\"" << c.in << "\"";
}

}  // namespace
}  // namespace zolt
