#include "cli/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zolt::cli {

std::string Table::Render(OutputFormat format) const {
  switch (format) {
    case OutputFormat::CSV:
      return renderCSV();
    case OutputFormat::JSON:
      return renderJSON();
    case OutputFormat::Table:
      break;
  }
  return renderTable();
}

std::string Table::renderTable() const {
  std::vector<size_t> width(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    width[c] = columns[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].text.size());
  }
  // A column right-aligns when it holds numbers; its header then aligns with them.
  std::vector<bool> right(columns.size(), false);
  for (size_t c = 0; c < columns.size(); ++c)
    for (const auto& row : rows) right[c] = right[c] || row[c].kind == Cell::Number;

  std::string out = TableLine(columns, width, right);
  for (const auto& row : rows) out += TableLine(row, width, right);
  return out;
}

std::string TableLine(std::span<const std::string> cells, std::span<const size_t> width,
                      const std::vector<bool>& right) {
  std::string l;
  for (size_t c = 0; c < cells.size(); ++c) {
    if (c > 0) l += "  ";
    const std::string& t = cells[c];
    const std::string pad(width[c] - std::min(width[c], t.size()), ' ');
    l += right[c] ? pad + t : t + pad;
  }
  l.erase(l.find_last_not_of(' ') + 1);
  return l + '\n';
}

std::string TableLine(std::span<const Cell> cells, std::span<const size_t> width,
                      const std::vector<bool>& right) {
  std::vector<std::string> texts;
  texts.reserve(cells.size());
  for (const Cell& c : cells) texts.push_back(c.text);
  return TableLine(std::span<const std::string>(texts), width, right);
}

std::string CSVField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + '"';
}

std::string Table::renderCSV() const {
  std::string out;
  auto line = [&](auto cellText) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out += ',';
      out += CSVField(cellText(c));
    }
    out += '\n';
  };
  line([&](size_t c) -> std::string_view { return columns[c]; });
  for (const auto& row : rows) line([&](size_t c) -> std::string_view { return row[c].text; });
  return out;
}

std::string Table::renderJSON() const {
  if (rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t r = 0; r < rows.size(); ++r) {
    out += "  ";
    out += JSONObject(columns, rows[r]);
    out += r + 1 < rows.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

std::string JSONObject(std::span<const std::string> columns, std::span<const Cell> row) {
  std::string out = "{";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) out += ", ";
    out += JSONString(columns[c]);
    out += ": ";
    const Cell& cell = row[c];
    switch (cell.kind) {
      case Cell::Number:
        out += cell.text;
        break;
      case Cell::Text:
        out += JSONString(cell.text);
        break;
      case Cell::Blank:
        out += "null";
        break;
    }
  }
  return out + "}";
}

Cell FixedNumber(double v, int digits) {
  if (!std::isfinite(v)) return Cell::None();
  return Cell::Num(fmt::format("{:.{}f}", v, std::max(digits, 0)));
}

Cell FreeNumber(double v) {
  if (!std::isfinite(v)) return Cell::None();
  return Cell::Num(fmt::format("{:.15g}", v));
}

Cell Integer(uint64_t v) {
  return Cell::Num(fmt::format("{}", v));
}

std::string JSONString(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\r':
        q += "\\r";
        break;
      default:
        if (c < 0x20)
          q += fmt::format("\\u{:04x}", c);
        else
          q += static_cast<char>(c);
    }
  }
  return q + '"';
}

}  // namespace zolt::cli
