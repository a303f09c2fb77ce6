/*
 * Adds to whatever the caller's string already holds, so one buffer can collect a whole output.
 * Both number functions turn away infinities and NaN before their shared formatting helper runs,
 * which leaves the string untouched on failure.
 */
#include "textfmt/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace zolt::textfmt {

namespace {

// Formats into a buffer on the stack first: appending through a string's inserter costs more
// than the formatting itself.
template <class... Args>
void appendFormatted(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  char text[64];
  const auto r = fmt::format_to_n(text, sizeof text, format, std::forward<Args>(args)...);
  // r.size is the length the full text needs, even when the buffer cut it: 1e300 with two decimals
  // needs 304 characters, so it is formatted again straight into out.
  if (r.size <= sizeof text)
    out.append(text, r.size);
  else
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

}  // namespace

bool AppendFixed(std::string& out, double v, int digits) {
  if (!std::isfinite(v)) return false;
  appendFormatted(out, "{:.{}f}", v, std::max(digits, 0));
  return true;
}

bool AppendFree(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  appendFormatted(out, "{:.15g}", v);
  return true;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative, pass the
  // test below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string q;
  AppendJSONString(q, s);
  return q;
}

void AppendCSVField(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace zolt::textfmt
