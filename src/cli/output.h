#pragma once
// Records as the command line shows them: a table of named columns rendered as aligned text
// for a terminal, as CSV with a header line, or as a JSON array of objects; and the texts of
// the numbers in it. A Table is built and rendered by one task.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::cli {

enum class OutputFormat { Table, CSV, JSON };

// One cell: a number (right-aligned, a JSON number), a text (left-aligned, a JSON string),
// or blank (empty, JSON null), as in a period without measures.
struct Cell {
  enum Kind { Text, Number, Blank };
  Kind kind = Blank;
  std::string text;

  static Cell Str(std::string s) { return Cell{Text, std::move(s)}; }
  // s must be a JSON number ("12", "-0.50", "1.5e+20"), as the Format functions below give.
  static Cell Num(std::string s) { return Cell{Number, std::move(s)}; }
  static Cell None() { return Cell{}; }
  bool operator==(const Cell&) const = default;
};

class Table {
 public:
  // Columns are named once; the names head the table, the CSV and the JSON keys.
  explicit Table(std::vector<std::string> columns) : columns(std::move(columns)) {}

  // Adds a row with one cell per column.
  void AddRow(std::vector<Cell> row) { rows.push_back(std::move(row)); }
  size_t Rows() const { return rows.size(); }

  // Returns the whole rendering, each line ending in "\n". The table form pads each column
  // to its widest cell, two blanks apart, numbers right-aligned, with no trailing blanks.
  // CSV quotes a field only when it holds a comma, a quote or a line break. JSON is an array
  // with one object per line ("[]" when there are no rows).
  std::string Render(OutputFormat format) const;

 private:
  std::string renderTable() const;
  std::string renderCSV() const;
  std::string renderJSON() const;

  const std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// Returns v with exactly digits decimals ("1.50"), or a blank cell when v is not finite.
Cell FixedNumber(double v, int digits);
// Returns v with up to 15 significant digits and no trailing zeros ("1.25", "1e+20"), or a
// blank cell when v is not finite.
Cell FreeNumber(double v);
// Returns an unsigned integer cell.
Cell Integer(uint64_t v);

// Returns s as a JSON string literal, quotes included.
std::string JSONString(std::string_view s);

// The pieces of the renderings, for printers that render rows one page at a time: s as a CSV
// field (quoted only when it must be); one row as a JSON object, keyed by the column names; one
// line of the table form, each cell padded to its column's width (right-aligned where right
// says), two blanks apart, without trailing blanks, ending in "\n".
std::string CSVField(std::string_view s);
std::string JSONObject(std::span<const std::string> columns, std::span<const Cell> row);
std::string TableLine(std::span<const std::string> cells, std::span<const size_t> width,
                      const std::vector<bool>& right);
std::string TableLine(std::span<const Cell> cells, std::span<const size_t> width,
                      const std::vector<bool>& right);

}  // namespace zolt::cli
