/*
 * Turns HTTP request bodies into the operations the binary protocol uses: a JSON object into an
 * add-metric request, and a CSV or JSON-lines body into batches of measures. A body arrives
 * through Feed in pieces cut anywhere; these are reassembled into lines, parsed in the chosen
 * format and handed to the sender callback a batch at a time, so the whole body is never held.
 * Finish must follow the last Feed, since it handles an unterminated last line and sends what is
 * still batched. The first error ends the intake, and the result then carries the line it stopped
 * at along with the count stored so far.
 */
#include "httpapi/measures_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "textfmt/numbers.h"
#include "textfmt/times.h"
#include "zolt/zolt.h"

namespace zolt::httpapi {

namespace {

// The result is a view into s, so it lives no longer than the caller's text. A carriage return is
// dropped only at the end, which lets CRLF bodies through.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Only a is folded, so b must already be lower case.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// Splits at every comma with no quoting, and keeps empty fields: "1," gives "1" and "". The views
// point into l.
std::vector<std::string_view> fields(std::string_view l) {
  std::vector<std::string_view> f;
  for (;;) {
    const size_t comma = l.find(',');
    f.push_back(trim(l.substr(0, comma)));
    if (comma == std::string_view::npos) return f;
    l.remove_prefix(comma + 1);
  }
}

bin::Result<double> parseValue(std::string_view s) {
  // strtod wants a terminated text; a number is never longer than this.
  char text[80];
  const bool fits = !s.empty() && s.size() < sizeof text && s.front() != ' ';
  double v = 0;
  char* end = text;
  if (fits) {
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    v = std::strtod(text, &end);
  }
  // Requiring end to reach the last character refuses trailing text such as "12x". strtod also
  // reads "inf" and "nan" and turns "1e999" into infinity, which the finite test refuses.
  if (!fits || end != text + s.size() || !std::isfinite(v))
    return bin::Fail(fmt::format("bad value {}: want a finite number", textfmt::JSONString(s)));
  return v;
}

}  // namespace

std::expected<proto::AddMetricReq, std::string> ParseMetricJSON(std::string_view body) {
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(
        "want a JSON object {\"metric\": ID, \"type\": \"instant\" or \"cumulative\", "
        "\"digits\": D}");
  proto::AddMetricReq req;
  const auto id = j.find("metric");
  // The range is checked on 64 bits before the cast, as 4294967296 would otherwise wrap to metric
  // 0. Negative and fractional numbers are not unsigned and are refused too.
  if (id == j.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX)
    return std::unexpected("\"metric\": want a metric ID from 0 to 4294967295");
  req.MetricID = static_cast<uint32_t>(id->get<uint64_t>());
  const auto type = j.find("type");
  if (type == j.end() || !type->is_string())
    return std::unexpected("\"type\": want \"instant\" or \"cumulative\"");
  if (type->get_ref<const std::string&>() == "instant")
    req.MetricType = Instant;
  else if (type->get_ref<const std::string&>() == "cumulative")
    req.MetricType = Cumulative;
  else
    return std::unexpected("\"type\": want \"instant\" or \"cumulative\"");
  const auto digits = j.find("digits");
  // The bound tested is what the uint8_t holds, so the cast below cannot wrap 256 to 0.
  if (digits == j.end() || !digits->is_number_unsigned() || digits->get<uint64_t>() > 255)
    return std::unexpected(
        fmt::format("\"digits\": want a number of fractional digits, 0 to {}", MaxFracDigits));
  req.FracDigits = static_cast<uint8_t>(digits->get<uint64_t>());
  return req;
}

std::optional<MeasuresFormat> MeasuresFormatOf(std::string_view contentType) {
  // Parameters are cut off first: "text/csv; charset=utf-8" is compared as "text/csv". A missing
  // content type counts as CSV.
  const std::string_view media = trim(contentType.substr(0, contentType.find(';')));
  if (media.empty() || equalsNoCase(media, "text/csv")) return MeasuresFormat::CSV;
  for (std::string_view json : {"application/x-ndjson", "application/jsonl", "application/json"})
    if (equalsNoCase(media, json)) return MeasuresFormat::JSONLines;
  return std::nullopt;
}

MeasuresIn::MeasuresIn(MeasuresFormat format, Send send) : format(format), sender(std::move(send)) {
  batch.reserve(maxBatch);
  lines.reserve(maxBatch);
}

// Once Stopped is set, Feed takes nothing more and Finish only reports. Stored is left as it is.
void MeasuresIn::stop(uint16_t code, uint64_t at, std::string message) {
  result.Stopped = true;
  result.Code = code;
  result.Line = at;
  result.Message = std::move(message);
}

bool MeasuresIn::Feed(std::string_view piece) {
  if (result.Stopped) return false;
  bodyBytes += piece.size();
  if (bodyBytes > maxBody) {
    // The lines before this piece are stored; the rest of the body is not read.
    tooLarge = true;
    // Pending measures go out before the error is recorded. If that append is itself refused, send
    // has already recorded an earlier line, which must not be overwritten; the same order is kept
    // wherever a bad line stops the intake.
    if (send()) stop(0, lineNo + 1, fmt::format("the body is larger than {} bytes", maxBody));
    return false;
  }
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    const std::string_view head = piece.substr(0, nl);
    // Checked before the copy, so partial never grows beyond maxLine however long a line without a
    // newline runs.
    if (partial.size() + head.size() > maxLine) {
      if (send()) stop(0, lineNo + 1, fmt::format("line longer than {} bytes", maxLine));
      return false;
    }
    if (nl == std::string_view::npos) {
      partial += head;
      return true;
    }
    bool ok;
    // A line lying whole within the piece is parsed in place; only one split across pieces is
    // joined. With "10,1\n20," then "2\n", the first call parses "10,1" and keeps "20,", and the
    // second parses "20,2".
    if (partial.empty()) {
      ok = line(head);
    } else {
      partial += head;
      ok = line(partial);
      partial.clear();
    }
    if (!ok) return false;
    piece.remove_prefix(nl + 1);
  }
  return true;
}

