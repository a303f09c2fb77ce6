/*
 * Writes rows of cells as an aligned table, CSV or JSON. Table builds the whole text from the rows
 * it holds, while RowPrinter writes to a stream as rows come in; both use the same helpers for a
 * line. For the aligned format RowPrinter holds its first rows until there are enough to set the
 * column widths, then prints each further row at once. Calls to Add are followed by Finish, which
 * completes the output, or by Cut, which ends it early.
 */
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

namespace {

// Column widths and alignment of an aligned table: each column as wide as its widest cell
// (the header included); a column right-aligns when it holds numbers, its header then
// aligning with them.
struct Layout {
  std::vector<size_t> width;
  std::vector<bool> right;

  Layout(const std::vector<std::string>& columns, const std::vector<std::vector<Cell>>& rows)
      : width(columns.size()), right(columns.size(), false) {
    for (size_t c = 0; c < columns.size(); ++c) {
      width[c] = columns[c].size();
      for (const auto& row : rows) {
        width[c] = std::max(width[c], row[c].text.size());
        // One number is enough to right-align the whole column, its texts and blanks included.
        right[c] = right[c] || row[c].kind == Cell::Number;
      }
    }
  }
};

// Appends one line of an aligned table, with no trailing blanks; text(c) gives column c.
template <class Text>
void AppendTableLine(std::string& out, const std::vector<size_t>& width,
                     const std::vector<bool>& right, Text text) {
  const size_t begin = out.size();
  for (size_t c = 0; c < width.size(); ++c) {
    if (c > 0) out += "  ";
    const std::string_view t = text(c);
    // The sizes are unsigned, so a text wider than its column must give 0 here rather than wrap
    // round. Width 6 and "12.5" give 2.
    const size_t pad = width[c] > t.size() ? width[c] - t.size() : 0;
    if (right[c]) out.append(pad, ' ');
    out += t;
    if (!right[c]) out.append(pad, ' ');
  }
  const size_t last = out.find_last_not_of(' ');
  // out may already hold earlier lines, so trimming stops at begin; a line of blanks only becomes
  // an empty line.
  out.resize(last == std::string::npos || last < begin ? begin : last + 1);
  out += '\n';
}

void AppendCSVField(std::string& out, std::string_view s) {
  textfmt::AppendCSVField(out, s);
}

template <class Text>
void AppendCSVLine(std::string& out, size_t columns, Text text) {
  for (size_t c = 0; c < columns; ++c) {
    if (c > 0) out += ',';
    AppendCSVField(out, text(c));
  }
  out += '\n';
}

// Appends "  {...}" for one row, without what follows it.
void AppendJSONObject(std::string& out, const std::vector<std::string>& columns,
                      std::span<const Cell> row) {
  out += "  {";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) out += ", ";
    out += JSONString(columns[c]);
    out += ": ";
    const Cell& cell = row[c];
    switch (cell.kind) {
      case Cell::Number:
        // Goes out unquoted and unchecked, so a Number cell's text must already be a valid JSON
        // number.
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
  out += '}';
}

}  // namespace

std::string Table::renderTable() const {
  const Layout layout(columns, rows);
  std::string out;
  AppendTableLine(out, layout.width, layout.right,
                  [&](size_t c) -> std::string_view { return columns[c]; });
  for (const auto& row : rows)
    AppendTableLine(out, layout.width, layout.right,
                    [&](size_t c) -> std::string_view { return row[c].text; });
  return out;
}

std::string Table::renderCSV() const {
  std::string out;
  AppendCSVLine(out, columns.size(), [&](size_t c) -> std::string_view { return columns[c]; });
  for (const auto& row : rows)
    AppendCSVLine(out, columns.size(), [&](size_t c) -> std::string_view { return row[c].text; });
  return out;
}

std::string Table::renderJSON() const {
  // Without this an empty list would come out as a bracket on each of two lines;
  // RowPrinter::Finish prints the same "[]".
  if (rows.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t r = 0; r < rows.size(); ++r) {
    AppendJSONObject(out, columns, rows[r]);
    out += r + 1 < rows.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

RowPrinter::RowPrinter(std::vector<std::string> columns, OutputFormat format, std::FILE* out,
                       size_t alignRows)
    : columns(std::move(columns)), format(format), out(out), alignRows(alignRows) {}

void RowPrinter::write(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
}

void RowPrinter::Add(std::span<const Cell> row) {
  line.clear();
  switch (format) {
    case OutputFormat::CSV:
      // The header goes out with the first row; when no row ever comes, Finish writes it.
      if (rows == 0) csvHeader();
      AppendCSVLine(line, columns.size(),
                    [&](size_t c) -> std::string_view { return row[c].text; });
      break;
    case OutputFormat::JSON:
      // A row's comma waits for the next row, as the last one has none.
      line = rows == 0 ? "[\n" : ",\n";
      AppendJSONObject(line, columns, row);
      break;
    case OutputFormat::Table:
      if (!aligned) {
        // Copied, since the span is only the caller's view of the row. With alignRows 3, two calls
        // print nothing and the third prints the header and all three rows.
        held.emplace_back(row.begin(), row.end());
        ++rows;
        if (held.size() >= alignRows) flushHeld();
        return;
      }
      printTableRow(row);
      break;
  }
  ++rows;
  write(line);
}

void RowPrinter::printTableRow(std::span<const Cell> row) {
  // Widths only grow: a wider cell widens its column from this row on, and lines already printed
  // stay as they are. Alignment stays as the held rows set it.
  for (size_t c = 0; c < columns.size(); ++c) width[c] = std::max(width[c], row[c].text.size());
  AppendTableLine(line, width, right, [&](size_t c) -> std::string_view { return row[c].text; });
}

void RowPrinter::flushHeld() {
  // The header and the held rows are printed once, so Finish and Cut may call this whether or not
  // Add already has. With no rows held, it prints the header alone.
  if (aligned) return;
  const Layout layout(columns, held);
  width = layout.width;
  right = layout.right;
  aligned = true;
  line.clear();
  AppendTableLine(line, width, right, [&](size_t c) -> std::string_view { return columns[c]; });
  for (const auto& row : held)
    AppendTableLine(line, width, right, [&](size_t c) -> std::string_view { return row[c].text; });
  write(line);
  held.clear();
  // clear keeps the vector's capacity; this asks for it to be given back, as no more rows are
  // held.
  held.shrink_to_fit();
}

void RowPrinter::csvHeader() {
  AppendCSVLine(line, columns.size(), [&](size_t c) -> std::string_view { return columns[c]; });
}

void RowPrinter::Finish() {
  switch (format) {
    case OutputFormat::CSV:
      if (rows == 0) {
        line.clear();
        csvHeader();
        write(line);
      }
      break;
    case OutputFormat::JSON:
      // The last row was written without a line break, as a comma might have followed, so the
      // break comes before the bracket.
      write(rows == 0 ? "[]\n" : "\n]\n");
      break;
    case OutputFormat::Table:
      flushHeld();
      break;
  }
  std::fflush(out);
}

void RowPrinter::Cut() {
  // Prints nothing at all without rows, not even the header that Finish would give.
  if (rows == 0) return;
  // Ends the last row's line but leaves the array open, so the text does not parse as a complete
  // list.
  if (format == OutputFormat::JSON) write("\n");
  if (format == OutputFormat::Table) flushHeld();
  std::fflush(out);
}

Cell FixedNumber(double v, int digits) {
  std::string t;
  // A value that AppendFixed turns down becomes a blank cell, which is null in JSON; FreeNumber
  // does the same.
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
