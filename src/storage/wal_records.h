#pragma once
// The records of the write-ahead log and the packets that carry them. A packet is a
// var-size body length, the body (records back to back, each starting with its code byte)
// and the CRC-32C of the body. The storage writer packs records into one in-memory packet
// per batch; recovery parses them back through WALReader. Neither is shared between tasks.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "storage/items.h"
#include "storage/page_ingester.h"
#include "zolt/zolt.h"

namespace zolt::storage {

inline constexpr uint8_t CodeMetricAdd = 1;
inline constexpr uint8_t CodeMetricDelete = 2;
inline constexpr uint8_t CodeMeasuresAppendWithGrow = 5;
inline constexpr uint8_t CodeMeasuresAppend = 6;
inline constexpr uint8_t CodeMeasuresDelete = 7;

// Room reserved in front of a packet body for its var-size length.
inline constexpr int packetSizeReserve = 9;
inline constexpr int packetCRCSize = 4;

// Pack writes a record, code byte first, to an in-memory sink (whose errors it ignores).
// Parse reads the rest of a record after its code byte from a packet body; a field that runs
// past the end of the body fails with the read error, and every length is checked against
// what is left of the body before anything is allocated.

struct MetricAddRecord {
  uint32_t MetricID = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  uint8_t FracDigits = 0;

  void Pack(bin::Writer& w) const;
  bin::Result<void> Parse(bin::SpanReader& r);
};

struct MetricDeleteRecord {
  uint32_t MetricID = 0;
  std::vector<uint32_t> FreeIndexPages;
  std::vector<uint32_t> FreeDataPages;

  void Pack(bin::Writer& w) const;
  bin::Result<void> Parse(bin::SpanReader& r);
};

struct MeasuresDeleteRecord {
  uint32_t MetricID = 0;
  std::vector<uint32_t> FreeIndexPages;
  std::vector<uint32_t> FreeDataPages;

  void Pack(bin::Writer& w) const;
  bin::Result<void> Parse(bin::SpanReader& r);
};

struct MeasuresAppendRecord {
  uint32_t MetricID = 0;
  int TimestampsRewindOffset = 0;
  std::vector<uint8_t> Timestamps;
  int ValuesRewindOffset = 0;
  std::vector<uint8_t> Values;

  void Pack(bin::Writer& w) const;
  bin::Result<void> Parse(bin::SpanReader& r);
};

// The head data page that a grow append completed: its number, link and checksum, and the
// bytes this append added to it.
struct DataPageTail {
  uint32_t PageNo = 0;
  bool Reused = false;
  uint32_t PrevPageNo = 0;
  uint32_t CRC32 = 0;
  int TimestampsRewindOffset = 0;
  std::vector<uint8_t> Timestamps;
  int ValuesRewindOffset = 0;
  std::vector<uint8_t> Values;
};

// The first index page a grow append sealed on a level: its number, checksum and only the
// records this append added to it.
struct IndexPageTail {
  uint32_t PageNo = 0;
  bool Reused = false;
  uint32_t CRC32 = 0;
  std::vector<uint8_t> Records;  // a multiple of IndexRecordSize
};

struct ChangedIndexLevel {
  std::optional<storage::IndexPageTail> IndexPageTail;
  std::vector<SealedIndexPage> IndexPages;  // further pages, logged whole
  std::vector<uint8_t> TailRecords;         // a multiple of IndexRecordSize
};

struct MeasuresAppendWithGrowRecord {
  uint32_t MetricID = 0;
  storage::DataPageTail DataPageTail;
  std::vector<SealedDataPage> DataPages;  // further pages, logged whole
  std::vector<uint8_t> TailTimestamps;
  std::vector<uint8_t> TailValues;
  std::vector<ChangedIndexLevel> ChangedIndexLevels;  // level 0 first

