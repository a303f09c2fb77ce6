#pragma once
// The snapshot file: the worker's whole metric state, written when the storage writer
// rotates its log, and the state of the two free lists at that moment. Snapshot N plus
// log N is the whole state of a database. The worker task writes it while the storage
// writer waits for its number; start-up recovery reads the newest one back into
// ReplayMetric records, before any other task runs.
//
// Layout: var-size metric count; per metric its ID (uint32), type and digits (one byte
// each), newest sealed page (uint32), the committed sizes of the two streams (uint16 each)
// and their bytes, then its index level tails (var-size count; per tail a var-size record
// count and the records); then the index and the data free-page sections (var-size frozen
// page count, var-size number count, the numbers as uint32); then the CRC-32C of all that.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "storage/replay_metric.h"
#include "worker/worker.h"

namespace zolt::worker {

// Bytes of the buffer the worker writes a snapshot through, and of the one it is read with.
inline constexpr int snapshotWriteBufferSize = 4194304;
inline constexpr int readBufferSize = 4194304;

struct WriteSnapshotIn {
  int64_t SnapshotNumber = 0;
  int WriteBufferSize = 0;  // 4096 when 0 or less
  // The worker's metrics; must stay unchanged while the snapshot is written.
  const std::unordered_map<uint32_t, Metric>* Metrics = nullptr;
  int64_t FrozenIndexPagesCount = 0;
  std::span<const uint32_t> IndexPageNumbers;
  int64_t FrozenDataPagesCount = 0;
  std::span<const uint32_t> DataPageNumbers;
};

// Writes the snapshot to filePath: every metric but those whose add waits for its commit,
// each in its committed form. The bytes go to "<filePath>.tmp" first, which is synced
// and then renamed, and the directory synced, so that a snapshot file exists only whole and
// on disk. A file that cannot be created stops the process (WriteSnapshotFailed); any other
// failure is returned, leaving at most the temporary file behind.
bin::Result<void> writeSnapshot(const std::string& filePath, const WriteSnapshotIn& in);

// Writes one free-page section: the frozen page count, then the numbers.
bin::Result<void> writeFreePages(bin::Writer& w, int64_t frozenPagesCount,
                                 std::span<const uint32_t> pageNumbers);

struct ReadSnapshotOut {
  storage::ReplayMetrics Metrics;
  int64_t FrozenIndexPagesCount = 0;
  std::vector<uint32_t> IndexPageNumbers;
  int64_t FrozenDataPagesCount = 0;
  std::vector<uint32_t> DataPageNumbers;
};

// Reads the snapshot at filePath. Fails with the open or size error, with "snapshot <path>
// is corrupted" for a file shorter than its checksum or a field out of its bounds, with the
// codecs' error for a file that ends early, and with "<path> is corrupted. Calculated CRC
// <c> not equal expected CRC <e>" for a checksum mismatch. No length field makes it
// allocate more than the file's bytes can fill.
bin::Result<ReadSnapshotOut> ReadSnapshot(const std::string& filePath);

// Reads one free-page section from r into the two outputs; fails with the first read
// error. The numbers are kept as they are read, so a count beyond the bytes left allocates
// only what those bytes fill.
bin::Result<void> readFreePages(bin::Reader& r, int64_t& frozenPagesCount,
                                std::vector<uint32_t>& pageNumbers);

// A one-line summary of what was read: the counts, never the page bytes.
std::string ToString(const ReadSnapshotOut& s);

}  // namespace zolt::worker
