#include "freelist/freelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "bin/little/little.h"
#include "support/files.h"
#include "util/crc32.h"

namespace zolt::freelist {
namespace {

namespace fs = std::filesystem;

class FreeListTest : public ::testing::Test {
 protected:
  std::string base() const { return dir.File("db.data_free"); }
  std::string delta() const { return dir.File("db.data_free_delta"); }

  std::shared_ptr<FreeList> Open(int64_t frozen) {
    auto fl = New(Options{FreeListPageSize, base(), delta(), frozen});
    EXPECT_TRUE(fl.has_value()) << fl.error().Text();
    return fl ? *fl : nullptr;
  }

  static std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v(to - from + 1);
    std::iota(v.begin(), v.end(), from);
    return v;
  }

  // The numbers of page i of a free-list file, after checking its checksum.
  static std::vector<uint32_t> ReadPage(const std::string& path, int i) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> page(FreeListPageSize);
    in.seekg(static_cast<std::streamoff>(i) * FreeListPageSize);
    in.read(reinterpret_cast<char*>(page.data()), FreeListPageSize);
    EXPECT_EQ(in.gcount(), FreeListPageSize);
    std::span<const uint8_t> p(page);
    EXPECT_EQ(bin::little::LoadUint32(p.data()), util::CalculateCRC32(p.subspan(4)));
    std::vector<uint32_t> out;
    for (int k = 0; k < 511; ++k) out.push_back(bin::little::LoadUint32(p.data() + 4 + 4 * k));
    return out;
  }

  static uint32_t Get(FreeList& fl) {
    auto n = fl.GetPageNumber();
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(0);
  }

  testsupport::TempDir dir{"freelist_test"};
};

TEST_F(FreeListTest, SpillsWholePagesAboveTheThreshold) {
  struct Case {
    uint32_t added;
    int64_t pages;
    size_t cached;
  };
  for (Case c : {Case{664, 0, 664}, Case{665, 1, 154}, Case{2000, 3, 467}}) {
    SCOPED_TRACE(c.added);
    fs::remove(base());
    auto fl = Open(0);
    ASSERT_EQ(fl->PointersOnPage(), 511);
    ASSERT_EQ(fl->FlushTreshold(), 664);
    ASSERT_TRUE(fl->AddPageNumbers(Range(1, c.added)));
    EXPECT_EQ(fl->Pages(), c.pages);
    EXPECT_EQ(fs::file_size(base()), static_cast<uintmax_t>(c.pages) * FreeListPageSize);
    EXPECT_EQ(fs::file_size(delta()), 0u);
    // The oldest numbers go to disk, page by page; the newest stay in memory.
    for (int i = 0; i < c.pages; ++i)
      EXPECT_EQ(ReadPage(base(), i), Range(1 + 511 * i, 511 * (i + 1)));
    EXPECT_EQ(fl->Cached(), Range(c.added - c.cached + 1, c.added));
  }
}

