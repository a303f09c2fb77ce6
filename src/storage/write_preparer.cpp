/*
 * Turns a batch of items into one checksummed packet plus the pages and commits that go with it.
 * Prepare checks the buffers of grow items, then packs all items through one sink, so records
 * stand in item order. Grow items with completed pages pass through the ingester, which numbers
 * and seals them; prepareGrow then lists the pages for writing and logs just the new part of the
 * first page of each kind. Results gather in current, which is moved out at the end.
 */
#include "storage/write_preparer.h"

#include <fmt/format.h>

#include <type_traits>

#include "bin/little/little.h"
#include "storage/wal_records.h"

namespace zolt::storage {

namespace little = bin::little;

namespace {

// A null buffer counts as size 0 and is refused, except on an index level without records, whose
// buffer is not looked at.
bin::Result<void> CheckGrow(const MeasuresAppendWithGrow& item) {
  for (const DataPayload& p : item.DataPages) {
    const size_t size = p.Content ? p.Content->size() : 0;
    if (size != static_cast<size_t>(DataPageSize))
      return bin::Fail(fmt::format("wrong data page size: {}", size));
  }
  for (const IndexLevelTail& t : item.IndexLevelTails) {
    if (t.RecordsCount <= 0) continue;
    const size_t size = t.Buffer ? t.Buffer->size() : 0;
    if (size != static_cast<size_t>(IndexPageSize))
      return bin::Fail(fmt::format("wrong index page size: {}", size));
    if (t.RecordsCount > maxRecordsOnIndexPage)
      return bin::Fail(fmt::format("index level tail of {} records", t.RecordsCount));
  }
  return {};
}

std::vector<uint8_t> Slice(const PageBuffer& buf, int from, int to) {
  return std::vector<uint8_t>(buf->begin() + from, buf->begin() + to);
}

}  // namespace

void WritePreparer::Reset() {
  packetBuffer.clear();
  current = PreparedData{};
}

bin::Result<PreparedData> WritePreparer::Prepare(std::span<const StorageItem> items) {
  Reset();
  // This is a separate pass because Ingest takes page numbers: if a bad third item were found only
  // while packing, the first two might already have used some up.
  for (const StorageItem& item : items) {
    if (const auto* g = std::get_if<MeasuresAppendWithGrow>(&item)) {
      if (auto ok = CheckGrow(*g); !ok) return bin::Fail(ok.error());
    }
  }

  packetBuffer.resize(packetSizeReserve, 0);
  PacketSink sink(packetBuffer);
  current.Commits.reserve(items.size());
  for (const StorageItem& item : items) {
    std::visit(
        [&](const auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, MetricAdd>) {
            MetricAddRecord{it.MetricID, it.MetricType, it.FracDigits}.Pack(sink);
            current.Commits.emplace_back(MetricAddCommited{it.MetricID});
          } else if constexpr (std::is_same_v<T, MetricDelete> ||
                               std::is_same_v<T, MeasuresDelete>) {
            // Both deletions share one layout: a code byte, four little-endian bytes of metric ID,
            // the index page numbers, then the data page numbers. Only the code tells them apart.
            const uint8_t code =
                std::is_same_v<T, MetricDelete> ? CodeMetricDelete : CodeMeasuresDelete;
            uint8_t head[5] = {code};
            little::PutUint32(std::span<uint8_t>(head + 1, 4), it.MetricID);
            sink.Write(head);
            packPageNumbers(sink, it.FreeIndexPages);
            packPageNumbers(sink, it.FreeDataPages);
            if constexpr (std::is_same_v<T, MetricDelete>)
              current.Commits.emplace_back(MetricDeleteCommited{it.MetricID});
            else
              current.Commits.emplace_back(MeasuresDeleteCommited{it.MetricID});
          } else if constexpr (std::is_same_v<T, MeasuresAppend>) {
            packMeasuresAppend(sink, it.MetricID, it.TimestampsRewindOffset, it.Timestamps,
                               it.ValuesRewindOffset, it.Values);
            current.Commits.emplace_back(MeasuresAppendCommited{it.MetricID});
          } else if constexpr (std::is_same_v<T, MeasuresAppendWithGrow>) {
            prepareGrow(it, sink, current);
          }
        },
        item);
  }
  current.Packet = finalizePacket(packetBuffer, sink.Sum32());
  // The lists move to the caller, but Packet still points into packetBuffer, which stays here; the
  // Reset in the next Prepare gives current fresh lists.
  return std::move(current);
}

