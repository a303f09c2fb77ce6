// Rows printed a page at a time: one page looks exactly as a Table renders it, in every form,
// and later pages keep to the columns of the earlier ones.

#include "cli/row_printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zolt::cli {
namespace {

using Rows = std::vector<std::vector<Cell>>;

// Prints rows through a RowPrinter, flushing after each page of pageSize rows, and returns
// the text.
std::string Printed(const std::vector<std::string>& columns, const Rows& rows, OutputFormat format,
                    size_t pageSize) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  {
    RowPrinter p(columns, format, out);
    for (size_t i = 0; i < rows.size(); ++i) {
      p.Add(rows[i]);
      if ((i + 1) % pageSize == 0) p.Flush();
    }
    p.Finish();
  }
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

const std::vector<std::string> kColumns = {"metric", "type", "value"};

const Rows kRows = {
    {Cell::Num("5"), Cell::Str("instant"), Cell::Num("1.50")},
    {Cell::Num("6"), Cell::Str("a, \"b\""), Cell::None()},
    {Cell::Num("4000000000"), Cell::Str("cumulative"), Cell::Num("-12345.25")},
};

TEST(RowPrinter, OnePageIsWhatATableRenders) {
  for (OutputFormat f : {OutputFormat::Table, OutputFormat::CSV, OutputFormat::JSON}) {
    SCOPED_TRACE(static_cast<int>(f));
    Table t(kColumns);
    for (const auto& r : kRows) t.AddRow(r);
    EXPECT_EQ(Printed(kColumns, kRows, f, 100), t.Render(f));
    EXPECT_EQ(Printed(kColumns, {}, f, 100), Table(kColumns).Render(f));
  }
}

TEST(RowPrinter, LaterPagesWidenTheColumnsAndNeverRepeatTheHeader) {
  // CSV and JSON do not depend on the pages at all.
  for (OutputFormat f : {OutputFormat::CSV, OutputFormat::JSON}) {
    Table t(kColumns);
    for (const auto& r : kRows) t.AddRow(r);
    EXPECT_EQ(Printed(kColumns, kRows, f, 1), t.Render(f));
    EXPECT_EQ(Printed(kColumns, kRows, f, 2), t.Render(f));
  }
  // The table's first page is laid out on its own rows; a wider cell later widens its column
  // from there on.
  EXPECT_EQ(Printed(kColumns, kRows, OutputFormat::Table, 2),
            "metric  type     value\n"
            "     5  instant   1.50\n"
            "     6  a, \"b\"\n"
            "4000000000  cumulative  -12345.25\n");
}

}  // namespace
}  // namespace zolt::cli