  void Pack(bin::Writer& w) const;
  bin::Result<void> Parse(bin::SpanReader& r);
};

using Record = std::variant<MetricAddRecord, MetricDeleteRecord, MeasuresAppendWithGrowRecord,
                            MeasuresAppendRecord, MeasuresDeleteRecord>;

// ---- views over a packet body -------------------------------------------------------------

// The records as replay reads them: the same fields, with every byte string and logged page a
// view into the packet body, so that nothing is copied or allocated per append. A view is
// valid while the body it was parsed from is. The records above are made from these.

// A page logged whole: its number, whether the number was reused, and its bytes.
struct LoggedPage {
  uint32_t PageNo = 0;
  bool Reused = false;
  std::span<const uint8_t> Content;
};

struct MeasuresAppendView {
  uint32_t MetricID = 0;
  int TimestampsRewindOffset = 0;
  std::span<const uint8_t> Timestamps;
  int ValuesRewindOffset = 0;
  std::span<const uint8_t> Values;
};

struct DataPageTailView {
  uint32_t PageNo = 0;
  bool Reused = false;
  uint32_t PrevPageNo = 0;
  uint32_t CRC32 = 0;
  int TimestampsRewindOffset = 0;
  std::span<const uint8_t> Timestamps;
  int ValuesRewindOffset = 0;
  std::span<const uint8_t> Values;
};

struct IndexPageTailView {
  uint32_t PageNo = 0;
  bool Reused = false;
  uint32_t CRC32 = 0;
  std::span<const uint8_t> Records;  // a multiple of IndexRecordSize
};

struct ChangedIndexLevelView {
  std::optional<IndexPageTailView> IndexPageTail;
  std::vector<LoggedPage> IndexPages;
  std::span<const uint8_t> TailRecords;  // a multiple of IndexRecordSize
};

struct MeasuresAppendWithGrowView {
  uint32_t MetricID = 0;
  DataPageTailView DataPageTail;
  std::vector<LoggedPage> DataPages;
  std::span<const uint8_t> TailTimestamps;
  std::span<const uint8_t> TailValues;
  std::vector<ChangedIndexLevelView> ChangedIndexLevels;  // level 0 first
};

// Additions and deletions are small and rare: their views are the records themselves.
using RecordView = std::variant<MetricAddRecord, MetricDeleteRecord, MeasuresAppendWithGrowView,
                                MeasuresAppendView, MeasuresDeleteRecord>;

// Parses a whole packet body into views of its records, appended to `out`; the errors are
// those of ParseBody. On an error `out` keeps the records before the failing one.
bin::Result<void> ParseBodyViews(std::span<const uint8_t> body, std::vector<RecordView>& out);

// The record a view shows, with its own copies of the bytes.
Record ToRecord(const RecordView& view);
// Views of a record's bytes, valid while the record is unchanged.
MeasuresAppendView ViewOf(const MeasuresAppendRecord& rec);
MeasuresAppendWithGrowView ViewOf(const MeasuresAppendWithGrowRecord& rec);

// Writes a code-6 record straight from the worker's views, as MeasuresAppendRecord::Pack.
void packMeasuresAppend(bin::Writer& w, uint32_t metricID, int timestampsRewindOffset,
                        std::span<const uint8_t> timestamps, int valuesRewindOffset,
                        std::span<const uint8_t> values);

// A page-number list: var-size count, then the numbers as uint32.
void packPageNumbers(bin::Writer& w, std::span<const uint32_t> numbers);
// Reads a page-number list into `out` (cleared first); on an error `out` keeps the numbers
// read so far.
bin::Result<void> parsePageNumbers(bin::SpanReader& r, std::vector<uint32_t>& out);

// Parses a whole packet body into records, appended to `out`.
bin::Result<void> ParseBody(std::span<const uint8_t> body, std::vector<Record>& out);

// Finishes a packet in `buffer`, which holds packetSizeReserve reserved bytes followed by the
// body: appends `crc` (the body's CRC-32C), writes the body length in front of the body and
// returns the packet, a view into `buffer` valid until it changes. The body does not move.
std::span<const uint8_t> finalizePacket(std::vector<uint8_t>& buffer, uint32_t crc);

// A sink that appends to a packet buffer and hashes what it appended: Sum32 is the CRC-32C
// of every byte written through the sink. The hasher catches up with the buffer in one pass
// when asked rather than once per field. The buffer must outlive the sink.
class PacketSink final : public bin::Writer {
 public:
  explicit PacketSink(std::vector<uint8_t>& buffer) : buffer_(buffer), hashed_(buffer.size()) {}
  PacketSink(const PacketSink&) = delete;
  PacketSink& operator=(const PacketSink&) = delete;

  bin::IoResult Write(std::span<const uint8_t> p) override {
    buffer_.insert(buffer_.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }
  // Returns the CRC-32C of the bytes written so far.
  uint32_t Sum32();

 private:
  std::vector<uint8_t>& buffer_;
  size_t hashed_;
  uint32_t crc_ = 0;
};

}  // namespace zolt::storage
