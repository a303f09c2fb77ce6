/*
 * Checks a page's timestamp and value streams against each other while decoding them, either one
 * measure at a time or into arrays. PageMeasures::Open walks copies of both streams to the end and
 * keeps the originals at the start for Next. DecodedPage::Decode fills its arrays in one go when
 * the page fits the scratch, and otherwise hands over to decodeLarge, which counts everything and
 * saves the positions from which NextPart continues. Decode must have succeeded before the parts
 * or the page's figures are used.
 */
#include "storage/decoded_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace zolt::storage {

namespace {

// Decodes up to room entries of a stream into out; returns how many (fewer: it ran out).
template <class Decompressor, class T>
size_t decodeInto(Decompressor& d, T* out, size_t room) {
  size_t n = 0;
  for (; n < room; ++n) {
    const auto next = d.NextValue();
    if (next.done) break;
    out[n] = next.value;
  }
  return n;
}

// Counts what a stream still holds; the last entry read goes to last.
template <class Decompressor, class T>
int64_t countRest(Decompressor& d, T& last) {
  int64_t n = 0;
  for (;;) {
    const auto next = d.NextValue();
    if (next.done) return n;
    last = next.value;
    ++n;
  }
}

}  // namespace

bin::Result<PageMeasures> PageMeasures::Open(const DataPage& page, zolt::MetricType metricType,
                                             uint8_t fracDigits) {
  auto ts = enc::TimeDeltaDecompressor::OpenSealed(page.Timestamps);
  if (!ts) return bin::Fail(ts.error());
  auto vs = enc::ValueDeltaDecompressor::Open(metricType, fracDigits, page.Values);
  if (!vs) return bin::Fail(vs.error());

  // m takes its own copies of the streams at their start, which the counting below does not move.
  PageMeasures m(page, *ts, *vs);
  // A first pass over copies counts the measures, so that a page whose streams disagree is
  // refused before any of its measures is used.
  enc::TimeDeltaDecompressor tc = *ts;
  enc::ValueDeltaDecompressor vc = *vs;
  for (;;) {
    const NextTimestamp t = tc.NextValue();
    const zolt::NextValue v = vc.NextValue();
    if (t.done != v.done)
      return bin::Fail(
          fmt::format("the page holds {} timestamps than values", t.done ? "fewer" : "more"));
    if (t.done) break;
    // Measures come newest first, so the first timestamp is the newest and the last one seen is
    // the oldest. That is also why testing the oldest alone is enough to find a timestamp 0.
    if (m.count == 0) m.newest = t.value;
    m.oldest = t.value;
    ++m.count;
  }
  if (m.count == 0) return bin::Fail("the page holds no measure");
  if (m.oldest == 0) return bin::Fail("the page holds a measure at timestamp 0");
  return m;
}