TEST_F(FreeListTest, HandsNumbersOutLastInFirstOutAcrossPages) {
  auto fl = Open(0);
  ASSERT_TRUE(fl->AddPageNumbers(std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(Get(*fl), 7u);
  EXPECT_EQ(Get(*fl), 6u);
  EXPECT_EQ(Get(*fl), 5u);
  EXPECT_EQ(Get(*fl), 0u);

  ASSERT_TRUE(fl->AddPageNumbers(Range(1, 2000)));
  for (uint32_t want = 2000; want >= 1; --want) ASSERT_EQ(Get(*fl), want);
  EXPECT_EQ(Get(*fl), 0u);
  EXPECT_EQ(fl->Pages(), 0);
  // Every page loaded above the frozen part was cut off its file.
  EXPECT_EQ(fs::file_size(base()), 0u);
}

TEST_F(FreeListTest, LoadedPageAboveFrozenPartIsCutOff) {
  auto fl = Open(0);
  ASSERT_TRUE(fl->AddPageNumbers(Range(1, 2000)));
  for (int i = 0; i < 467; ++i) Get(*fl);
  EXPECT_EQ(Get(*fl), 1533u);
  EXPECT_EQ(fl->Pages(), 2);
  EXPECT_EQ(fs::file_size(base()), 2u * FreeListPageSize);
}

TEST_F(FreeListTest, FrozenPagesStayUntilMerge) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 2000)));
  }
  // A restart whose snapshot froze the three pages; the numbers in memory are gone.
  auto fl = Open(3);
  EXPECT_EQ(fl->Pages(), 3);
  EXPECT_TRUE(fl->Cached().empty());
  EXPECT_EQ(Get(*fl), 1533u);  // loads frozen page 2
  EXPECT_EQ(fl->Pages(), 2);
  EXPECT_EQ(fs::file_size(base()), 3u * FreeListPageSize);

  // 510 in memory + 155 = 665: one page spills, into the delta file, not over page 2.
  ASSERT_TRUE(fl->AddPageNumbers(Range(5001, 5155)));
  EXPECT_EQ(fs::file_size(delta()), 1u * FreeListPageSize);
  EXPECT_EQ(fs::file_size(base()), 3u * FreeListPageSize);
  EXPECT_EQ(ReadPage(base(), 2), Range(1023, 1533));
  std::vector<uint32_t> spilled = ReadPage(delta(), 0);
  EXPECT_EQ(spilled.front(), 1023u);
  EXPECT_EQ(fl->Pages(), 3);

  ASSERT_TRUE(fl->Merge());
  EXPECT_EQ(fl->FrozenPageCount(), 3);
  EXPECT_EQ(fl->Pages(), 3);
  EXPECT_EQ(fs::file_size(delta()), 0u);
  EXPECT_EQ(fs::file_size(base()), 3u * FreeListPageSize);
  EXPECT_EQ(ReadPage(base(), 2), spilled);
}

TEST_F(FreeListTest, MergeCutsConsumedFrozenPages) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 2000)));
  }
  auto fl = Open(3);
  // Take pages 2 and 1 (1022 numbers); page 0 is still counted.
  for (int i = 0; i < 1022; ++i) Get(*fl);
  EXPECT_EQ(fl->Pages(), 1);
  ASSERT_TRUE(fl->AddPageNumbers(Range(7001, 7665)));
  EXPECT_EQ(fl->DeltaPagesCount(), 1);
  ASSERT_TRUE(fl->Merge());
  EXPECT_EQ(fl->FrozenPageCount(), 2);
  EXPECT_EQ(fs::file_size(base()), 2u * FreeListPageSize);
  EXPECT_EQ(ReadPage(base(), 0), Range(1, 511));
  EXPECT_EQ(ReadPage(base(), 1), Range(7001, 7511));

  // After the merge the list behaves as one: memory, then the merged page, then page 0.
  std::vector<uint32_t> got;
  for (uint32_t n; (n = Get(*fl)) != 0;) got.push_back(n);
  ASSERT_EQ(got.size(), 154u + 511 + 511);
  EXPECT_EQ(got[154], 7511u);
  EXPECT_EQ(got.back(), 1u);
}

TEST_F(FreeListTest, MergeWithoutDeltaOnlyFreezes) {
  auto fl = Open(0);
  ASSERT_TRUE(fl->AddPageNumbers(Range(1, 665)));
  ASSERT_TRUE(fl->Merge());
  EXPECT_EQ(fl->FrozenPageCount(), 1);
  EXPECT_EQ(fs::file_size(base()), 1u * FreeListPageSize);
  EXPECT_EQ(fl->Cached().size(), 154u);
}

TEST_F(FreeListTest, RestartIgnoresPagesBeyondTheFrozenOnesAndEmptiesDelta) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 2000)));
  }
  std::ofstream(delta(), std::ios::binary) << "stale";
  auto fl = Open(1);
  EXPECT_EQ(fl->Pages(), 1);
  EXPECT_EQ(fs::file_size(delta()), 0u);
  // The next spill overwrites what the earlier run left beyond the counted page.
  ASSERT_TRUE(fl->AddPageNumbers(Range(9001, 9665)));
  EXPECT_EQ(fl->Pages(), 2);
  EXPECT_EQ(fl->DeltaPagesCount(), 0);
  EXPECT_EQ(ReadPage(base(), 1), Range(9001, 9511));
  std::vector<uint32_t> got;
  for (uint32_t n; (n = Get(*fl)) != 0;) got.push_back(n);
  ASSERT_EQ(got.size(), 154u + 511 + 511);
  EXPECT_EQ(got[153], 9512u);
  EXPECT_EQ(got[154], 9511u);
  EXPECT_EQ(got.back(), 1u);
}

