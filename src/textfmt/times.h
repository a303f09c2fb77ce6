#pragma once
// Times as people type and read them, on the command line and in the HTTP API: Unix seconds
// or ISO dates and times in, plain, ISO or Unix-second texts out, read and shown in the local
// zone (TZ) or in UTC.
// Plain functions without state; any task may call them.

#include <cstdint>
#include <string>
#include <string_view>

#include "bin/io/error.h"
#include "proto/proto.h"
#include "zolt/zolt.h"

namespace zolt::textfmt {

// The zone in which times without an offset are read and in which times are shown.
enum class Zone { Local, UTC };

// How times are shown.
enum class TimeStyle {
  Plain,  // "2024-03-01 12:30:05", for a terminal
  ISO,    // "2024-03-01T12:30:05+01:00", or with "Z" in UTC, for files and programs
  Unix,   // "1709292605"
};

// Returns the Unix seconds of text, which is either a number of seconds ("1709292605") or an
// ISO date or date and time: "2024-03-01", "2024-03-01T12:30", "2024-03-01 12:30:05" (with
// up to nine digits of a fraction of the second, which is dropped: "12:30:05.250"), each
// optionally followed by "Z" or an offset "+01:00", "-0530". Without an offset the time is
// read in zone. Fails with a text that names what is wrong when the text is malformed, names
// a date or time that does not exist (February 30, hour 24), or lies outside 32-bit seconds.
bin::Result<uint32_t> ParseTime(std::string_view text, Zone zone);

// Returns the date of "YYYY-MM-DD", or an error when it is malformed or does not exist.
bin::Result<proto::TimeBound> ParseDate(std::string_view text);

// Returns timestamp shown in zone and style.
std::string FormatTime(uint32_t timestamp, Zone zone, TimeStyle style);

// Appends timestamp shown in zone and style to out, as FormatTime returns it, allocating
// nothing beyond out's growth. It keeps the zone's offset of the quarter hour it last showed,
// so that a list of times close together costs one zone lookup per quarter hour. One task
// uses a formatter.
class TimeFormatter {
 public:
  TimeFormatter(Zone zone, TimeStyle style) : zone(zone), style(style) {}
  void Append(std::string& out, uint32_t timestamp);

 private:
  // The zone's offset in seconds east of UTC at timestamp.
  long offsetAt(uint32_t timestamp) const;

  const Zone zone;
  const TimeStyle style;
  int64_t block = -1;    // the quarter hour whose offset is kept (timestamp / 900)
  bool uniform = false;  // whether the offset is the same all through that quarter
  long offset = 0;
};

// Returns the key of a period (its first second) shown in zone and style. Plain keys are
// shortened to what the grouping needs ("2024-03" for a month, "2024-03-01" for a day,
// "2024-03-01 13:00" for an hour) when the key falls on such a boundary in zone; otherwise,
// as when the server cuts periods in another zone, the full time is shown.
std::string FormatPeriod(uint32_t key, GroupBy groupBy, Zone zone, TimeStyle style);

}  // namespace zolt::textfmt
