#pragma once
// Oldest-first walks over the server's newest-first lists, in bounded memory. A measure list
// is asked for in pieces of its time range from the oldest to the newest, each piece small
// enough to hold and handed on oldest first once it is whole; as a second holds at most one
// measure, a piece of W seconds holds at most W measures. The piece width adapts to the
// records the last piece held; a piece that holds more than the cap is dropped unread (which
// costs the connection) and asked for again in smaller parts from its oldest end. Hourly periods
// over a long range are asked for in pieces of whole days, and the edges of the pieces are joined
// as one answer would have them. The walks run on the task that owns the connections.

#include <cstdint>
#include <functional>
#include <span>

#include "client/client.h"
#include "proto/proto.h"

namespace zolt::cli {

// Where a walk gets its connection: the one in use, or a new one after the walk stopped
// reading an answer, which leaves the connection in use out of step.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Returns the connection in use, dialled on first use; it stays owned by the dialer.
  virtual client::Result<client::Connection*> Current() = 0;
  // Drops the connection in use and returns a new one.
  virtual client::Result<client::Connection*> Again() = 0;
};

// The sizes of the pieces. The defaults hold a few megabytes at most.
struct PieceOptions {
  size_t FirstCap = 4096;        // most measures a piece holds before the first is handed on
  size_t Cap = 65536;            // most measures a later piece holds
  size_t Target = 32768;         // measures a piece aims at, from the density of the last one
  uint32_t HourPieceDays = 512;  // days of one request of hourly periods
};

// Takes a batch of records, oldest first, in a span valid only during the call.
template <class Rec>
using OldestFirstSink = std::function<void(std::span<const Rec>)>;

// Walks the measures of metric id with since <= timestamp < until, oldest first; until is at
// most 2^32, which takes in the last second. The range ends at the metric's newest measure
// as current values report it when the walk starts. A cumulative measure's total is the one
// the whole answer would give it. Returns the first failure: records handed on stay handed.
client::Result<void> WalkInstantMeasures(Dialer& dialer, uint32_t id, uint32_t since,
                                         uint64_t until, const PieceOptions& options,
                                         const OldestFirstSink<client::InstantMeasure>& sink);
client::Result<void> WalkCumulativeMeasures(Dialer& dialer, uint32_t id, uint32_t since,
                                            uint64_t until, const PieceOptions& options,
                                            const OldestFirstSink<client::CumulativeMeasure>& sink);

// Walks the periods the request asks for, oldest first, with the records one request for the
// whole range would give.
client::Result<void> WalkInstantPeriods(Dialer& dialer, const proto::ListInstantPeriodsReq& req,
                                        const PieceOptions& options,
                                        const OldestFirstSink<client::InstantPeriod>& sink);
client::Result<void> WalkCumulativePeriods(Dialer& dialer,
                                           const proto::ListCumulativePeriodsReq& req,
                                           const PieceOptions& options,
                                           const OldestFirstSink<client::CumulativePeriod>& sink);

// Returns the days from 1970-01-01 to the date, and the date of such a day count.
int64_t DaysFromCivil(const proto::TimeBound& date);
proto::TimeBound CivilFromDays(int64_t days);

}  // namespace zolt::cli
