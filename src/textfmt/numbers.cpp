#include "textfmt/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace zolt::textfmt {

bool AppendFixed(std::string& out, double v, int digits) {
  if (!std::isfinite(v)) return false;
  fmt::format_to(std::back_inserter(out), "{:.{}f}", v, std::max(digits, 0));
  return true;
}

bool AppendFree(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  fmt::format_to(std::back_inserter(out), "{:.15g}", v);
  return true;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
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
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace zolt::textfmt
