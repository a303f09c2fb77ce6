// The images a power cut may leave: what was synced is always there, what was not may be
// there wholly, in part (page by page, torn at a sector) or not at all, and directory
// entries count only once the directory was synced.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "images.h"

namespace powercut {
namespace {

const std::string kDir = "/d";

Record Create(uint64_t file, const std::string& name) {
  return {Kind::Create, file, 0, kDir + "/" + name, "", {}, 0};
}
Record Write(uint64_t file, int64_t off, size_t n, uint8_t fill) {
  return {Kind::Write, file, off, "", "", std::vector<uint8_t>(n, fill), 0};
}
Record Sync(uint64_t file) {
  return {Kind::Sync, file, 0, "", "", {}, 0};
}
Record Truncate(uint64_t file, int64_t size) {
  return {Kind::Truncate, file, size, "", "", {}, 0};
}
Record Rename(const std::string& from, const std::string& to) {
  return {Kind::Rename, 0, 0, kDir + "/" + from, kDir + "/" + to, {}, 0};
}
Record Unlink(const std::string& name) {
  return {Kind::Unlink, 0, 0, kDir + "/" + name, "", {}, 0};
}
Record DirSync(const std::string& dir = kDir) {
  return {Kind::DirSync, 0, 0, dir, "", {}, 0};
}

// A file of an image as "size:first byte" ("-" when absent), for comparing whole images.
std::map<std::string, std::string> Shown(const Image& img) {
  std::map<std::string, std::string> out;
  for (const auto& [name, f] : img.files) {
    const std::vector<uint8_t> b = f.Bytes();
    out[name] = std::to_string(b.size()) + (b.empty() ? "" : ":" + std::to_string(b[0]));
  }
  return out;
}

struct DirCase {
  const char* what;
  std::vector<Record> trace;
  std::map<std::string, std::string> synced, everything;
};

TEST(PowerCutImages, DirectoryEntriesCountOnlyOnceTheDirectoryIsSynced) {
  const std::vector<DirCase> cases = {
      {"a file synced, its entry not",
       {Create(1, "a"), Write(1, 0, 10, 7), Sync(1)},
       {},
       {{"a", "10:7"}}},
      {"an entry synced, the file's writes not",
       {Create(1, "a"), DirSync(), Write(1, 0, 10, 7)},
       {{"a", "0"}},
       {{"a", "10:7"}}},
      {"the directory synced by another spelling of its path",
       {Create(1, "a"), Write(1, 0, 10, 7), Sync(1), DirSync("/x/../d/")},
       {{"a", "10:7"}},
       {{"a", "10:7"}}},
      {"a sync of another directory counts for nothing",
       {Create(1, "a"), Write(1, 0, 10, 7), Sync(1), DirSync("/other")},
       {},
       {{"a", "10:7"}}},
      {"an unsynced rename",
       {Create(1, "t"), Write(1, 0, 10, 7), Sync(1), DirSync(), Rename("t", "s")},
       {{"t", "10:7"}},
       {{"s", "10:7"}}},
      {"a synced rename over an older file",
       {Create(1, "s"), Write(1, 0, 5, 1), Sync(1), Create(2, "t"), Write(2, 0, 9, 2), Sync(2),
        DirSync(), Rename("t", "s"), DirSync()},
       {{"s", "9:2"}},
       {{"s", "9:2"}}},
      {"an unsynced removal",
       {Create(1, "a"), Write(1, 0, 10, 7), Sync(1), DirSync(), Unlink("a")},
       {{"a", "10:7"}},
       {}},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.what);
    Disk disk(kDir);
    for (const Record& r : c.trace) disk.Apply(r);
    std::mt19937 rng(1);
    const std::vector<Image> imgs = disk.Images(0, 0, rng);
    ASSERT_EQ(imgs[0].how, "synced");
    ASSERT_EQ(imgs[1].how, "everything");
    EXPECT_EQ(Shown(imgs[0]), c.synced);
    EXPECT_EQ(Shown(imgs[1]), c.everything);
  }
}

TEST(PowerCutImages, AnUnsyncedPageHoldsOneOfItsVersionsOrATornMixOfTwoNeighbours) {
  // Durable: 8 KiB of 1s. Unsynced: page 0 written with 2s, then with 3s (its first half),
  // then the file cut to 6000 bytes.
  Disk disk(kDir);
  for (const Record& r : {Create(1, "f"), Write(1, 0, 8192, 1), Sync(1), DirSync(),
                          Write(1, 0, 4096, 2), Write(1, 0, 2048, 3), Truncate(1, 6000)})
    disk.Apply(r);
  ASSERT_TRUE(disk.HasPending());
  // Page 0's versions by sector (8 sectors): all 1, all 2, 3333 2222.
  const std::vector<std::vector<uint8_t>> versions = {
      {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 2, 2, 2, 2}};
  std::set<std::vector<uint8_t>> seen;
  std::set<int64_t> sizes;
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    for (const Image& img : disk.Images(0, 3, rng)) {
      const std::vector<uint8_t> b = img.files.at("f").Bytes();
      sizes.insert(static_cast<int64_t>(b.size()));
      ASSERT_GE(b.size(), 4096u);
      std::vector<uint8_t> sectors;
      for (int s = 0; s < 8; ++s) {
        for (int i = 1; i < kSector; ++i) ASSERT_EQ(b[s * kSector + i], b[s * kSector]);
        sectors.push_back(b[s * kSector]);
      }
      // Whole versions, or the first sectors of one and the rest of the version before it.
      bool allowed = false;
      for (size_t v = 0; v < versions.size() && !allowed; ++v) {
        allowed = sectors == versions[v];
        for (int cut = 1; v > 0 && cut < 8 && !allowed; ++cut) {
          std::vector<uint8_t> torn(versions[v].begin(), versions[v].begin() + cut);
          torn.insert(torn.end(), versions[v - 1].begin() + cut, versions[v - 1].end());
          allowed = sectors == torn;
        }
      }
      ASSERT_TRUE(allowed) << ::testing::PrintToString(sectors);
      seen.insert(sectors);
      // Page 1 was only cut: its bytes before the cut are whole, those after it whole or
      // zeros.
      for (size_t i = 4096; i < b.size(); ++i)
        ASSERT_TRUE(b[i] == 1 || (i >= 6000 && b[i] == 0)) << i;
    }
  }
  EXPECT_EQ(sizes, (std::set<int64_t>{6000, 8192}));
  for (const auto& v : versions) EXPECT_TRUE(seen.contains(v)) << ::testing::PrintToString(v);
  EXPECT_GT(seen.size(), versions.size()) << "no torn page";
}

TEST(PowerCutImages, AnExtendingWriteMayLeaveTheNewSizeWithoutItsBytes) {
  Disk disk(kDir);
  for (const Record& r :
       {Create(1, "f"), Write(1, 0, 100, 5), Sync(1), DirSync(), Write(1, 100, 9000, 6)})
    disk.Apply(r);
  std::set<std::string> shapes;
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round)
    for (const Image& img : disk.Images(0, 2, rng)) {
      const std::vector<uint8_t> b = img.files.at("f").Bytes();
      ASSERT_TRUE(b.size() == 100 || b.size() == 9100) << b.size();
      for (size_t i = 0; i < 100; ++i) ASSERT_EQ(b[i], 5);
      if (b.size() == 9100) shapes.insert(std::to_string(b[100]) + "," + std::to_string(b[9099]));
    }
  // The last page's bytes there or zeros, whatever became of the first.
  EXPECT_TRUE(shapes.contains("6,6"));
  EXPECT_TRUE(shapes.contains("6,0") || shapes.contains("0,0"));
}

}  // namespace
}  // namespace powercut
