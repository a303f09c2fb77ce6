// A follower's full copy cut short by a stop: the catch-up file marks the database files as
// belonging to no state, so the next start of a follower drops them (and only then).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "repl/follower.h"

namespace zolt::repl {
namespace {

namespace fs = std::filesystem;

class CutShortCopy : public ::testing::Test {
 protected:
  CutShortCopy() {
    dir = fs::temp_directory_path() / ("marvek-follower-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* name : files) std::ofstream(dir / name) << "x";
  }
  ~CutShortCopy() override { fs::remove_all(dir); }

  static constexpr const char* files[] = {
      "t.data",       "t.index",     "t.index_free",     "t.index_free_delta",
      "t.data_free",  "t.wal_3.tmp", "t.snapshot_3.tmp", "t.wal_2",
      "t.snapshot_2", "other.data",  "other.wal_3"};
  fs::path dir;
};

TEST_F(CutShortCopy, WithoutTheMarkerNothingGoes) {
  auto r = DropCutShortCopy(dir.string(), "t");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  for (const char* name : files) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST_F(CutShortCopy, WithTheMarkerTheDatabaseGoesAndOtherDatabasesStay) {
  std::ofstream(CatchUpFilePath(dir.string(), "t"));
  auto r = DropCutShortCopy(dir.string(), "t");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(CatchUpFilePath(dir.string(), "t")));
  for (const char* name : files) {
    const bool other = std::string(name).starts_with("other.");
    EXPECT_EQ(fs::exists(dir / name), other) << name;
  }
}

}  // namespace
}  // namespace zolt::repl
