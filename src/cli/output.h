#pragma once
// Records as the command line shows them: a table of named columns rendered as aligned text
// for a terminal, as CSV with a header line, or as a JSON array of objects; and the texts of
// the numbers in it. A Table is built and rendered by one task.

#include <cstdint>
#include <cstdio>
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

// Prints rows as they come, in one of the three forms, to a stream, holding only what the
// form needs. CSV and JSON rows go out as they are added. The table form holds the first
// AlignRows rows to choose its column widths, so that an answer of up to that many rows
// prints exactly as Table::Render prints it; each later row is printed at once with those
// widths, and a later cell wider than its column widens the column from that row on. Used by
// one task; out must outlive the printer.
class RowPrinter {
 public:
  static constexpr size_t DefaultAlignRows = 1000;

  RowPrinter(std::vector<std::string> columns, OutputFormat format, std::FILE* out,
             size_t alignRows = DefaultAlignRows);
  RowPrinter(const RowPrinter&) = delete;
  RowPrinter& operator=(const RowPrinter&) = delete;

  // Prints (or, in a table's first rows, holds) a row with one cell per column.
  void Add(std::span<const Cell> row);
  // Ends a whole answer: prints the rows still held and closes a JSON array ("[]" when no
  // row came).
  void Finish();
  // Ends an answer cut short: prints the rows still held but leaves a JSON array open, so
  // that what was printed cannot be taken for a whole answer; prints nothing when no row
  // came (the header waits for the first row).
  void Cut();
  // Returns the rows added so far.
  uint64_t Rows() const { return rows; }

 private:
  void csvHeader();
  void flushHeld();
  void printTableRow(std::span<const Cell> row);
  void write(const std::string& s);

  const std::vector<std::string> columns;
  const OutputFormat format;
  std::FILE* const out;
  const size_t alignRows;
  std::vector<std::vector<Cell>> held;  // table rows waiting for the widths
  std::vector<size_t> width;            // set once the widths are chosen
  std::vector<bool> right;
  bool aligned = false;
  uint64_t rows = 0;
  std::string line;  // reused for every printed line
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

}  // namespace zolt::cli
