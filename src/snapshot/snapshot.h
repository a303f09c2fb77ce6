#pragma once
// The snapshot file: the worker's whole metric state, written when the storage writer
// rotates its log, and the state of the two free lists at that moment. Snapshot N plus
// log N is the whole state of a database. The worker task writes it while the storage
// writer waits for its number; start-up recovery reads the newest one back into
// ReplayMetric records, before any other task runs. The file knows metrics only as the
// records below: the worker builds them from its metrics and rebuilds its metrics from what
// recovery makes of the records read back.
//
// Layout: var-size metric count; per metric its ID (uint32), type and digits (one byte
// each), newest sealed page (uint32), the committed sizes of the two streams (uint16 each)
// and their bytes, then its index level tails (var-size count; per tail a var-size record
// count and the records); then the index and the data free-page sections (var-size frozen
// page count, var-size number count, the numbers as uint32); then the CRC-32C of all that.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "storage/items.h"
#include "storage/replay_metric.h"
#include "zolt/zolt.h"

namespace zolt::snapshot {

// Bytes of the buffer the worker writes a snapshot through, and of the one it is read with.
inline constexpr int snapshotWriteBufferSize = 4194304;
inline constexpr int readBufferSize = 4194304;

// One metric as the file holds it, in its committed form. Its views must stay alive and
// unchanged while the writer holds the record.
struct MetricRecord {
  uint32_t MetricID = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  uint8_t FracDigits = 0;
  uint32_t LastPageNo = 0;  // the newest sealed data page, 0 if none
  // The committed streams: the timestamps as they end a page's payload (anchor last), the
  // values as they start it; at most DataPagePayloadSize bytes together.
  std::span<const uint8_t> Timestamps;
  std::span<const uint8_t> Values;
  // The index level tails, level 0 first; only their first RecordsCount records are written.
  std::span<const storage::IndexLevelTail> IndexLevelTails;
};

// The metrics a snapshot is written from, handed to the writer one record at a time, so that
// the owner of the metrics builds no list of them. Used on the writing task only.
class MetricSource {
 public:
  virtual ~MetricSource() = default;
  // How many records Next yields in all.
  virtual size_t Count() const = 0;
  // Fills `out` with the next record and returns true; false once every record was yielded.
  // The record's views need stay valid only until the next call.
  virtual bool Next(MetricRecord& out) = 0;
};

// A source over records the caller holds, which must outlive it.
class RecordList final : public MetricSource {
 public:
  explicit RecordList(std::span<const MetricRecord> records) : records(records) {}
  size_t Count() const override { return records.size(); }
  bool Next(MetricRecord& out) override {
    if (next == records.size()) return false;
    out = records[next++];
    return true;
  }

 private:
  std::span<const MetricRecord> records;
  size_t next = 0;
};

struct WriteSnapshotIn {
  int64_t SnapshotNumber = 0;
  int WriteBufferSize = 0;  // 4096 when 0 or less
  // The metrics to write; none when null.
  MetricSource* Metrics = nullptr;
  int64_t FrozenIndexPagesCount = 0;
  std::span<const uint32_t> IndexPageNumbers;
  int64_t FrozenDataPagesCount = 0;
  std::span<const uint32_t> DataPageNumbers;
};

// Writes the snapshot to filePath: every record the source yields, then the free lists. A
// source that yields another number of records than its Count is an error. The bytes go to
// "<filePath>.tmp" first, which is synced and then renamed, and the directory synced, so that a
// snapshot file exists only whole and on disk. A file that cannot be created stops the process
// (WriteSnapshotFailed); any other failure is returned, leaving at most the temporary file behind.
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

}  // namespace zolt::snapshot