bin::Result<void> DecodedPage::Decode(const DataPage& page, zolt::MetricType metricType,
                                      uint8_t fracDigits, uint32_t since, uint32_t until) {
  // Drops what a larger page before this one may have left, or NextPart would go on with that
  // page's streams.
  restTimestamps.reset();
  restValues.reset();
  prevPageNo = page.PrevPageNo;
  ts.grow(4096);
  auto tn =
      enc::TimeDeltaDecompressor::DecodeSealed(page.Timestamps, std::span(ts.data(), ts.size()));
  if (!tn) return bin::Fail(tn.error());
  // The count returned covers the whole stream, even beyond the room given. For 5000 timestamps
  // the array grows from 4096 to 8192 and the stream is decoded again; for 20000 growth stops at
  // 16384 and decodeLarge takes over.
  if (*tn > ts.size() && ts.size() < scanScratchMeasures) {
    ts.grow(std::min(scanScratchMeasures, std::bit_ceil(*tn)));
    tn = enc::TimeDeltaDecompressor::DecodeSealed(page.Timestamps, std::span(ts.data(), ts.size()));
    if (!tn) return bin::Fail(tn.error());
  }
  if (*tn > scanScratchMeasures) return decodeLarge(page, metricType, fracDigits);
  n = *tn;
  vs.grow(ts.size());
  const std::span<const uint32_t> t = Timestamps();
  valuesFrom = 0;
  if (until != UINT32_MAX) {
    // Timestamps descend, so this finds the first one not newer than until. With 50, 40, 30, 20,
    // 10 and until 40, valuesFrom is 1.
    valuesFrom = static_cast<size_t>(
        std::partition_point(t.begin(), t.end(), [&](uint32_t x) { return x > until; }) -
        t.begin());
  }
  nv = n;
  if (since != 0) {
    const auto older =
        std::partition_point(t.begin(), t.end(), [&](uint32_t x) { return x >= since; });
    // Ends one past the first measure older than since: in the same page since 25 finds 20 at
    // index 3, so nv is 4 and the values of 40, 30 and 20 are converted. The max keeps nv from
    // falling below valuesFrom, which would wrap the span length below; the min covers a page with
    // nothing older.
    nv = std::min(n, std::max(static_cast<size_t>(older - t.begin()), valuesFrom) + 1);
  }
  auto vn = enc::ValueDeltaDecompressor::Decode(metricType, fracDigits, page.Values,
                                                std::span(vs.data() + valuesFrom, nv - valuesFrom),
                                                valuesFrom);
  if (!vn) return bin::Fail(vn.error());
  // vn counts the whole value stream, not only the values converted, so it can be held against n.
  if (*vn != n)
    return bin::Fail(
        fmt::format("the page holds {} timestamps than values", *vn > n ? "fewer" : "more"));
  count = static_cast<int64_t>(n);
  if (count == 0) return bin::Fail("the page holds no measure");
  oldest = ts.data()[n - 1];
  if (oldest == 0) return bin::Fail("the page holds a measure at timestamp 0");
  newest = ts.data()[0];
  return {};
}

bin::Result<void> DecodedPage::decodeLarge(const DataPage& page, zolt::MetricType metricType,
                                           uint8_t fracDigits) {
  auto td = enc::TimeDeltaDecompressor::OpenSealed(page.Timestamps);
  if (!td) return bin::Fail(td.error());
  auto vd = enc::ValueDeltaDecompressor::Open(metricType, fracDigits, page.Values);
  if (!vd) return bin::Fail(vd.error());
  ts.grow(scanScratchMeasures);
  vs.grow(scanScratchMeasures);
  n = decodeInto(*td, ts.data(), scanScratchMeasures);
  nv = n;
  valuesFrom = 0;
  count = static_cast<int64_t>(n);
  oldest = n > 0 ? ts.data()[n - 1] : 0;
  // Saved before countRest runs td to its end, so NextPart resumes right after the first part.
  // restValues is saved the same way below.
  restTimestamps = *td;
  // Moves oldest on to the page's last timestamp, or leaves it as it is when nothing remains.
  const int64_t moreTimestamps = countRest(*td, oldest);
  count += moreTimestamps;
  if (decodeInto(*vd, vs.data(), n) < n)
    return bin::Fail("the page holds more timestamps than values");
  restValues = *vd;
  double last = 0;
  const int64_t moreValues = countRest(*vd, last);
  if (moreValues != moreTimestamps)
    return bin::Fail(fmt::format("the page holds {} timestamps than values",
                                 moreValues > moreTimestamps ? "fewer" : "more"));
  if (count == 0) return bin::Fail("the page holds no measure");
  if (oldest == 0) return bin::Fail("the page holds a measure at timestamp 0");
  newest = ts.data()[0];
  return {};
}

bool DecodedPage::NextPart() {
  if (!restTimestamps) return false;
  // No error is looked for here, since decodeLarge has already walked both streams and found them
  // equally long. A page of 40000 measures comes in parts of 16384, 16384 and 7232.
  n = decodeInto(*restTimestamps, ts.data(), scanScratchMeasures);
  nv = decodeInto(*restValues, vs.data(), n);
  // A short part means the streams have ended. If the page ends exactly on a full part, the next
  // call decodes nothing, clears the streams here and returns false.
  if (n < scanScratchMeasures) {
    restTimestamps.reset();
    restValues.reset();
  }
  return n > 0;
}

}  // namespace zolt::storage
