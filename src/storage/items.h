#pragma once
// What passes between the worker and the storage writer: the items the worker pushes into
// the storage inbox, the commits the writer hands back in one Changes record per batch, and
// the page constants both sides share. The worker fills items on its task; the writer reads
// them, and seals the page buffers they carry, on its own task until it hands back the
// commit. Items and commits carry only what storage logs and writes, and what the worker
// must learn back (sealed page numbers, index tails); no answer to a requester passes through
// storage: the worker keeps it on the metric until the commit arrives. Keep these
// definitions stable: the worker is built on them.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "inbox/inbox.h"
#include "zolt/zolt.h"

namespace zolt::storage {

// ---- page constants -----------------------------------------------------------------------

inline constexpr int DataPageSize = 8192;
inline constexpr int DataPageFooterSize = 12;
inline constexpr int DataPagePayloadSize = DataPageSize - DataPageFooterSize;  // 8180

// Trailer of a data page: previous page number, the two stream sizes, the checksum.
inline constexpr int prevPageIdx = DataPagePayloadSize;      // 8180, uint32
inline constexpr int valuesSizeIdx = prevPageIdx + 4;        // 8184, uint16
inline constexpr int timestampsSizeIdx = valuesSizeIdx + 2;  // 8186, uint16
inline constexpr int dataCRC32Idx = timestampsSizeIdx + 2;   // 8188, uint32

inline constexpr int IndexPageSize = 1024;
inline constexpr int IndexPageFooterSize = 7;
inline constexpr int IndexRecordSize = 8;  // timestamp uint32, page number uint32
inline constexpr int maxRecordsOnIndexPage =
    (IndexPageSize - IndexPageFooterSize) / IndexRecordSize;  // 127

// Trailer of an index page: zero-level flag, record count, checksum (byte 1016 is reserved).
inline constexpr int isZeroLevelIdx = IndexPageSize - IndexPageFooterSize;  // 1017
inline constexpr int indexRecordsCountIdx = isZeroLevelIdx + 1;             // 1018, uint16
inline constexpr int indexCRC32Idx = indexRecordsCountIdx + 2;              // 1020, uint32

// ---- shared page buffers ------------------------------------------------------------------

// A page buffer shared by the metric that fills it and the writer that seals and writes it.
// Data pages are DataPageSize bytes, index pages IndexPageSize bytes.
using PageBuffer = std::shared_ptr<std::vector<uint8_t>>;

// Returns a new zero-filled buffer of `size` bytes.
inline PageBuffer NewPageBuffer(size_t size) {
  return std::make_shared<std::vector<uint8_t>>(size, uint8_t{0});
}

// ---- storage items (worker -> writer) -----------------------------------------------------

// One page that an append completed. Content is a whole DataPageSize buffer with both
// streams in place and the trailer not yet written; the writer seals it in place.
struct DataPayload {
  uint32_t Since = 0;  // the timestamp under which the page is indexed
  PageBuffer Content;
  int TimestampsSize = 0;
  int ValuesSize = 0;
};

// The unsealed last index page of one index level: an IndexPageSize buffer whose first
// RecordsCount records are written. A metric lists its tails level 0 first.
struct IndexLevelTail {
  PageBuffer Buffer;
  int RecordsCount = 0;
};

struct MetricAdd {
  uint32_t MetricID = 0;
  zolt::MetricType MetricType = zolt::Cumulative;
  uint8_t FracDigits = 0;
};

// Deletion of a metric; the page numbers it frees are logged, and become free again from a
// batch after the one that logs them, once no list may still read them (storage/writer.h).
struct MetricDelete {
  uint32_t MetricID = 0;
  std::vector<uint32_t> FreeIndexPages;
  std::vector<uint32_t> FreeDataPages;
};

// Deletion of a metric's measures; its freed page numbers are handled as a metric deletion's.
struct MeasuresDelete {
  uint32_t MetricID = 0;
  std::vector<uint32_t> FreeIndexPages;
  std::vector<uint32_t> FreeDataPages;
};

// An append that grew the head data page without filling it. Timestamps and Values view
// the bytes this append changed at the growing end of each stream in the metric's head
// page; the metric keeps that page alive and untouched until the commit.
struct MeasuresAppend {
  uint32_t MetricID = 0;
  int TimestampsRewindOffset = 0;  // 0..15
  std::span<const uint8_t> Timestamps;
  int ValuesRewindOffset = 0;  // 0..15
  std::span<const uint8_t> Values;
};

// An append that completed one or more pages. DataPages holds the completed head page first,
// then any further full pages in chain order (at least one page in all). Timestamps and
// Values are the last bytes put into the completed head page (views into DataPages[0]);
// TailTimestamps and TailValues view the whole streams of the new head page. LastPageNo is
// the metric's newest sealed page before this append (0 if none); IndexLevelTails are the
// metric's tails, level 0 first, which the writer extends and seals in place. Every view and
// buffer stays alive and untouched by the worker until the commit.
struct MeasuresAppendWithGrow {
  uint32_t MetricID = 0;
  uint32_t LastPageNo = 0;
  int TimestampsRewindOffset = 0;
  std::span<const uint8_t> Timestamps;
  int ValuesRewindOffset = 0;
  std::span<const uint8_t> Values;
  std::vector<DataPayload> DataPages;
  std::span<const uint8_t> TailTimestamps;
  std::span<const uint8_t> TailValues;
  std::vector<IndexLevelTail> IndexLevelTails;
};

// An item of the storage inbox. The empty item is ignored by the writer.
using StorageItem = std::variant<std::monostate, MetricAdd, MetricDelete, MeasuresDelete,
                                 MeasuresAppend, MeasuresAppendWithGrow>;

using StorageInbox = inbox::Inbox<StorageItem>;

// ---- commits (writer -> worker) -----------------------------------------------------------
// A commit tells the worker that its item is in a synced log packet and its pages are
// written: the worker then applies it to the metric named by MetricID and answers the
// requester that waits on that metric with the answer it decided when it made the item.

struct MetricAddCommited {
  uint32_t MetricID = 0;
};

struct MetricDeleteCommited {
  uint32_t MetricID = 0;
};

struct MeasuresDeleteCommited {
  uint32_t MetricID = 0;
};

struct MeasuresAppendCommited {
  uint32_t MetricID = 0;
};

// LastPageNo is the number of the last data page this append sealed; Index holds the
// metric's new level tails (every level, level 0 first), owned by the worker from now on.
struct MeasuresAppendWithGrowCommited {
  uint32_t MetricID = 0;
  uint32_t LastPageNo = 0;
  std::vector<IndexLevelTail> Index;
};

// One commit per item of a batch, in item order. The writer never sends the empty one.
using Commit =
    std::variant<std::monostate, MetricAddCommited, MetricDeleteCommited, MeasuresDeleteCommited,
                 MeasuresAppendCommited, MeasuresAppendWithGrowCommited>;

// What the writer pushes into the worker inbox after each batch. Only a log rotation sets
// SnapshotNumberCh and the free-list fields: the worker applies the commits, writes the
// snapshot with that free-list state and sends the snapshot's number on SnapshotNumberCh.
// IndexPageNumbers and DataPageNumbers view the free lists' own arrays; they stay valid and
// unchanged only until the number is sent, and the worker must not keep them.
struct Changes {
  std::vector<Commit> Commits;
  inbox::ResultCh<int64_t> SnapshotNumberCh;  // null unless rotating
  int64_t FrozenIndexPagesCount = 0;
  std::span<const uint32_t> IndexPageNumbers;
  int64_t FrozenDataPagesCount = 0;
  std::span<const uint32_t> DataPageNumbers;
};

// ---- pages to write -----------------------------------------------------------------------

// A sealed page and its number; it lies at byte offset (PageNo - 1) x page size.
struct PageToWrite {
  uint32_t PageNo = 0;
  PageBuffer Content;
};

}  // namespace zolt::storage