TEST_F(FreeListTest, DamagedPagesAreErrors) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 665)));
  }
  {
    std::fstream f(base(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("\xff\xff\xff\xff", 4);
  }
  auto fl = Open(1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto n = fl->GetPageNumber();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Text(), "page 1 is corrupted");
    EXPECT_TRUE(n.error().IsDamaged());
    EXPECT_EQ(fl->Pages(), 1);
    EXPECT_TRUE(fl->Cached().empty());
  }

  auto missing = Open(2);  // the snapshot counts on pages the file lacks
  auto n = missing->GetPageNumber();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "read size 0 bytes not equal page size 2048");
  EXPECT_TRUE(n.error().IsDamaged());
}

TEST_F(FreeListTest, OpenErrorsAreReturned) {
  auto fl = New(Options{FreeListPageSize, dir.File("no/base"), delta(), 0});
  ASSERT_FALSE(fl.has_value());
  EXPECT_NE(fl.error().Text().find("No such file or directory"), std::string::npos)
      << fl.error().Text();
}

}  // namespace
}  // namespace zolt::freelist

namespace zolt::freelist {
namespace {

// Every number a list hands out until it is empty, sorted.
std::vector<uint32_t> Drain(FreeList& fl) {
  std::vector<uint32_t> got;
  for (;;) {
    auto n = fl.GetPageNumber();
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    if (!n || *n == 0) break;
    got.push_back(*n);
  }
  std::sort(got.begin(), got.end());
  return got;
}

std::vector<uint32_t> Without(std::vector<uint32_t> v, const std::vector<uint32_t>& drop) {
  std::erase_if(v,
                [&](uint32_t n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
  return v;
}

// Numbers in memory, in delta pages and in frozen base pages are all found and removed;
// repeats go; the frozen pages stay as they were, for a start from the same snapshot.
TEST_F(FreeListTest, RemovePageNumbersFindsThemWhereverTheyAre) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 1022 + 600)));
  }
  const std::vector<uint32_t> page0 = ReadPage(base(), 0), page1 = ReadPage(base(), 1);
  auto fl = Open(2);           // pages 1..1022 frozen
  ASSERT_EQ(Get(*fl), 1022u);  // loads frozen page 1; spills now go to the delta file
  ASSERT_TRUE(fl->AddPageNumbers(Range(3001, 3000 + 900)));
  ASSERT_EQ(fl->DeltaPagesCount(), 2);
  ASSERT_TRUE(fl->AddPageNumbers(std::vector<uint32_t>{5, 3001, 4000}));  // repeats

  const std::vector<uint32_t> drop = {5, 700, 3001, 3899, 9999};
  ASSERT_TRUE(fl->RemovePageNumbers(drop));
  EXPECT_EQ(fl->BasePagesCount(), 0);
  EXPECT_EQ(fl->FrozenPageCount(), 2);
  EXPECT_EQ(ReadPage(base(), 0), page0);
  EXPECT_EQ(ReadPage(base(), 1), page1);

  std::vector<uint32_t> want = Range(1, 1021);
  for (uint32_t n : Range(3001, 3900)) want.push_back(n);
  want.push_back(4000);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Drain(*fl), Without(want, drop));

  // A start from the same snapshot finds the frozen pages whole.
  auto again = Open(2);
  EXPECT_EQ(Drain(*again), Range(1, 1022));

  auto empty = Open(0);
  EXPECT_TRUE(empty->RemovePageNumbers({}).has_value());
}

