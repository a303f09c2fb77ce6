/*
 * Turns measures into little-endian period records for a responder, through two writers built
 * alike. A measure's key comes from time2period; gather absorbs the measure when the key is that
 * of the open period, otherwise feed packs and emits the open period, emits blanks for the gap and
 * opens the next. A record thus waits for the first measure outside its period, and the oldest one
 * waits for Close, which must follow the last feed. The scratch array arr holds one record at a
 * time, so each pack is followed by its emit before the next pack.
 */
#include "transform/aggregate.h"

#include <fmt/format.h>

#include <bit>

#include "bin/little/little.h"

namespace zolt::transform {

namespace {

// The constructor drops flag bits outside this mask, so the record size and the packed fields
// agree on one set.
constexpr uint8_t knownAggregates = AggregateMin | AggregateMax | AggregateAvg;

void putFloat(uint8_t* p, double v) {
  bin::little::StoreFloat64(p, v);
}
void putUint32(uint8_t* p, uint32_t v) {
  bin::little::StoreUint32(p, v);
}

bool knownGroupBy(uint8_t g) {
  return g == GroupByHour || g == GroupByDay || g == GroupByMonth;
}

// Keeps the first error of a sequence of sends.
void keepFirst(bin::Result<void>& first, bin::Result<void> next) {
  // A later success does not clear an earlier failure, so feed can finish its state changes and
  // still report what went wrong first.
  if (first && !next) first = std::move(next);
}

}  // namespace

// ---- InstantPeriodsWriter -----------------------------------------------------------------

bin::Result<std::unique_ptr<InstantPeriodsWriter>> NewInstantPeriodsWriter(
    const InstantPeriodsWriterOptions& opt) {
  if (opt.Dst == nullptr) return bin::Fail("Dst option is required");
  if (opt.FirstHourOfDay < 0 || opt.FirstHourOfDay > 23)
    return bin::Fail(fmt::format("wrong FirstHourOfDay option: {}", opt.FirstHourOfDay));
  if ((opt.AggregateFuncs & knownAggregates) == 0)
    return bin::Fail("AggregateFuncs option is required");
  if (!knownGroupBy(opt.GroupBy))
    return bin::Fail(fmt::format("unknown groupBy {} option", opt.GroupBy));
  // Created with new because std::make_unique cannot reach the private constructor. The
  // constructor dereferences Dst and casts GroupBy without looking, so the checks above must come
  // first.
  return std::unique_ptr<InstantPeriodsWriter>(new InstantPeriodsWriter(opt));
}

// The initializers depend on the declaration order in the class: aggregateFuncs is set before
// recordSize counts its bits, and groupBy and firstHourOfDay before time2period reads them.
// Minimum and average alone give 12 + 8 * 2 = 28 bytes.
InstantPeriodsWriter::InstantPeriodsWriter(const InstantPeriodsWriterOptions& opt)
    : aggregateFuncs(opt.AggregateFuncs & knownAggregates),
      recordSize(12 + 8 * std::popcount(aggregateFuncs)),
      responder(*opt.Dst),
      groupBy(static_cast<GroupBy>(opt.GroupBy)),
      firstHourOfDay(opt.FirstHourOfDay),
      time2period(groupBy, firstHourOfDay) {}

// Measures come newest first, so the one that opens a period also marks its end.
void InstantPeriodsWriter::startPeriod(uint32_t timestamp, double value) {
  endTimestamp = timestamp;
  min = max = total = value;
  entries = 1;
}

// An aggregate that is not asked for leaves no hole: with minimum and average, the minimum is at
// byte 12 and the average at 20. The division needs entries above 0, which both callers check. The
// key is narrowed to 32 bits only in the record; feed compares the wide value.
void InstantPeriodsWriter::packPeriod(uint32_t start) {
  uint8_t* p = arr.data();
  putUint32(p, static_cast<uint32_t>(currentPeriod));
  putUint32(p + 4, start);
  putUint32(p + 8, endTimestamp);
  p += 12;
  if (aggregateFuncs & AggregateMin) {
    putFloat(p, min);
    p += 8;
  }
  if (aggregateFuncs & AggregateMax) {
    putFloat(p, max);
    p += 8;
  }
  if (aggregateFuncs & AggregateAvg) putFloat(p, total / static_cast<double>(entries));
}

void InstantPeriodsWriter::packBlank() {
  // arr still holds the previous record, so it is cleared first; start, end and aggregates of a
  // blank all read 0.
  arr.fill(0);
  putUint32(arr.data(), static_cast<uint32_t>(currentPeriod));
}

bin::Result<void> InstantPeriodsWriter::emit(bool noSend) {
  std::span<const uint8_t> rec(arr.data(), recordSize);
  if (noSend) {
    responder.BufferRecord(rec);
    return {};
  }
  return responder.AppendRecord(rec);
}

// A measure of the period being gathered: the common case, kept apart from the rest of a feed.
bool InstantPeriodsWriter::gather(timeutil::Instant k, uint32_t timestamp, double value) {
  // currentPeriod starts at 0, which can also be a real key (the first hour of 1970 in UTC), so
  // entries decides whether a period is open.
  if (k != currentPeriod || entries == 0) return false;
  // Both bounds began at the same measure, so a value cannot pass both and one branch is enough.
  // Values 4, 1, 7 leave min 1, max 7 and an average of 12 / 3 = 4.
  if (value < min)
    min = value;
  else if (value > max)
    max = value;
  total += value;
  ++entries;
  lastTimestamp = timestamp;
  return true;
}

bin::Result<void> InstantPeriodsWriter::feed(timeutil::Instant k, uint32_t timestamp, double value,
                                             bool noSend) {
  bin::Result<void> sent;
  if (entries == 0) {
    currentPeriod = k;
    startPeriod(timestamp, value);
  } else {
    // The start written is the time of the incoming measure, which with newest-first feeding lies
    // before the period it closes.
    packPeriod(timestamp);
    keepFirst(sent, emit(noSend));
    // With day 10 open and a measure from day 7, this emits blanks for 9 and 8 and stops at 7,
    // which gets a real record later. A key above the open one gives no blanks, and a step that
    // does not go lower ends the loop instead of repeating forever.
    while (k < currentPeriod) {
      const timeutil::Instant prev = time2period.decrementPeriod(currentPeriod);
      if (prev >= currentPeriod || k >= prev) break;
      currentPeriod = prev;
      packBlank();
      keepFirst(sent, emit(noSend));
    }
    // The new period opens even if a send above failed, so the state keeps up with the measures
    // fed.
    currentPeriod = k;
    startPeriod(timestamp, value);
  }
  lastTimestamp = timestamp;
  return sent;
}

// The result of feed can be dropped because emit reports no failure when noSend is set.
void InstantPeriodsWriter::FeedNoSend(uint32_t timestamp, double value) {
  const timeutil::Instant k = time2period(timestamp);
  if (gather(k, timestamp, value)) [[likely]]
    return;
  (void)feed(k, timestamp, value, true);
}

bin::Result<void> InstantPeriodsWriter::Feed(uint32_t timestamp, double value) {
  const timeutil::Instant k = time2period(timestamp);
  if (gather(k, timestamp, value)) [[likely]]
    return {};
  return feed(k, timestamp, value, false);
}

// values needs at least as many elements as timestamps. The loop stops at the first failure; the
// measure that met it has already been taken in, the ones after it have not.
bin::Result<void> InstantPeriodsWriter::FeedMeasures(std::span<const uint32_t> timestamps,
                                                     std::span<const double> values) {
  for (size_t i = 0; i < timestamps.size(); ++i) {
    if (auto fed = InstantPeriodsWriter::Feed(timestamps[i], values[i]); !fed) return fed;
  }
  return {};
}

bin::Result<void> InstantPeriodsWriter::Close() {
  if (entries > 0) {
    // No older measure came to supply the start, so the period's own oldest one does.
    packPeriod(lastTimestamp);
    entries = 0;  // a Close tried again after a failed send must not add the record twice
    if (auto sent = emit(false); !sent) return sent;
  }
  return responder.Flush();
}

// ---- CumulativePeriodsWriter --------------------------------------------------------------

bin::Result<std::unique_ptr<CumulativePeriodsWriter>> NewCumulativePeriodsWriter(
    const CumulativePeriodsWriterOptions& opt) {
  if (opt.Dst == nullptr) return bin::Fail("Dst option is required");
  if (opt.FirstHourOfDay < 0 || opt.FirstHourOfDay > 23)
    return bin::Fail(fmt::format("wrong firstHourOfDay option: {}", opt.FirstHourOfDay));
  if (!knownGroupBy(opt.GroupBy))
    return bin::Fail(fmt::format("unknown groupBy {} option", opt.GroupBy));
  return std::unique_ptr<CumulativePeriodsWriter>(new CumulativePeriodsWriter(opt));
}

CumulativePeriodsWriter::CumulativePeriodsWriter(const CumulativePeriodsWriterOptions& opt)
    : responder(*opt.Dst),
      firstHourOfDay(opt.FirstHourOfDay),
      groupBy(static_cast<GroupBy>(opt.GroupBy)),
      time2period(groupBy, firstHourOfDay) {}

void CumulativePeriodsWriter::packPeriod(uint32_t startTimestamp, double startValue) {
  uint8_t* p = arr.data();
  putUint32(p, static_cast<uint32_t>(currentPeriod));
  putUint32(p + 4, startTimestamp);
  putUint32(p + 8, endTimestamp);
  putFloat(p + 12, startValue);
  putFloat(p + 20, endValue);
}

void CumulativePeriodsWriter::packBlank() {
  arr.fill(0);
  putUint32(arr.data(), static_cast<uint32_t>(currentPeriod));
}

bin::Result<void> CumulativePeriodsWriter::emit(bool noSend) {
  if (noSend) {
    responder.BufferRecord(arr);
    return {};
  }
  return responder.AppendRecord(arr);
}

bool CumulativePeriodsWriter::gather(timeutil::Instant k, uint32_t timestamp, double value) {
  // endTimestamp doubles as the sign that a period is open, the part entries plays in the other
  // writer.
  if (k != currentPeriod || endTimestamp == 0) return false;
  // Only the latest reading fed is remembered, for Close to use as the start of the oldest period;
  // those between are not needed.
  lastTimestamp = timestamp;
  lastValue = value;
  return true;
}

bin::Result<void> CumulativePeriodsWriter::feed(timeutil::Instant k, uint32_t timestamp,
                                                double value, bool noSend) {
  bin::Result<void> sent;
  if (endTimestamp == 0) {
    endTimestamp = timestamp;
    endValue = value;
    currentPeriod = k;
  } else {
    // One reading closes the open period and opens its own. If day 10 ended at 130 and the next
    // reading is 100 from day 7, day 10 gets start 100 and end 130. The whole increase of 30 lands
    // there, while the blanks for 9 and 8 carry zeros.
    packPeriod(timestamp, value);
    keepFirst(sent, emit(noSend));
    while (k < currentPeriod) {
      const timeutil::Instant prev = time2period.decrementPeriod(currentPeriod);
      if (prev >= currentPeriod || k >= prev) break;
      currentPeriod = prev;
      packBlank();
      keepFirst(sent, emit(noSend));
    }
    currentPeriod = k;
    endTimestamp = timestamp;
    endValue = value;
  }
  lastTimestamp = timestamp;
  lastValue = value;
  return sent;
}

void CumulativePeriodsWriter::FeedNoSend(uint32_t timestamp, double value) {
  const timeutil::Instant k = time2period(timestamp);
  if (gather(k, timestamp, value)) [[likely]]
    return;
  (void)feed(k, timestamp, value, true);
}

bin::Result<void> CumulativePeriodsWriter::Feed(uint32_t timestamp, double value) {
  const timeutil::Instant k = time2period(timestamp);
  if (gather(k, timestamp, value)) [[likely]]
    return {};
  return feed(k, timestamp, value, false);
}

bin::Result<void> CumulativePeriodsWriter::FeedMeasures(std::span<const uint32_t> timestamps,
                                                        std::span<const double> values) {
  for (size_t i = 0; i < timestamps.size(); ++i) {
    if (auto fed = CumulativePeriodsWriter::Feed(timestamps[i], values[i]); !fed) return fed;
  }
  return {};
}

bin::Result<void> CumulativePeriodsWriter::Close() {
  if (endTimestamp != 0) {
    // A period with a single reading starts and ends on it, an increase of 0.
    if (endTimestamp == lastTimestamp)
      packPeriod(endTimestamp, endValue);
    else
      packPeriod(lastTimestamp, lastValue);
    // Cleared before the send, so a second Close after a failure goes straight to the flush.
    endTimestamp = 0;
    if (auto sent = emit(false); !sent) return sent;
  }
  return responder.Flush();
}

}  // namespace zolt::transform
