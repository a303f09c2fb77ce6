#pragma once
// ReplayMetric is one metric's state as start-up recovery rebuilds it: loaded from the
// snapshot and brought up to date by the log records. The worker builds its metrics from
// these records. The composers rebuild, for the log's last packet, the head pages that the
// writer sealed, so that recovery can write them back. Used by recovery alone, before any
// other task runs.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bin/io/error.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "storage/items.h"
#include "storage/wal_records.h"
#include "zolt/zolt.h"

namespace zolt::storage {

// What replaying one grow record gives: the pages to write back (only for the log's last
// packet) and the numbers the record took for its sealed pages, counted as reused and
// listed whatever their flag.
struct ReplayMeasuresAppendWithGrowResult {
  std::vector<PageToWrite> IndexPagesToRewrite;
  std::vector<PageToWrite> DataPagesToRewrite;
  int ReusedIndexPagesCount = 0;
  int ReusedDataPagesCount = 0;
  std::vector<uint32_t> IndexPagesTaken;
  std::vector<uint32_t> DataPagesTaken;
};

struct ReplayMetric {
  zolt::MetricType MetricType = zolt::Cumulative;
  uint8_t FracDigits = 0;
  uint32_t LastPageNo = 0;  // the newest sealed data page, 0 if none
  // The head data page as a head buffer (storage/head_page.h): grown with its streams, null
  // while they are empty.
  PageBuffer Buf;
  int TimestampsSize = 0;
  int ValuesSize = 0;
  std::vector<IndexLevelTail> IndexLevelTails;  // level 0 first
  // Set by recovery once it has read both head streams whole: what their compressors
  // resume from, so that the worker rebuilds them without reading the streams again. Any
  // change below clears it.
  struct CheckedHead {
    enc::TimeDeltaCompressor::Resume Timestamps;
    enc::ValueDeltaCompressor::Resume Values;
  };
  std::optional<CheckedHead> Checked;

  // A metric without measures: no head buffer, no sealed pages, no index.
  static ReplayMetric New(zolt::MetricType metricType, uint8_t fracDigits);

  // Lays the record's bytes over the growing ends of the two streams. Fails, changing
  // nothing, when they would not fit the page.
  bin::Result<void> MeasuresAppend(const MeasuresAppendView& rec);
  bin::Result<void> MeasuresAppend(const MeasuresAppendRecord& rec) {
    return MeasuresAppend(ViewOf(rec));
  }

  // Completes the head page and any further pages, moves to the record's new head page and
  // updates the index level tails. With isLastPacket the sealed pages are rebuilt for
  // writing back; a rebuilt head page whose checksum differs from the logged one stops the
  // process (WALReplayFailed). Fails, changing nothing, on a record that does not fit the
  // metric's state.
  bin::Result<ReplayMeasuresAppendWithGrowResult> MeasuresAppendWithGrow(
      bool isLastPacket, const MeasuresAppendWithGrowView& rec);
  bin::Result<ReplayMeasuresAppendWithGrowResult> MeasuresAppendWithGrow(
      bool isLastPacket, const MeasuresAppendWithGrowRecord& rec) {
    return MeasuresAppendWithGrow(isLastPacket, ViewOf(rec));
  }

  // Leaves the metric as a committed deletion of its measures does: type and digits kept,
  // an empty head page, no sealed pages, no index.
  void MeasuresDelete();
};

// The metrics that recovery rebuilds, by metric ID.
using ReplayMetrics = std::unordered_map<uint32_t, ReplayMetric>;

// Rebuilds the head data page that `tail` completed from the metric's head page: the
// logged bytes laid over it, the page's last timestamp put into the anchor as the worker
// does before handing a page over, then sealed. Stops the process (WALReplayFailed) when
// the checksum differs from tail.CRC32. The metric must hold room for the bytes (checked by
// MeasuresAppendWithGrow).
PageToWrite composeHeadDataPage(const ReplayMetric& m, const DataPageTailView& tail);

// Rebuilds the first index page that a grow record sealed on `level`: the level tail's
// records followed by head.Records, sealed. Stops the process (WALReplayFailed) when the
// checksum differs from head.CRC32. The level must exist and the records fit one page.
PageToWrite composeHeadIndexPage(const ReplayMetric& m, int level, const IndexPageTailView& head);

}  // namespace zolt::storage
