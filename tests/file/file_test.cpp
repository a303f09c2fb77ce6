/*
 * Checks an open file's positioned and appending writes, its moves and its tie to a path, then the
 * buffered reader and the whole-file functions. Most tests work through one side and verify
 * through the other: what File writes is read back by separate helpers, and what the helpers write
 * is read by the code under test. Each works in its own temporary directory.
 */
#include "file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/files.h"

namespace zolt::file {
namespace {

using testsupport::Bytes;

// Counts 1, 2, 3 and so on, wrapping from 255 to 0. Starting at 1 keeps short sequences free of
// zeros, so they stand out from a gap in a file.
Bytes Sequence(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

TEST(File, PositionedWritesAndReadsAroundTheEnd) {
  testsupport::TempDir dir;
  auto f = File::Open(dir.File("f"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(f) << f.error().Text();

  const Bytes page = Sequence(10);
  bin::IoResult w = f->WriteAt(page, 20);  // past the end: the gap reads as zeros
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 10);
  EXPECT_EQ(f->Size().value(), 30);

  // Sixteen bytes from 18 would reach 34, but the file ends at 30, so 12 come back: two zeros from
  // the gap and the ten of the page. The 0xEE filling shows which bytes were not touched.
  Bytes got(16, 0xEE);
  bin::IoResult r = f->ReadAt(got, 18);  // runs past the end: a short count, no error
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.n, 12);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(Bytes(got.begin() + 2, got.begin() + 12), page);
  EXPECT_EQ(got[12], 0xEE) << "bytes past the end are left alone";

  ASSERT_TRUE(f->Truncate(25));
  EXPECT_EQ(f->Size().value(), 25);
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->DataSync());
  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(f->Close()) << "a second close does nothing";

  // Cutting at 25 leaves the 20 zeros of the gap and the first five bytes of the page.
  Bytes want(25, 0);
  std::copy(page.begin(), page.begin() + 5, want.begin() + 20);
  EXPECT_EQ(testsupport::ReadBytes(dir.File("f")), want);
}

TEST(File, WriteInAppendModeGoesToTheEnd) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("log"), "abc");
  // The mode is 0 because nothing is created here; without O_CREAT it is not used.
  auto f = File::Open(dir.File("log"), O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(f);
  const std::string more = "defg";
  bin::IoResult w = f->Write(std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size()));
  EXPECT_EQ(w.n, 4);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(testsupport::ReadFile(dir.File("log")), "abcdefg");
}

TEST(File, MovedFileKeepsTheDescriptorAndThePath) {
  testsupport::TempDir dir;
  auto f = File::Open(dir.File("m"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(f);
  // A move has to leave the source closed, or two objects would close the same descriptor.
  File moved = std::move(*f);
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_EQ(moved.Path(), dir.File("m"));
  const Bytes b = Sequence(3);
  EXPECT_EQ(moved.WriteAt(b, 0).n, 3);
  File other;
  other = std::move(moved);
  EXPECT_EQ(other.Size().value(), 3);
}

// The reader hands out the file's bytes whatever the mix of request and buffer sizes: short
// requests from the buffer, requests at least the buffer's size straight from the file.
TEST(FileReader, ReadsTheWholeFileThenEndOfFile) {
  testsupport::TempDir dir;
  const Bytes content = Sequence(1000);
  testsupport::WriteBytes(dir.File("r"), content);
  // The buffer sizes run from none to more than the 1000 bytes of the file, and the requests fall
  // below, at and above them: 64 is in both lists.
  for (size_t bufferSize : {0, 1, 7, 64, 4096}) {
    for (size_t request : {1, 5, 64, 300}) {
      SCOPED_TRACE("buffer " + std::to_string(bufferSize) + " request " + std::to_string(request));
      auto f = File::Open(dir.File("r"), O_RDONLY, 0);
      ASSERT_TRUE(f);
      FileReader reader(*f, bufferSize);
      Bytes got;
      Bytes chunk(request);
      for (;;) {
        bin::IoResult r = reader.Read(chunk);
        if (r.err) {
          EXPECT_TRUE(r.err->IsEOF()) << r.err->Text();
          EXPECT_EQ(r.n, 0);
          break;
        }
        // The loop ends at an error, so a read of nothing without one would repeat for ever; this
        // check stops it.
        ASSERT_GT(r.n, 0);
        ASSERT_LE(r.n, static_cast<int64_t>(request));
        got.insert(got.end(), chunk.begin(), chunk.begin() + r.n);
      }
      EXPECT_EQ(got, content);
      EXPECT_EQ(reader.Read(chunk).n, 0);
      EXPECT_EQ(reader.Read({}).err, std::nullopt) << "an empty request reads nothing";
    }
  }
}

TEST(WholeFile, WriteReplacesAndReadReturnsEverything) {
  testsupport::TempDir dir;
  const std::string path = dir.File("w");
  const Bytes big = Sequence(200000);
  ASSERT_TRUE(WriteFile(path, big, 0644));
  EXPECT_EQ(testsupport::ReadBytes(path), big);
  EXPECT_EQ(ReadFile(path).value(), big);

  const Bytes small = Sequence(3);
  ASSERT_TRUE(WriteFile(path, small, 0644));
  EXPECT_EQ(ReadFile(path).value(), small) << "the longer old content is gone";
  ASSERT_TRUE(WriteFile(path, {}, 0644));
  EXPECT_TRUE(ReadFile(path).value().empty());
}

// What happened to the name of an open file, and whether the file is still at it.
TEST(File, IsAtTellsWhetherThePathStillNamesTheOpenFile) {
  struct Case {
    const char* what;
    // Plain function pointers suffice, as the changes get both paths as arguments and capture
    // nothing.
    void (*change)(const std::string& path, const std::string& other);
    bool at;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, true},
      {"removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); }, false},
      {"replaced by a rename",
       [](const std::string& p, const std::string& o) { ::rename(o.c_str(), p.c_str()); }, false},
      {"removed and created again",
       [](const std::string& p, const std::string&) {
         ::unlink(p.c_str());
         testsupport::WriteFile(p, "new");
       },
       false},
      {"renamed away",
       [](const std::string& p, const std::string& o) { ::rename(p.c_str(), o.c_str()); }, false},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.File("f");
    const std::string other = dir.Write("other", "other");
    auto f = File::Open(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f) << c.what;
    // The change happens while f is open, which keeps the old file in existence even without a
    // name. A new file at the path is therefore a different one, although the path exists again.
    c.change(path, other);
    auto at = f->IsAt(path);
    ASSERT_TRUE(at) << c.what << ": " << at.error().Text();
    EXPECT_EQ(*at, c.at) << c.what;
  }
}

TEST(File, IsAtAnotherNameOfTheSameFile) {
  testsupport::TempDir dir;
  auto f = File::Open(dir.File("f"), O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(f);
  ASSERT_EQ(::link(dir.File("f").c_str(), dir.File("g").c_str()), 0);
  EXPECT_TRUE(f->IsAt(dir.File("g")).value()) << "a hard link names the same file";
  EXPECT_FALSE(f->IsAt(dir.File("other")).value()) << "a missing name is not an error";
}

}  // namespace
}  // namespace zolt::file
