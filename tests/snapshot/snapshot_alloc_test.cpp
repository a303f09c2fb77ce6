// A damaged snapshot must cost an error, not the memory its damaged counts ask for: a count
// of metrics or of index level tails read from a damaged file would otherwise make the reader
// allocate a page buffer for every byte that follows. This binary replaces the global
// allocation functions to add up what ReadSnapshot allocates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/snapshot.h"
#include "support/alloc_counter.h"
#include "support/files.h"

namespace zolt::snapshot {
namespace {

TEST(SnapshotMemoryTest, ADamagedSnapshotIsRefusedWithoutAllocatingForItsCounts) {
  // One metric without measures announcing 100000 index level tails of 0 records each
  // (one byte apiece), and a checksum that does not match.
  std::vector<uint8_t> bytes = {0x81, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> levels = {0x20, 0x0D, 0x86};  // var number 100000
  bytes.insert(bytes.end(), levels.begin(), levels.end());
  bytes.insert(bytes.end(), 100000, 0x80);
  bytes.insert(bytes.end(), {0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0});

  const testsupport::TempDir dir("snapshot_alloc");
  const std::string path = dir.File("db.snapshot_1");
  ASSERT_TRUE(testsupport::WriteBytes(path, bytes));

  testsupport::StartCountingAllocations();
  auto got = ReadSnapshot(path);
  const size_t total = testsupport::StopCountingAllocations().total;

  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("is corrupted"), std::string::npos) << got.error().Text();
  // The reader's own buffers, nothing in proportion to the 100000 announced tails (which
  // used to cost 1 KiB each: about 100 MB).
  EXPECT_LT(total, size_t{8} << 20);
}

}  // namespace
}  // namespace zolt::snapshot
