/*
 * Turns lines of text into measures. ReadCsvMeasures gathers bytes from the Input into one line,
 * MeasureCsvParser::Line splits it and converts its time and value fields, and the measure goes to
 * the sink; ReadMeasures does the same with a sink that fills two vectors. The parser keeps its
 * line count and column layout between calls, so it must be given the lines in input order, blank
 * ones too.
 */
#include "cli/measures_csv.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>

namespace zolt::cli {

namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Puts the fields of line into fields, whose room is kept from one line to the next.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  // The fields are views into line and hold only while its text does. A comma at the end leaves an
  // empty last field: "5," gives "5" and "".
  fields.clear();
  for (;;) {
    const size_t comma = line.find(',');
    std::string_view f = Trim(line.substr(0, comma));
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    fields.push_back(f);
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

bool IsName(std::string_view f) {
  if (f.empty() || !std::isalpha(static_cast<unsigned char>(f[0]))) return false;
  for (char c : f)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ' ') return false;
  return true;
}

// Only a is lowered, so b must be given in lower case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

std::optional<double> ParseValue(std::string_view f) {
  // from_chars takes no leading '+', so "+5" is read as "5", while "+-5" keeps its plus and is
  // refused.
  if (f.size() > 1 && f[0] == '+' && f[1] != '-' && f[1] != '+') f.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // The whole field must be used up: "12x" stops at the 'x' and is no number.
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return v;
}

}  // namespace

bin::Error MeasureCsvParser::lineError(std::string_view text) const {
  return bin::Error(fmt::format("line {}: {}", lineNo, text));
}

bin::Result<std::optional<proto::Measure>> MeasureCsvParser::Line(std::string_view line) {
  ++lineNo;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  SplitFields(trimmed, fields);

  if (!seenData) {
    // Set before the header test, so one line at most is tried as a header; the same names further
    // down are read as data and fail. "1700000000,5" is no header, because a name begins with a
    // letter.
    seenData = true;
    bool header = true;
    for (std::string_view f : fields) header = header && IsName(f);
    if (header) {
      std::optional<size_t> t, v;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (!t && (SameName(fields[i], "time") || SameName(fields[i], "timestamp"))) t = i;
        if (!v && SameName(fields[i], "value")) v = i;
      }
      if (!t || !v)
        return bin::Fail(lineError("a header must name a time (or timestamp) and a value column"));
      fieldCount = fields.size();
      timeField = *t;
      valueField = *v;
      return std::nullopt;
    }
  }

  if (fields.size() != fieldCount) {
    if (fieldCount == 2)
      return bin::Fail(
          lineError(fmt::format("want 2 fields (timestamp,value), got {}", fields.size())));
    return bin::Fail(lineError(
        fmt::format("want {} fields as the header names, got {}", fieldCount, fields.size())));
  }
  auto ts = ParseTime(fields[timeField], zone);
  if (!ts) return bin::Fail(lineError(ts.error().Text()));
  const std::string_view vf = fields[valueField];
  const std::optional<double> value = ParseValue(vf);
  if (!value) return bin::Fail(lineError(fmt::format("bad value \"{}\": want a number", vf)));
  // from_chars also reads "inf" and "nan", which get past ParseValue and are refused here.
  if (!std::isfinite(*value))
    return bin::Fail(lineError(fmt::format("bad value \"{}\": not a finite number", vf)));
  return proto::Measure{*ts, *value};
}

bin::Result<void> ReadCsvMeasures(Input& in, Zone zone, const MeasureSink& sink) {
  MeasureCsvParser parser(zone, in.LineBreaks());
  std::string line;
  // The parser has not yet counted the line being gathered, hence the one added.
  auto tooLong = [&] {
    return bin::Fail(
        fmt::format("line {}: longer than {} bytes", parser.LineNumber() + 1, MaxCsvLineSize));
  };
  for (;;) {
    line.clear();
    int c;
    while ((c = in.Get()) != EOF && c != '\n') {
      // Room for a '\r' before the line break; the parser's view is checked below.
      if (line.size() > MaxCsvLineSize) return tooLong();
      line.push_back(static_cast<char>(c));
    }
    if (c == EOF) {
      if (in.Failure()) return std::unexpected(*in.Failure());
      // EOF with nothing gathered is the normal end; a last line without a line break goes on to
      // the parser, and the EOF check after the sink ends the loop.
      if (line.empty()) return {};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The loop lets 4097 bytes through, which is within the limit only when the last was the '\r'
    // just dropped.
    if (line.size() > MaxCsvLineSize) return tooLong();
    auto m = parser.Line(line);
    if (!m) return std::unexpected(m.error());
    if (*m && !sink(**m, parser.LineNumber())) return {};
    if (c == EOF) return {};
  }
}

bin::Result<CsvMeasures> ReadMeasures(std::FILE* in, Zone zone) {
  Input input(in);
  CsvMeasures out;
  auto r = ReadCsvMeasures(input, zone, [&](const proto::Measure& m, size_t line) {
    out.Measures.push_back(m);
    out.Lines.push_back(line);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace zolt::cli