MeasuresIn::Result MeasuresIn::Finish() {
  // The last line may lack its newline, so what is left over is parsed as a line of its own.
  if (!result.Stopped && !partial.empty()) {
    std::string last = std::move(partial);
    partial.clear();
    (void)line(last);
  }
  if (!result.Stopped) (void)send();
  return result;
}

bool MeasuresIn::line(std::string_view l) {
  // Blank lines and the header are counted too, so reported numbers match the body as the client
  // sees it.
  ++lineNo;
  l = trim(l);
  if (l.empty()) return true;
  auto m = format == MeasuresFormat::CSV ? csvLine(l) : jsonLine(l);
  if (!m) {
    if (send()) stop(0, lineNo, fmt::format("line {}: {}", lineNo, m.error().Text()));
    return false;
  }
  if (!*m) return true;  // a CSV header
  // batch and lines grow together: lines[i] is the body line that batch[i] came from, which send
  // needs to name a refused measure.
  batch.push_back(**m);
  lines.push_back(lineNo);
  if (batch.size() == maxBatch) return send();
  return true;
}

// Gives an error for a bad line, an empty optional for a header, and a measure otherwise. Only the
// first line that is not blank can be a header.
bin::Result<std::optional<proto::Measure>> MeasuresIn::csvLine(std::string_view l) {
  const std::vector<std::string_view> f = fields(l);
  if (!seenFirst) {
    seenFirst = true;
    // A first line that names its columns is a header.
    auto named = [&](auto pred) {
      return static_cast<size_t>(std::find_if(f.begin(), f.end(), pred) - f.begin());
    };
    const size_t t = named(
        [](std::string_view s) { return equalsNoCase(s, "time") || equalsNoCase(s, "timestamp"); });
    // Without a time column the line is not a header and is read as data below.
    if (t < f.size()) {
      const size_t v = named([](std::string_view s) { return equalsNoCase(s, "value"); });
      if (v == f.size()) return bin::Fail("the header names no value column");
      timeColumn = t;
      valueColumn = v;
      return std::nullopt;
    }
  }
  // Columns beyond the two in use are ignored. After the header "host,value,time" the columns are
  // 2 and 1, so the row "a,5" fails with "want 3 fields, found 2".
  if (std::max(timeColumn, valueColumn) >= f.size())
    return bin::Fail(
        fmt::format("want {} fields, found {}", std::max(timeColumn, valueColumn) + 1, f.size()));
  auto t = textfmt::ParseTime(f[timeColumn], textfmt::Zone::Local);
  if (!t) return bin::Fail(t.error());
  auto v = parseValue(f[valueColumn]);
  if (!v) return bin::Fail(v.error());
  return proto::Measure{*t, *v};
}

bin::Result<std::optional<proto::Measure>> MeasuresIn::jsonLine(std::string_view l) {
  const nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return bin::Fail("want a JSON object {\"time\": T, \"value\": V}");
  proto::Measure m;
  const auto t = j.find("time");
  // A number must be a whole one that fits 32 bits; a string is read as the CSV times are, in
  // local time where the zone matters.
  if (t != j.end() && t->is_number_unsigned() && t->get<uint64_t>() <= UINT32_MAX) {
    m.Timestamp = static_cast<uint32_t>(t->get<uint64_t>());
  } else if (t != j.end() && t->is_string()) {
    auto parsed = textfmt::ParseTime(t->get_ref<const std::string&>(), textfmt::Zone::Local);
    if (!parsed) return bin::Fail(parsed.error());
    m.Timestamp = *parsed;
  } else {
    return bin::Fail("\"time\": want Unix seconds or an ISO date and time");
  }
  const auto v = j.find("value");
  if (v == j.end() || !v->is_number() || !std::isfinite(v->get<double>()))
    return bin::Fail("\"value\": want a finite number");
  m.Value = v->get<double>();
  return m;
}

// Returns true when all pending measures were stored, or there were none; false means the intake
// has been stopped.
bool MeasuresIn::send() {
  if (batch.empty()) return true;
  const size_t n = batch.size();
  // The batch is moved out to the sender, leaving an empty vector without its capacity, hence the
  // new reserve.
  const AppendOutcome r = sender(std::exchange(batch, {}));
  batch.reserve(maxBatch);
  // Clamped to 0..n, because the count is used as an index into lines below.
  const size_t written = std::min(static_cast<size_t>(std::max<int64_t>(r.Written, 0)), n);
  result.Stored += static_cast<int64_t>(written);
  if (r.Code == 0 && written == n) {
    lines.clear();
    return true;
  }
  const uint64_t at = written < n ? lines[written] : lines.back();
  const std::string_view name = proto::ErrorCodeToText(r.Code);
  stop(r.Code, at,
       fmt::format("line {} refused: {}", at, name.empty() ? std::string_view("unknown") : name));
  lines.clear();
  return false;
}

}  // namespace zolt::httpapi
