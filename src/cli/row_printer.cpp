/*
 * Queues rows and writes them to a stdio stream in batches as aligned text, CSV or JSON. Flush
 * renders the queue into one string and writes it, then updates the header flag and the printed
 * count, which decide how the next batch begins. Finish flushes what is left and closes the JSON
 * array.
 */
#include "cli/row_printer.h"

#include <fmt/format.h>

#include <algorithm>

namespace zolt::cli {

RowPrinter::RowPrinter(std::vector<std::string> columns, OutputFormat format, std::FILE* out)
    : columns(std::move(columns)), format(format), out(out) {
  // this-> is needed: the parameter of the same name hides the member and has been moved from.
  width.resize(this->columns.size());
  right.resize(this->columns.size());
  for (size_t c = 0; c < this->columns.size(); ++c) width[c] = this->columns[c].size();
}

void RowPrinter::Add(std::vector<Cell> row) {
  pending.push_back(std::move(row));
}

void RowPrinter::printTable() {
  // The whole batch is measured before its first line is rendered, as a late row may widen a
  // column.
  for (const auto& row : pending) {
    for (size_t c = 0; c < columns.size(); ++c) {
      width[c] = std::max(width[c], row[c].text.size());
      // A column right-aligns when it holds numbers; its header then aligns with them.
      right[c] = right[c] || row[c].kind == Cell::Number;
    }
  }
  std::string text;
  if (!headed) text += TableLine(columns, width, right);
  for (const auto& row : pending) text += TableLine(row, width, right);
  std::fwrite(text.data(), 1, text.size(), out);
}

void RowPrinter::Flush() {
  switch (format) {
    case OutputFormat::Table:
      printTable();
      break;
    case OutputFormat::CSV: {
      std::string text;
      auto line = [&](auto cellText) {
        for (size_t c = 0; c < columns.size(); ++c) {
          if (c > 0) text += ',';
          text += CSVField(cellText(c));
        }
        text += '\n';
      };
      if (!headed) line([&](size_t c) -> std::string_view { return columns[c]; });
      for (const auto& row : pending)
        line([&](size_t c) -> std::string_view { return row[c].text; });
      std::fwrite(text.data(), 1, text.size(), out);
      break;
    }
    case OutputFormat::JSON: {
      std::string text;
      for (const auto& row : pending) {
        // The separator goes before each object, so the last row needs no special case.
        text += printed == 0 && &row == &pending.front() ? "[\n  " : ",\n  ";
        text += JSONObject(columns, row);
      }
      std::fwrite(text.data(), 1, text.size(), out);
      break;
    }
  }
  headed = true;
  printed += pending.size();
  pending.clear();
  std::fflush(out);
}

void RowPrinter::Finish() {
  Flush();
  // Without rows the opening bracket was never written, so both are written here.
  if (format == OutputFormat::JSON) std::fputs(printed == 0 ? "[]\n" : "\n]\n", out);
  std::fflush(out);
}

}  // namespace zolt::cli