// The snapshot counted the delta pages as frozen, then the process stopped before Merge
// copied them over the base pages, which still hold numbers handed out since. Without
// FinishMerge those numbers would come back as free.
TEST_F(FreeListTest, FinishMergeCopiesTheDeltaPagesTheSnapshotCounted) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 1533 + 600)));  // three base pages
    ASSERT_TRUE(first->Merge());
  }
  std::vector<uint32_t> handedOut;
  int64_t frozen = 0;
  std::vector<uint32_t> cached;
  {
    auto run = Open(3);
    ASSERT_TRUE(run->RemovePageNumbers(std::vector<uint32_t>{1}));  // all three pages loaded
    ASSERT_EQ(run->DeltaPagesCount(), 2);
    for (int i = 0; i < 300; ++i) handedOut.push_back(Get(*run));
    frozen = run->Pages();  // what the next snapshot records
    cached.assign(run->Cached().begin(), run->Cached().end());
    ASSERT_EQ(frozen, 2);
  }  // stopped before Merge

  std::vector<uint32_t> want = Range(2, 1533);
  for (uint32_t n : handedOut) std::erase(want, n);
  for (uint32_t n : cached) std::erase(want, n);

  {
    auto stale = Open(frozen);
    std::vector<uint32_t> got = Drain(*stale);
    EXPECT_NE(got, want);  // base pages 0 and 1 still hold numbers in use
  }
  // Open above emptied the delta file; the crash state is made again.
  {
    auto run = Open(3);
    ASSERT_TRUE(run->RemovePageNumbers(std::vector<uint32_t>{1}));
    for (int i = 0; i < 300; ++i) Get(*run);
  }
  auto copied = FinishMerge(Options{FreeListPageSize, base(), delta(), frozen});
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, 2);
  auto fl = Open(frozen);
  EXPECT_EQ(Drain(*fl), want);
}

TEST_F(FreeListTest, FinishMergeLeavesOtherStatesAlone) {
  struct Case {
    const char* name;
    size_t deltaBytes;  // whole pages of valid numbers, plus any partial page
    int64_t frozen;
  };
  for (const Case& c : {Case{"no delta file", 0, 2}, Case{"partial page", 2048 + 100, 2},
                        Case{"more pages than frozen", 3 * 2048, 2}}) {
    SCOPED_TRACE(c.name);
    fs::remove(base());
    fs::remove(delta());
    if (c.deltaBytes > 0) {
      std::vector<uint8_t> bytes(c.deltaBytes);
      for (size_t p = 0; p + FreeListPageSize <= bytes.size(); p += FreeListPageSize) {
        std::span<uint8_t> page(bytes.data() + p, FreeListPageSize);
        bin::little::PutUint32(page, util::CalculateCRC32(page.subspan(4)));
      }
      std::ofstream(delta(), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
    auto copied = FinishMerge(Options{FreeListPageSize, base(), delta(), c.frozen});
    ASSERT_TRUE(copied.has_value()) << copied.error().Text();
    EXPECT_EQ(*copied, 0);
    EXPECT_FALSE(fs::exists(base()));
  }
  std::ofstream(delta(), std::ios::binary) << std::string(2048, 'x');
  auto bad = FinishMerge(Options{FreeListPageSize, base(), delta(), 2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), delta() + ": page 0 is corrupted");
  EXPECT_TRUE(bad.error().IsDamaged());
}

// A power cut while Merge empties the delta file (after the base file with the copy was synced)
// may leave the delta's old size with its bytes gone: the copy is done and stays.
TEST_F(FreeListTest, FinishMergeKeepsACopyDoneBeforeTheDeltaWasEmptied) {
  {
    auto first = Open(0);
    ASSERT_TRUE(first->AddPageNumbers(Range(1, 1533 + 600)));  // three base pages
    ASSERT_TRUE(first->Merge());
  }
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string merged = read(base());
  std::ofstream(delta(), std::ios::binary) << std::string(2 * 2048, '\0');
  auto copied = FinishMerge(Options{FreeListPageSize, base(), delta(), 3});
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_EQ(*copied, 0);
  EXPECT_EQ(read(base()), merged);
  auto fl = Open(3);
  EXPECT_EQ(Drain(*fl).size(), 1533u);  // the three base pages' numbers
}

}  // namespace
}  // namespace zolt::freelist