void WritePreparer::prepareGrow(const MeasuresAppendWithGrow& item, bin::Writer& sink,
                                PreparedData& out) {
  MeasuresAppendWithGrowCommited commit{item.MetricID, 0, {}};
  if (item.DataPages.empty()) {
    // Nothing was completed: the bytes are logged as a plain append and the tails stay.
    packMeasuresAppend(sink, item.MetricID, item.TimestampsRewindOffset, item.Timestamps,
                       item.ValuesRewindOffset, item.Values);
    commit.Index = item.IndexLevelTails;
    out.Commits.emplace_back(std::move(commit));
    return;
  }

  IngestResult ingested = ingester.Ingest(item.LastPageNo, item.IndexLevelTails, item.DataPages);

  for (const SealedDataPage& p : ingested.DataPages)
    out.WriteToData.push_back(PageToWrite{p.PageNo, p.Content});
  for (const SealedIndexLevel& level : ingested.Levels) {
    for (const SealedIndexPage& p : level.IndexPages)
      out.WriteToIndex.push_back(PageToWrite{p.PageNo, p.Content});
  }

  MeasuresAppendWithGrowRecord rec;
  rec.MetricID = item.MetricID;
  // The first page may hold bytes that earlier appends already logged, so the record gives only
  // this item's bytes for it, with the number and checksum of the sealed page. Of three sealed
  // pages, one goes to DataPageTail and two to DataPages.
  const SealedDataPage& head = ingested.DataPages.front();
  rec.DataPageTail.PageNo = head.PageNo;
  rec.DataPageTail.Reused = head.Reused;
  rec.DataPageTail.PrevPageNo = item.LastPageNo;
  rec.DataPageTail.CRC32 = little::LoadUint32(head.Content->data() + dataCRC32Idx);
  rec.DataPageTail.TimestampsRewindOffset = item.TimestampsRewindOffset;
  rec.DataPageTail.Timestamps.assign(item.Timestamps.begin(), item.Timestamps.end());
  rec.DataPageTail.ValuesRewindOffset = item.ValuesRewindOffset;
  rec.DataPageTail.Values.assign(item.Values.begin(), item.Values.end());
  rec.DataPages.assign(ingested.DataPages.begin() + 1, ingested.DataPages.end());
  rec.TailTimestamps.assign(item.TailTimestamps.begin(), item.TailTimestamps.end());
  rec.TailValues.assign(item.TailValues.begin(), item.TailValues.end());

  commit.Index.reserve(ingested.Levels.size());
  for (SealedIndexLevel& level : ingested.Levels) {
    // Both are byte offsets. Records before skip are left out of the log record: a level with
    // SkipRecords 3 and 5 tail records that sealed no page logs records 3 and 4, counted from 0.
    const int skip = level.SkipRecords * IndexRecordSize;
    const int tail = level.TailRecordsCount * IndexRecordSize;
    if (!level.IndexPages.empty()) {
      ChangedIndexLevel changed;
      const SealedIndexPage& first = level.IndexPages.front();
      changed.IndexPageTail = IndexPageTail{
          first.PageNo, first.Reused, little::LoadUint32(first.Content->data() + indexCRC32Idx),
          Slice(first.Content, skip, maxRecordsOnIndexPage * IndexRecordSize)};
      changed.IndexPages.assign(level.IndexPages.begin() + 1, level.IndexPages.end());
      // After a page is sealed, the skipped records lie in that page and not in the new tail, so
      // the tail is copied from 0.
      changed.TailRecords = Slice(level.TailRecords, 0, tail);
      rec.ChangedIndexLevels.push_back(std::move(changed));
    } else if (level.SkipRecords != level.TailRecordsCount) {
      ChangedIndexLevel changed;
      changed.TailRecords = Slice(level.TailRecords, skip, tail);
      rec.ChangedIndexLevels.push_back(std::move(changed));
    }
    // The buffer is moved only after the slices above have read it. Unchanged levels are passed on
    // too, so the commit has an entry for each level even where the record has none.
    commit.Index.push_back(IndexLevelTail{std::move(level.TailRecords), level.TailRecordsCount});
  }
  rec.Pack(sink);

  commit.LastPageNo = ingested.DataPages.back().PageNo;
  out.Commits.emplace_back(std::move(commit));
}

}  // namespace zolt::storage
