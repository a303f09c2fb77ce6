#pragma once
// A sealed data page once its bytes have been checked, and its measures decoded: PageMeasures
// steps through one page's measures for the readers that want them one at a time, DecodedPage
// decodes whole pages into arrays for the stored-page scan. Both refuse a page whose streams
// cannot be read whole, disagree on the number of measures or hold a timestamp 0, before
// anything of it is used. Each object belongs to the task that made it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "bin/io/error.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "zolt/zolt.h"

namespace zolt::storage {

// A checked sealed data page; the streams view the buffer the page was read into.
struct DataPage {
  uint32_t PageNo = 0;
  uint32_t PrevPageNo = 0;              // the metric's previous page; 0 for its first
  std::span<const uint8_t> Values;      // the value stream, at the start of the payload
  std::span<const uint8_t> Timestamps;  // the timestamp stream, at the end of the payload
};

// The measures of one sealed data page, newest first. Opening checks both streams whole,
// that they hold as many timestamps as values, and that no timestamp is 0; Next never meets
// unreadable bytes afterwards. It views the page's bytes, which must outlive it.
class PageMeasures {
 public:
  static bin::Result<PageMeasures> Open(const DataPage& page, zolt::MetricType metricType,
                                        uint8_t fracDigits);

  uint32_t PageNo() const { return pageNo; }
  uint32_t PrevPageNo() const { return prevPageNo; }
  int64_t Count() const { return count; }
  uint32_t Newest() const { return newest; }
  uint32_t Oldest() const { return oldest; }

  // Returns the next older measure in t and v; false once every measure has been returned.
  bool Next(uint32_t& t, double& v) {
    const NextTimestamp nt = timestamps.NextValue();
    const zolt::NextValue nv = values.NextValue();
    if (nt.done || nv.done) return false;
    t = nt.value;
    v = nv.value;
    return true;
  }

 private:
  PageMeasures(const DataPage& page, const enc::TimeDeltaDecompressor& ts,
               const enc::ValueDeltaDecompressor& vs)
      : pageNo(page.PageNo), prevPageNo(page.PrevPageNo), timestamps(ts), values(vs) {}

  uint32_t pageNo;
  uint32_t prevPageNo;
  enc::TimeDeltaDecompressor timestamps;
  enc::ValueDeltaDecompressor values;
  int64_t count = 0;
  uint32_t newest = 0;
  uint32_t oldest = 0;
};

// A stored-page scan decodes each page once into a scratch of at most this many measures;
// a page holding more is checked whole first and then decoded and fed in parts this long.
inline constexpr size_t scanScratchMeasures = 16384;

// The measures of one sealed data page decoded newest first into arrays reused from page to
// page, for the stored-page scan. Decode refuses what PageMeasures::Open refuses, before
// anything of the page is used. A page holding more than scanScratchMeasures measures is
// counted whole and decoded in parts: Decode leaves the first in the scratch, NextPart
// replaces it with the next. The page's bytes must outlive the parts decoded from them.
class DecodedPage {
 public:
  DecodedPage() = default;
  DecodedPage(const DecodedPage&) = delete;
  DecodedPage& operator=(const DecodedPage&) = delete;

  // Decodes the page's first part, newest first. Values are converted only for the measures
  // from `since` to `until` and the next older one (every measure for a page larger than the
  // scratch); the rest of the value stream is checked and counted all the same. Returns what
  // is wrong with the page, without its number.
  bin::Result<void> Decode(const DataPage& page, zolt::MetricType metricType, uint8_t fracDigits,
                           uint32_t since, uint32_t until);

  // Replaces the scratch with the page's next part; false once every part has been given.
  bool NextPart();

  // The part in the scratch, newest first. Values may stop short of Timestamps, and hold
  // values only from ValuesFrom on (see Decode).
  std::span<const uint32_t> Timestamps() const { return std::span(ts.data(), n); }
  std::span<const double> Values() const { return std::span(vs.data(), nv); }
  size_t ValuesFrom() const { return valuesFrom; }

  uint32_t PrevPageNo() const { return prevPageNo; }
  uint32_t Newest() const { return newest; }
  uint32_t Oldest() const { return oldest; }

 private:
  // An array that grows without initialising what it adds, keeping what it held.
  template <class T>
  class growingArray {
   public:
    T* data() const { return items.get(); }
    size_t size() const { return count; }
    void grow(size_t want) {
      if (want <= count) return;
      auto more = std::make_unique_for_overwrite<T[]>(want);
      if (count > 0) std::memcpy(more.get(), items.get(), count * sizeof(T));
      items = std::move(more);
      count = want;
    }

   private:
    std::unique_ptr<T[]> items;
    size_t count = 0;
  };

  // A page of more than scanScratchMeasures measures: both streams are opened checked and
  // counted whole, then the first part is decoded; NextPart goes on from there.
  bin::Result<void> decodeLarge(const DataPage& page, zolt::MetricType metricType,
                                uint8_t fracDigits);

  growingArray<uint32_t> ts;
  growingArray<double> vs;
  size_t n = 0;           // measures in the scratch
  size_t nv = 0;          // of them, those whose values are in the scratch,
  size_t valuesFrom = 0;  // from this one on
  int64_t count = 0;
  uint32_t newest = 0;
  uint32_t oldest = 0;
  uint32_t prevPageNo = 0;
  // Where the next part starts, for a page larger than the scratch.
  std::optional<enc::TimeDeltaDecompressor> restTimestamps;
  std::optional<enc::ValueDeltaDecompressor> restValues;
};

}  // namespace zolt::storage
