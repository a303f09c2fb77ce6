#include "cli/output.h"

#include <fmt/format.h>

#include <algorithm>

#include "textfmt/numbers.h"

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

  std::string out;
  auto line = [&](auto cellText) {
    std::string l;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) l += "  ";
      const std::string_view t = cellText(c);
      const std::string pad(width[c] - t.size(), ' ');
      l += right[c] ? pad + std::string(t) : std::string(t) + pad;
    }
    l.erase(l.find_last_not_of(' ') + 1);
    out += l;
    out += '\n';
  };
  line([&](size_t c) -> std::string_view { return columns[c]; });
  for (const auto& row : rows) line([&](size_t c) -> std::string_view { return row[c].text; });
  return out;
}

namespace {

std::string CSVField(std::string_view s) {
  std::string f;
  textfmt::AppendCSVField(f, s);
  return f;
}

}  // namespace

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
    out += "  {";
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out += ", ";
      out += JSONString(columns[c]);
      out += ": ";
      const Cell& cell = rows[r][c];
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
    out += r + 1 < rows.size() ? "},\n" : "}\n";
  }
  return out + "]\n";
}

Cell FixedNumber(double v, int digits) {
  std::string t;
  if (!textfmt::AppendFixed(t, v, digits)) return Cell::None();
  return Cell::Num(std::move(t));
}

Cell FreeNumber(double v) {
  std::string t;
  if (!textfmt::AppendFree(t, v)) return Cell::None();
  return Cell::Num(std::move(t));
}

Cell Integer(uint64_t v) {
  return Cell::Num(fmt::format("{}", v));
}

std::string JSONString(std::string_view s) {
  return textfmt::JSONString(s);
}

}  // namespace zolt::cli
