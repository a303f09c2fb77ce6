#pragma once
// Rows printed as they arrive, in the three forms of a Table (cli/output.h) and with its
// rules, for answers that come in pages: CSV and JSON rows go out one by one; the table form
// prints each page at once, its columns as wide as the widest cell seen so far, so that an
// answer of one page looks exactly as a Table would render it. Used by one command on the
// program's one task.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"

namespace zolt::cli {

class RowPrinter {
 public:
  // Prints to out, which must outlive the printer; nothing is printed before the first
  // Flush or Finish.
  RowPrinter(std::vector<std::string> columns, OutputFormat format, std::FILE* out);
  RowPrinter(const RowPrinter&) = delete;
  RowPrinter& operator=(const RowPrinter&) = delete;

  // Adds a row with one cell per column; it waits for the next Flush.
  void Add(std::vector<Cell> row);
  // Prints the header (the first time) and the rows added since the last Flush.
  void Flush();
  // Flushes and ends the output: the JSON array's close ("[]" when no row came), the header
  // alone in the other forms when no row came. Call once, last.
  void Finish();
  size_t Rows() const { return printed + pending.size(); }

 private:
  void printTable();

  const std::vector<std::string> columns;
  const OutputFormat format;
  std::FILE* const out;
  std::vector<std::vector<Cell>> pending;
  std::vector<size_t> width;
  std::vector<bool> right;
  bool headed = false;
  size_t printed = 0;
};

}  // namespace zolt::cli
