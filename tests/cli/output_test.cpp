// Tables rendered for a terminal, as CSV and as JSON, and the texts of their numbers.

#include "cli/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zolt::cli {
namespace {

// Two rows and a blank one: a text column, a number column and a mixed one.
Table Sample() {
  Table t({"time", "value", "note"});
  t.AddRow({Cell::Str("2024-03-01 08:30:00"), Cell::Num("4.00"), Cell::Str("ok")});
  t.AddRow({Cell::Str("2024-03-01 09:00:00"), Cell::None(), Cell::None()});
  t.AddRow({Cell::Str("2024-03-01 10:10:00"), Cell::Num("-123.50"), Cell::Str("a \"b\", c")});
  return t;
}

TEST(OutputTable, TerminalColumnsAreAlignedWithoutTrailingBlanks) {
  EXPECT_EQ(Sample().Render(OutputFormat::Table),
            "time                   value  note\n"
            "2024-03-01 08:30:00     4.00  ok\n"
            "2024-03-01 09:00:00\n"
            "2024-03-01 10:10:00  -123.50  a \"b\", c\n");
}

TEST(OutputTable, CSVQuotesOnlyWhereNeeded) {
  EXPECT_EQ(Sample().Render(OutputFormat::CSV),
            "time,value,note\n"
            "2024-03-01 08:30:00,4.00,ok\n"
            "2024-03-01 09:00:00,,\n"
            "2024-03-01 10:10:00,-123.50,\"a \"\"b\"\", c\"\n");
}

TEST(OutputTable, JSONKeepsNumbersTextsAndBlanksApart) {
  EXPECT_EQ(Sample().Render(OutputFormat::JSON),
            "[\n"
            "  {\"time\": \"2024-03-01 08:30:00\", \"value\": 4.00, \"note\": \"ok\"},\n"
            "  {\"time\": \"2024-03-01 09:00:00\", \"value\": null, \"note\": null},\n"
            "  {\"time\": \"2024-03-01 10:10:00\", \"value\": -123.50, \"note\": \"a \\\"b\\\", "
            "c\"}\n"
            "]\n");
  EXPECT_EQ(JSONString("tab\there\\ \n\x01"), "\"tab\\there\\\\ \\n\\u0001\"");
}

TEST(OutputTable, WithoutRows) {
  const Table t({"metric", "time", "value"});
  EXPECT_EQ(t.Render(OutputFormat::Table), "metric  time  value\n");
  EXPECT_EQ(t.Render(OutputFormat::CSV), "metric,time,value\n");
  EXPECT_EQ(t.Render(OutputFormat::JSON), "[]\n");
}

std::vector<std::vector<Cell>> SampleRows() {
  return {
      {Cell::Str("2024-03-01 08:30:00"), Cell::Num("4.00"), Cell::Str("ok")},
      {Cell::Str("2024-03-01 09:00:00"), Cell::None(), Cell::None()},
      {Cell::Str("2024-03-01 10:10:00"), Cell::Num("-123.50"), Cell::Str("a \"b\", c")},
  };
}

// Returns what a RowPrinter prints for rows, ended whole or cut.
std::string Printed(const std::vector<std::vector<Cell>>& rows, OutputFormat f, size_t alignRows,
                    bool cut = false) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  {
    RowPrinter p({"time", "value", "note"}, f, out, alignRows);
    for (const auto& r : rows) p.Add(r);
    if (cut)
      p.Cut();
    else
      p.Finish();
  }
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Printed row by row, an answer of up to alignRows rows is byte for byte the rendered table,
// in every form; CSV and JSON are whatever the number of rows.
TEST(OutputRowPrinter, PrintsWhatTheTableRenders) {
  const auto all = SampleRows();
  for (const OutputFormat f : {OutputFormat::Table, OutputFormat::CSV, OutputFormat::JSON}) {
    for (size_t n = 0; n <= all.size(); ++n) {
      const std::vector<std::vector<Cell>> rows(all.begin(), all.begin() + n);
      Table t({"time", "value", "note"});
      for (const auto& r : rows) t.AddRow(r);
      for (size_t align : {size_t{3}, size_t{1000}})
        EXPECT_EQ(Printed(rows, f, align), t.Render(f)) << int(f) << " rows " << n;
      if (f != OutputFormat::Table) {
        EXPECT_EQ(Printed(rows, f, 1), t.Render(f)) << int(f) << " rows " << n;
      }
    }
  }
}

// Past the first rows the widths stay, and a wider cell widens its column from its row on.
TEST(OutputRowPrinter, LaterRowsKeepTheWidthsOfTheFirst) {
  std::vector<std::vector<Cell>> rows = SampleRows();
  rows.insert(rows.begin() + 1,
              {Cell::Str("2024-03-01 08:45:00"), Cell::Num("12345678.00"), Cell::Str("wide")});
  EXPECT_EQ(Printed(rows, OutputFormat::Table, 1),
            "time                 value  note\n"
            "2024-03-01 08:30:00   4.00  ok\n"
            "2024-03-01 08:45:00  12345678.00  wide\n"
            "2024-03-01 09:00:00\n"
            "2024-03-01 10:10:00      -123.50  a \"b\", c\n");
}

// A cut answer shows the rows that came, with a JSON array left open; nothing before a row.
TEST(OutputRowPrinter, ACutAnswerKeepsItsRows) {
  const auto rows = SampleRows();
  const std::vector<std::vector<Cell>> two(rows.begin(), rows.begin() + 2);
  EXPECT_EQ(Printed(two, OutputFormat::JSON, 1000, true),
            "[\n"
            "  {\"time\": \"2024-03-01 08:30:00\", \"value\": 4.00, \"note\": \"ok\"},\n"
            "  {\"time\": \"2024-03-01 09:00:00\", \"value\": null, \"note\": null}\n");
  EXPECT_EQ(Printed(two, OutputFormat::Table, 1000, true),
            "time                 value  note\n"
            "2024-03-01 08:30:00   4.00  ok\n"
            "2024-03-01 09:00:00\n");
  EXPECT_EQ(Printed(two, OutputFormat::CSV, 1000, true),
            "time,value,note\n2024-03-01 08:30:00,4.00,ok\n2024-03-01 09:00:00,,\n");
  for (const OutputFormat f : {OutputFormat::Table, OutputFormat::CSV, OutputFormat::JSON})
    EXPECT_EQ(Printed({}, f, 1000, true), "") << int(f);
}

TEST(OutputNumbers, Texts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Cell got;
    Cell want;
  } cases[] = {
      {FixedNumber(1.5, 2), Cell::Num("1.50")},
      {FixedNumber(24999.75, 2), Cell::Num("24999.75")},
      {FixedNumber(0.1 + 0.2, 1), Cell::Num("0.3")},
      {FixedNumber(3, 0), Cell::Num("3")},
      {FixedNumber(-0.5, 3), Cell::Num("-0.500")},
      {FixedNumber(1.5, -1), Cell::Num("2")},
      {FixedNumber(std::nan(""), 2), Cell::None()},
      {FixedNumber(inf, 2), Cell::None()},
      {FreeNumber(0.1 + 0.2), Cell::Num("0.3")},
      {FreeNumber(2.5), Cell::Num("2.5")},
      {FreeNumber(1234567.1234567), Cell::Num("1234567.1234567")},
      {FreeNumber(1e20), Cell::Num("1e+20")},
      {FreeNumber(-inf), Cell::None()},
      {Integer(4294967295u), Cell::Num("4294967295")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.want.text;
}

}  // namespace
}  // namespace zolt::cli
