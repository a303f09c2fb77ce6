#include "cli/pieces.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "zolt/zolt.h"

namespace zolt::cli {

namespace {

using client::Result;

std::unexpected<client::CallError> Failed(client::CallError e) {
  return std::unexpected<client::CallError>(std::move(e));
}

Result<client::WalkEnd> WalkRange(client::Connection& c, uint32_t id, uint32_t since,
                                  uint32_t until,
                                  const client::RecordSink<client::InstantMeasure>& sink) {
  return c.WalkInstantMeasures({id, since, until}, sink);
}

Result<client::WalkEnd> WalkRange(client::Connection& c, uint32_t id, uint32_t since,
                                  uint32_t until,
                                  const client::RecordSink<client::CumulativeMeasure>& sink) {
  return c.WalkCumulativeMeasures({id, since, until}, sink);
}

Result<client::WalkEnd> WalkWhole(client::Connection& c, const proto::ListInstantPeriodsReq& req,
                                  const client::RecordSink<client::InstantPeriod>& sink) {
  return c.WalkInstantPeriods(req, sink);
}

Result<client::WalkEnd> WalkWhole(client::Connection& c, const proto::ListCumulativePeriodsReq& req,
                                  const client::RecordSink<client::CumulativePeriod>& sink) {
  return c.WalkCumulativePeriods(req, sink);
}

// The record of the measure at the last second, which no range can reach (its end is
// exclusive), from the metric's current value; prev is the measure handed on before it.
client::InstantMeasure LastSecond(const client::CurrentValue& v,
                                  const std::optional<client::InstantMeasure>&) {
  return {v.Timestamp, v.Value};
}

client::CumulativeMeasure LastSecond(const client::CurrentValue& v,
                                     const std::optional<client::CumulativeMeasure>& prev) {
  return {v.Timestamp, v.Value, prev ? v.Value - prev->Value : 0};
}

// Hands held, newest first as it arrived, to sink oldest first, a batch at a time.
template <class Rec>
void HandOldestFirst(std::vector<Rec>& held, const OldestFirstSink<Rec>& sink) {
  std::reverse(held.begin(), held.end());
  const std::span<const Rec> all(held);
  for (size_t i = 0; i < all.size(); i += client::RecordsPerBatch)
    sink(all.subspan(i, std::min(client::RecordsPerBatch, all.size() - i)));
}

// A piece that holds too many is followed by one over the oldest part of it. The part is a
// quarter rather than a half: a piece that holds measures costs the server a scan and the
// client a dropped connection when it holds too many, an empty one costs a round trip.
constexpr uint64_t kSplit = 4;

template <class Rec>
Result<void> WalkMeasures(Dialer& dialer, uint32_t id, uint32_t since, uint64_t until,
                          const PieceOptions& o, const OldestFirstSink<Rec>& sink) {
  auto c = dialer.Current();
  if (!c) return Failed(c.error());
  const uint32_t ids[] = {id};
  auto current = (*c)->ListCurrentValues(ids);
  if (!current) return Failed(current.error());
  if (current->empty()) return Failed(client::Error::FromCode(proto::ErrNoMetric));
  const client::CurrentValue newest = current->front();
  // A metric without measures reports time 0, which no stored measure has.
  if (newest.Timestamp == 0) return {};

  uint64_t hi = std::min<uint64_t>(until, uint64_t{newest.Timestamp} + 1);
  const bool lastSecond = hi > UINT32_MAX;
  if (lastSecond) hi = UINT32_MAX;
  std::vector<Rec> held;
  std::optional<Rec> handed;  // the newest measure handed on
  size_t cap = std::max<size_t>(o.FirstCap, 1);
  // The first piece is the whole range: a small answer takes one request. After a piece
  // that held too much, the range from s up to its end is known to hold too much, and its
  // oldest part is asked for until a piece holds some but not too many.
  uint64_t s = since;
  uint64_t width = hi > s ? hi - s : 0;
  uint64_t crowded = 0;  // when not 0, [s, crowded) is known to hold too many
  while (s < hi) {
    const uint64_t e = std::min(hi, s + width);
    const uint64_t w = e - s;
    // A piece no wider than the cap cannot hold more than the cap.
    const size_t most = w <= o.Cap ? std::max(o.Cap, cap) : cap;
    held.clear();
    bool tooMany = false;
    auto walked = WalkRange(**c, id, static_cast<uint32_t>(s), static_cast<uint32_t>(e),
                            [&](std::span<const Rec> b) {
                              held.insert(held.end(), b.begin(), b.end());
                              tooMany = held.size() > most;
                              return !tooMany;
                            });
    if (!walked) return Failed(walked.error());
    if (tooMany) {
      if (w == 1)
        return Failed(bin::Error(
            fmt::format("the server sent more than one measure of metric {} at time {}", id, s)));
      // What came are the piece's newest measures (a batch may reach down to s); the older
      // ones lie below the oldest of them, which may bound the next piece closer than half.
      const uint64_t below = held.back().Timestamp - s;
      c = dialer.Again();
      if (!c) return Failed(c.error());
      crowded = e;
      width = below > 0 ? std::min(w / kSplit, below) : w / kSplit;
      continue;
    }
    const size_t n = held.size();
    s = e;
    if (n == 0) {
      width = crowded > s ? std::max<uint64_t>((crowded - s) / kSplit, 1) : w * 2;
      continue;
    }
    handed = held.front();
    HandOldestFirst(held, sink);
    cap = std::max(o.Cap, cap);
    crowded = 0;
    width = std::clamp<uint64_t>(w * o.Target / n, 1, w * 4);
  }
  if (lastSecond) {
    const Rec last = LastSecond(newest, handed);
    sink(std::span<const Rec>(&last, 1));
  }
  return {};
}

client::InstantPeriod Blank(uint32_t key, const proto::ListInstantPeriodsReq& req) {
  client::InstantPeriod p;
  p.Period = key;
  if (req.AggregateFuncs & AggregateMin) p.Min = 0;
  if (req.AggregateFuncs & AggregateMax) p.Max = 0;
  if (req.AggregateFuncs & AggregateAvg) p.Avg = 0;
  return p;
}

client::CumulativePeriod Blank(uint32_t key, const proto::ListCumulativePeriodsReq&) {
  return client::CumulativePeriod{.Period = key};
}

// The oldest period of a piece starts from the newest reading before it, the last reading
// of prev, the newest period of the pieces before.
void StartAfter(client::InstantPeriod& p, const client::InstantPeriod& prev) {
  p.Start = prev.End;
}

void StartAfter(client::CumulativePeriod& p, const client::CumulativePeriod& prev) {
  p.Start = prev.End;
  p.StartValue = prev.EndValue;
}

constexpr uint32_t kHour = 3600;

template <class Rec, class Req>
Result<void> WalkPeriods(Dialer& dialer, const Req& req, const PieceOptions& o,
                         const OldestFirstSink<Rec>& sink) {
  auto c = dialer.Current();
  if (!c) return Failed(c.error());
  std::vector<Rec> held;
  auto into = [&held](std::span<const Rec> b) {
    held.insert(held.end(), b.begin(), b.end());
    return true;
  };
  const int64_t from = DaysFromCivil(req.Since);
  const int64_t to = DaysFromCivil(req.Until);
  const int64_t pieceDays = std::max<uint32_t>(o.HourPieceDays, 1);
  // Days and months are few enough to hold whatever the range (timestamps span 136 years);
  // hours over a long range are asked for in pieces of whole days, which end where hours do.
  if (req.GroupBy != GroupByHour || to - from <= pieceDays) {
    if (auto r = WalkWhole(**c, req, into); !r) return Failed(r.error());
    HandOldestFirst(held, sink);
    return {};
  }
  std::optional<Rec> prev;  // the newest period handed on
  std::vector<Rec> blanks;
  for (int64_t a = from; a < to; a += pieceDays) {
    Req piece = req;
    piece.Since = CivilFromDays(a);
    piece.Until = CivilFromDays(std::min(to, a + pieceDays));
    held.clear();
    if (auto r = WalkWhole(**c, piece, into); !r) return Failed(r.error());
    if (held.empty()) continue;
    std::reverse(held.begin(), held.end());
    // A piece's answer begins and ends with periods that hold measures; the empty hours
    // between two pieces' periods are blank, as in one answer, keyed back from the newer.
    if (prev) {
      Rec& oldest = held.front();
      StartAfter(oldest, *prev);
      const uint64_t gap = oldest.Period > prev->Period ? oldest.Period - prev->Period : 0;
      for (uint64_t j = gap > 0 ? (gap - 1) / kHour : 0; j > 0;) {
        blanks.clear();
        for (; j > 0 && blanks.size() < client::RecordsPerBatch; --j)
          blanks.push_back(Blank(static_cast<uint32_t>(oldest.Period - j * kHour), req));
        sink(std::span<const Rec>(blanks));
      }
    }
    prev = held.back();
    const std::span<const Rec> all(held);
    for (size_t i = 0; i < all.size(); i += client::RecordsPerBatch)
      sink(all.subspan(i, std::min(client::RecordsPerBatch, all.size() - i)));
  }
  return {};
}

}  // namespace

Result<void> WalkInstantMeasures(Dialer& dialer, uint32_t id, uint32_t since, uint64_t until,
                                 const PieceOptions& options,
                                 const OldestFirstSink<client::InstantMeasure>& sink) {
  return WalkMeasures(dialer, id, since, until, options, sink);
}

Result<void> WalkCumulativeMeasures(Dialer& dialer, uint32_t id, uint32_t since, uint64_t until,
                                    const PieceOptions& options,
                                    const OldestFirstSink<client::CumulativeMeasure>& sink) {
  return WalkMeasures(dialer, id, since, until, options, sink);
}

Result<void> WalkInstantPeriods(Dialer& dialer, const proto::ListInstantPeriodsReq& req,
                                const PieceOptions& options,
                                const OldestFirstSink<client::InstantPeriod>& sink) {
  return WalkPeriods(dialer, req, options, sink);
}

Result<void> WalkCumulativePeriods(Dialer& dialer, const proto::ListCumulativePeriodsReq& req,
                                   const PieceOptions& options,
                                   const OldestFirstSink<client::CumulativePeriod>& sink) {
  return WalkPeriods(dialer, req, options, sink);
}

// The proleptic Gregorian calendar, counted in eras of 400 years.
int64_t DaysFromCivil(const proto::TimeBound& date) {
  const int64_t y = int64_t{date.Year} - (date.Month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = date.Month;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.Day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

proto::TimeBound CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return proto::TimeBound{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

}  // namespace zolt::cli
