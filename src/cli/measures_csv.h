#pragma once
// Measures read from comma-separated text, one "timestamp,value" per line, for appends. The
// timestamp takes every form of ParseTime; a first line that names its columns ("time,value",
// or a list's own header "time,value,total") is a header, and then the columns named "time"
// (or "timestamp") and "value" are taken from each line. Blank lines and lines starting with
// '#' are skipped. Every error names the line it was found on. Used by one task at a time.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "cli/input.h"
#include "cli/times.h"
#include "proto/proto.h"

namespace zolt::cli {

// Longest line accepted, in bytes, its line break excluded.
inline constexpr size_t MaxCsvLineSize = 4096;

class MeasureCsvParser {
 public:
  // linesBefore: the lines of the input already passed (blank ones taken to find its format).
  explicit MeasureCsvParser(Zone zone, size_t linesBefore = 0) : zone(zone), lineNo(linesBefore) {}
  MeasureCsvParser(const MeasureCsvParser&) = delete;
  MeasureCsvParser& operator=(const MeasureCsvParser&) = delete;

  // Takes the next line (its "\n" or "\r\n" may be left on). Returns its measure, none for a
  // blank, comment or header line, or an error "line N: ..." after which the input is bad.
  bin::Result<std::optional<proto::Measure>> Line(std::string_view line);
  // Returns the number of the line taken last, counted from 1.
  size_t LineNumber() const { return lineNo; }

 private:
  bin::Error lineError(std::string_view text) const;

  const Zone zone;
  size_t lineNo;
  bool seenData = false;  // a header may only come first
  size_t fieldCount = 2;
  size_t timeField = 0;
  size_t valueField = 1;
  std::vector<std::string_view> fields;  // of the line taken last
};

// Measures in input order, each with the line it was read from.
struct CsvMeasures {
  std::vector<proto::Measure> Measures;
  std::vector<size_t> Lines;
};

// Reads the lines of in from where it stands and hands each measure to sink, up to the end
// of the input, the first measure sink refuses (returning false), or the first error: a
// malformed line, a line longer than MaxCsvLineSize ("line N: longer than 4096 bytes"), or a
// read failure. Holds one line at a time.
bin::Result<void> ReadCsvMeasures(Input& in, Zone zone, const MeasureSink& sink);

// Reads every line of in and returns its measures, or the first error, as ReadCsvMeasures.
// The caller keeps in open and closes it.
bin::Result<CsvMeasures> ReadMeasures(std::FILE* in, Zone zone);

}  // namespace zolt::cli
