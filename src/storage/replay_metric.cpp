/*
 * Replays append, grow and delete records onto a metric held in memory. A grow record is checked
 * whole first, then the index levels are updated from level 0 up, then the data pages are
 * collected and the head is replaced by the record's new one. For the log's last packet the sealed
 * head pages are rebuilt from the old state, so each is composed before that state is overwritten.
 * Values grow from the front of the payload and timestamps back from its end, so one limit covers
 * both.
 */
#include "storage/replay_metric.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "enc/time_delta.h"
#include "storage/head_page.h"
#include "storage/page_ingester.h"
#include "zolt/abort.h"

namespace zolt::storage {

namespace {

// Where bytes laid over the growing ends of a head page's streams go, and the sizes after.
// The timestamp bytes start the timestamp stream, wherever its buffer ends.
struct Placement {
  int timestampsSize = 0;
  int valuesAt = 0;  // offset of the new value bytes
  int valuesSize = 0;
};

// A rewind takes bytes off a stream's growing end before the new ones go on. With 10 timestamp and
// 20 value bytes, rewinds of 2 and 3, and 5 and 6 new bytes, the result is 13 timestamp bytes,
// valuesAt 17 and 23 value bytes. Bounding the new sizes first keeps the casts to int and the sums
// from overflowing.
bin::Result<Placement> place(int timestampsSize, int valuesSize, int timestampsRewind,
                             size_t timestamps, int valuesRewind, size_t values) {
  if (timestampsRewind < 0 || timestampsRewind > timestampsSize || valuesRewind < 0 ||
      valuesRewind > valuesSize || timestamps > size_t{DataPagePayloadSize} ||
      values > size_t{DataPagePayloadSize})
    return bin::Fail(fmt::format("rewinds {}/{} and {}/{} bytes do not fit streams of {}/{} bytes",
                                 timestampsRewind, timestamps, valuesRewind, values, timestampsSize,
                                 valuesSize));
  Placement p;
  p.timestampsSize = timestampsSize + static_cast<int>(timestamps) - timestampsRewind;
  p.valuesAt = valuesSize - valuesRewind;
  p.valuesSize = p.valuesAt + static_cast<int>(values);
  if (p.timestampsSize + p.valuesSize > DataPagePayloadSize)
    return bin::Fail(fmt::format("streams of {} and {} bytes overflow the page", p.timestampsSize,
                                 p.valuesSize));
  return p;
}

// The head buffer must have room for the sizes after.
void layDown(const PageBuffer& page, const Placement& p, std::span<const uint8_t> timestamps,
             std::span<const uint8_t> values) {
  const std::span<uint8_t> payload = HeadPayload(page);
  // The new bytes begin at the stream's new start, counted back from the payload's end, and run
  // over the rewound ones: in a 100-byte payload with 13 timestamp bytes, 5 new bytes fill offsets
  // 87 to 91.
  if (!timestamps.empty())
    std::memcpy(payload.data() + payload.size() - static_cast<size_t>(p.timestampsSize),
                timestamps.data(), timestamps.size());
  if (!values.empty()) std::memcpy(payload.data() + p.valuesAt, values.data(), values.size());
}

// Checks a grow record against the metric before anything changes.
bin::Result<void> checkGrow(const ReplayMetric& m, const MeasuresAppendWithGrowView& rec) {
  const DataPageTailView& t = rec.DataPageTail;
  if (auto p = place(m.TimestampsSize, m.ValuesSize, t.TimestampsRewindOffset, t.Timestamps.size(),
                     t.ValuesRewindOffset, t.Values.size());
      !p)
    return bin::Fail(p.error().Wrap("head data page"));
  if (rec.TailTimestamps.size() + rec.TailValues.size() > size_t{DataPagePayloadSize})
    return bin::Fail(fmt::format("new head page streams of {} and {} bytes overflow the page",
                                 rec.TailTimestamps.size(), rec.TailValues.size()));
  const size_t levels = m.IndexLevelTails.size();
  for (size_t l = 0; l < rec.ChangedIndexLevels.size(); ++l) {
    const ChangedIndexLevelView& c = rec.ChangedIndexLevels[l];
    const size_t tail = c.TailRecords.size() / IndexRecordSize;
    // A level the metric does not have yet holds no records, so it has no head page to complete,
    // and it must bring at least one record.
    if (l >= levels) {
      if (c.IndexPageTail)
        return bin::Fail(fmt::format("index level {} is new but seals a page", l));
      if (tail == 0 || tail > size_t{maxRecordsOnIndexPage})
        return bin::Fail(fmt::format("new index level {} of {} records", l, tail));
      continue;
    }
    // When a page is sealed, the held and the logged records share it and the tail starts afresh,
    // so the two are bounded apart. Otherwise the tail joins the held records: with 120 held, 7
    // more fit a page of 127 and 8 fail.
    const size_t held = static_cast<size_t>(m.IndexLevelTails[l].RecordsCount);
    if (c.IndexPageTail) {
      if (held + c.IndexPageTail->Records.size() / IndexRecordSize > size_t{maxRecordsOnIndexPage})
        return bin::Fail(fmt::format("index level {}: {} records and {} more overflow a page", l,
                                     held, c.IndexPageTail->Records.size() / IndexRecordSize));
      if (tail > size_t{maxRecordsOnIndexPage})
        return bin::Fail(fmt::format("index level {}: a tail of {} records", l, tail));
    } else if (held + tail > size_t{maxRecordsOnIndexPage}) {
      return bin::Fail(
          fmt::format("index level {}: {} records and {} more overflow a page", l, held, tail));
    }
  }
  return {};
}

// A page logged whole, copied out of the log for writing back.
PageToWrite loggedPage(const LoggedPage& p) {
  return PageToWrite{p.PageNo,
                     std::make_shared<std::vector<uint8_t>>(p.Content.begin(), p.Content.end())};
}

}  // namespace

ReplayMetric ReplayMetric::New(zolt::MetricType metricType, uint8_t fracDigits) {
  ReplayMetric m;
  m.MetricType = metricType;
  m.FracDigits = fracDigits;
  return m;
}

bin::Result<void> ReplayMetric::MeasuresAppend(const MeasuresAppendView& rec) {
  auto p = place(TimestampsSize, ValuesSize, rec.TimestampsRewindOffset, rec.Timestamps.size(),
                 rec.ValuesRewindOffset, rec.Values.size());
  if (!p) return bin::Fail(p.error());
  Checked.reset();
  // GrowHead gets the sizes from before the append, by which the streams still lie in the buffer;
  // the members change only once the new bytes are down.
  Buf = GrowHead(Buf, ValuesSize, TimestampsSize, p->timestampsSize + p->valuesSize);
  layDown(Buf, *p, rec.Timestamps, rec.Values);
  TimestampsSize = p->timestampsSize;
  ValuesSize = p->valuesSize;
  return {};
}

PageToWrite composeHeadDataPage(const ReplayMetric& m, const DataPageTailView& tail) {
  PageBuffer page = WholeHeadPage(m.Buf, m.ValuesSize, m.TimestampsSize);
  const Placement p = *place(m.TimestampsSize, m.ValuesSize, tail.TimestampsRewindOffset,
                             tail.Timestamps.size(), tail.ValuesRewindOffset, tail.Values.size());
  layDown(page, p, tail.Timestamps, tail.Values);
  // A page that held measures before the append still has its first timestamp in the
  // anchor; the worker put the last one there before handing the page over. On a page that
  // the append began, the logged bytes carry the anchor as the worker left it.
  if (m.TimestampsSize > 0) {
    // Restore needs the completed stream, so this follows layDown, and the anchor has to change
    // before SealDataPage computes the checksum. A failed Restore is not reported here; the
    // checksum comparison below still runs.
    auto c = enc::TimeDeltaCompressor::Restore(
        std::span<uint8_t>(page->data(), DataPagePayloadSize), p.timestampsSize);
    if (c) c->ReplaceSinceWithUntil();
  }
  const uint32_t crc = SealDataPage(*page, tail.PrevPageNo, p.timestampsSize, p.valuesSize);
  if (crc != tail.CRC32)
    Abort(WALReplayFailed,
          fmt::format("calculated CRC {} not equal expected {} of head data page {}", crc,
                      tail.CRC32, tail.PageNo));
  return PageToWrite{tail.PageNo, std::move(page)};
}

PageToWrite composeHeadIndexPage(const ReplayMetric& m, int level, const IndexPageTailView& head) {
  PageBuffer page = NewPageBuffer(IndexPageSize);
  // The level tail is only read here; MeasuresAppendWithGrow replaces it afterwards. With 120
  // records held and 7 logged, the page is sealed with a count of 127.
  const IndexLevelTail& t = m.IndexLevelTails[static_cast<size_t>(level)];
  const size_t held = static_cast<size_t>(t.RecordsCount) * IndexRecordSize;
  if (held > 0) std::memcpy(page->data(), t.Buffer->data(), held);
  if (!head.Records.empty())
    std::memcpy(page->data() + held, head.Records.data(), head.Records.size());
  const int count = t.RecordsCount + static_cast<int>(head.Records.size() / IndexRecordSize);
  const uint32_t crc = SealIndexPage(*page, count, level == 0);
  if (crc != head.CRC32)
    Abort(WALReplayFailed,
          fmt::format("calculated CRC {} not equal expected {} of head page {} on index level {}",
                      crc, head.CRC32, head.PageNo, level));
  return PageToWrite{head.PageNo, std::move(page)};
}

bin::Result<ReplayMeasuresAppendWithGrowResult> ReplayMetric::MeasuresAppendWithGrow(
    bool isLastPacket, const MeasuresAppendWithGrowView& rec) {
  // The steps below change the metric with no way back, so a record that does not fit has to be
  // refused here.
  if (auto ok = checkGrow(*this, rec); !ok) return bin::Fail(ok.error());
  ReplayMeasuresAppendWithGrowResult out;

  for (size_t l = 0; l < rec.ChangedIndexLevels.size(); ++l) {
    const ChangedIndexLevelView& c = rec.ChangedIndexLevels[l];
    if (c.IndexPageTail) {
      // Must run while the level still holds its old tail, which is overwritten below. The page
      // numbers are collected whether or not this is the last packet.
      if (isLastPacket)
        out.IndexPagesToRewrite.push_back(
            composeHeadIndexPage(*this, static_cast<int>(l), *c.IndexPageTail));
      out.IndexPagesTaken.push_back(c.IndexPageTail->PageNo);
      out.ReusedIndexPagesCount += c.IndexPageTail->Reused ? 1 : 0;
    }
    for (const LoggedPage& p : c.IndexPages) {
      if (isLastPacket) out.IndexPagesToRewrite.push_back(loggedPage(p));
      out.IndexPagesTaken.push_back(p.PageNo);
      out.ReusedIndexPagesCount += p.Reused ? 1 : 0;
    }

    const int records = static_cast<int>(c.TailRecords.size() / IndexRecordSize);
    // Pushing a new level makes the next index equal to the size again: with 1 level held, indexes
    // 1 and 2 are both appended here. checkGrow has bounded the records to one page.
    if (l == IndexLevelTails.size()) {
      IndexLevelTail t{NewPageBuffer(IndexPageSize), records};
      std::memcpy(t.Buffer->data(), c.TailRecords.data(), c.TailRecords.size());
      IndexLevelTails.push_back(std::move(t));
      continue;
    }
    IndexLevelTail& t = IndexLevelTails[l];
    // The sealed page took the old records, so the tail starts over; zeroing first removes those
    // that a shorter new tail would leave behind its own.
    if (c.IndexPageTail) {
      std::memset(t.Buffer->data(), 0, t.Buffer->size());
      std::memcpy(t.Buffer->data(), c.TailRecords.data(), c.TailRecords.size());
      t.RecordsCount = records;
    } else {
      const size_t held = static_cast<size_t>(t.RecordsCount) * IndexRecordSize;
      if (!c.TailRecords.empty())
        std::memcpy(t.Buffer->data() + held, c.TailRecords.data(), c.TailRecords.size());
      t.RecordsCount += records;
    }
  }

  const DataPageTailView& head = rec.DataPageTail;
  // The head page is composed from the metric's streams, so this has to precede the reset of Buf
  // and the sizes below. It is listed ahead of the pages that follow it.
  if (isLastPacket) {
    out.DataPagesToRewrite.push_back(composeHeadDataPage(*this, head));
    for (const LoggedPage& p : rec.DataPages) out.DataPagesToRewrite.push_back(loggedPage(p));
  }
  out.DataPagesTaken.push_back(head.PageNo);
  out.ReusedDataPagesCount += head.Reused ? 1 : 0;
  for (const LoggedPage& p : rec.DataPages) {
    out.DataPagesTaken.push_back(p.PageNo);
    out.ReusedDataPagesCount += p.Reused ? 1 : 0;
  }

  Checked.reset();
  ValuesSize = static_cast<int>(rec.TailValues.size());
  TimestampsSize = static_cast<int>(rec.TailTimestamps.size());
  // The new head takes over nothing from the old streams, hence the null buffer and zero sizes.
  // Its values start at offset 0.
  Buf = GrowHead(nullptr, 0, 0, ValuesSize + TimestampsSize);
  layDown(Buf, Placement{TimestampsSize, 0, ValuesSize}, rec.TailTimestamps, rec.TailValues);
  // The further pages come after the completed head page, so the newest sealed page is the last of
  // them, or the head page when there are none.
  LastPageNo = rec.DataPages.empty() ? head.PageNo : rec.DataPages.back().PageNo;
  return out;
}

void ReplayMetric::MeasuresDelete() {
  LastPageNo = 0;
  Checked.reset();
  Buf.reset();
  TimestampsSize = 0;
  ValuesSize = 0;
  IndexLevelTails.clear();
}

}  // namespace zolt::storage
