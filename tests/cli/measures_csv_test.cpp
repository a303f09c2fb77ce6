// Measures read from CSV lines: the forms accepted, headers, and the line named by each error.

#include "cli/measures_csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zolt::cli {
namespace {

// Reads text through the whole file path, as the program reads standard input.
bin::Result<CsvMeasures> Read(const std::string& text) {
  // POSIX lets fmemopen refuse a size of zero, so empty text comes from an empty temporary file
  // instead. The const_cast is sound because mode "r" never writes, and the stream reads text's
  // own buffer, so text must live until the fclose.
  std::FILE* f =
      text.empty() ? std::tmpfile() : ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  auto r = ReadMeasures(f, Zone::UTC);
  std::fclose(f);
  return r;
}

struct Want {
  uint32_t ts;
  double value;
  size_t line;
};

void ExpectMeasures(const std::string& text, const std::vector<Want>& want) {
  auto r = Read(text);
  // ASSERT returns from this helper alone, before r is dereferenced; the caller's loop goes on to
  // its next case.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Measures.size(), want.size());
  // Lines runs parallel to Measures: entry i holds the input line that measure i came from.
  ASSERT_EQ(r->Lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r->Measures[i].Timestamp, want[i].ts) << i;
    // Exact equality is meant: the parsed double must be the very one the compiler makes from the
    // literal.
    EXPECT_EQ(r->Measures[i].Value, want[i].value) << i;
    EXPECT_EQ(r->Lines[i], want[i].line) << i;
  }
}

// In the ISO case 12:30 without an offset is UTC, 1709296200, while 12:30:05+01:00 is 11:30:05
// UTC, 3595 seconds earlier, 1709292605.
TEST(MeasureCsv, LinesAndTheirNumbers) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"plain", "100,1.5\n200,-2\n", {{100, 1.5, 1}, {200, -2, 2}}},
      {"no final line break", "100,1\n200,2", {{100, 1, 1}, {200, 2, 2}}},
      {"blank and comment lines keep their numbers",
       "\n# from the meter\n100,1\n   \n\t# more\n200,2\n",
       {{100, 1, 3}, {200, 2, 6}}},
      {"CRLF and blanks around fields", "100 , 1\r\n\t200,\t2 \r\n", {{100, 1, 1}, {200, 2, 2}}},
      {"ISO times",
       "2024-03-01T12:30,1\n2024-03-01 12:30:05+01:00,2\n",
       {{1709296200, 1, 1}, {1709292605, 2, 2}}},
      {"number forms",
       "1,+1.5\n2,1e3\n3,-0.25\n4,7.\n5,.5\n",
       {{1, 1.5, 1}, {2, 1000, 2}, {3, -0.25, 3}, {4, 7, 4}, {5, 0.5, 5}}},
      {"header", "time,value\n100,1\n", {{100, 1, 2}}},
      {"header after comments", "# export\ntimestamp , Value\n100,1\n", {{100, 1, 3}}},
      {"quoted header", "\"time\",\"value\"\n100,1\n", {{100, 1, 2}}},
      {"a list's header picks its columns",
       "time,value,total\n100,1,0\n200,3,2\n",
       {{100, 1, 2}, {200, 3, 3}}},
      {"columns in another order", "value,note,time\n1,a,100\n", {{100, 1, 2}}},
      {"empty", "", {}},
      {"only a header", "time,value\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMeasures(c.text, c.want);
  }
}

TEST(MeasureCsv, ErrorsNameTheLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"100,1\n200\n", "line 2: want 2 fields (timestamp,value), got 1"},
      {"100,1,2\n", "line 1: want 2 fields (timestamp,value), got 3"},
      {"100,1\n\n# c\n300,x\n", "line 4: bad value \"x\": want a number"},
      {"100,\n", "line 1: bad value \"\": want a number"},
      {"100,1.5x\n", "line 1: bad value \"1.5x\""},
      {"100,+-1\n", "line 1: bad value \"+-1\""},
      {"100,0x10\n", "line 1: bad value \"0x10\""},
      {"100,nan\n", "line 1: bad value \"nan\": not a finite number"},
      {"100,-inf\n", "line 1: bad value \"-inf\": not a finite number"},
      {"100,1e999\n", "line 1: bad value \"1e999\""},
      {"100,1\nsoon,2\n", "line 2: bad time \"soon\""},
      {"2024-02-30,1\n", "line 1: bad date \"2024-02-30\": no such day"},
      {",1\n", "line 1: empty time"},
      {"4294967296,1\n", "line 1: time \"4294967296\" is outside"},
      // A header may only be the first line; after data it is a bad line.
      {"100,1\ntime,value\n", "line 2: bad time \"time\""},
      {"name,reading\n1,2\n",
       "line 1: a header must name a time (or timestamp) and a value column"},
      {"time,value,total\n100,1\n", "line 2: want 3 fields as the header names, got 2"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind from position 0 can match only at the start, so this is a prefix test; a table entry
    // may leave off the tail of a long message.
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << c.text << ": " << r.error().Text();
  }
}

TEST(MeasureCsv, LongLinesAreRefusedWithTheirNumber) {
  // Four bytes of "100,", then 4091 zeros and a final 1 make exactly 4096. The leading zeros leave
  // the value at 1.
  const std::string fits = "100," + std::string(MaxCsvLineSize - 5, '0') + "1";
  ASSERT_EQ(fits.size(), MaxCsvLineSize);
  // One line ends in CRLF and the other in LF, and both pass at full size: the line break does not
  // count towards the limit.
  ExpectMeasures(fits + "\r\n" + fits + "\n", {{100, 1, 1}, {100, 1, 2}});
  const std::string longer = "100," + std::string(MaxCsvLineSize, '0') + "1\n";
  auto r = Read("100,1\n" + longer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "line 2: longer than 4096 bytes");
  // One byte over, 4097, with no line break after it: the limit also holds for a last line ended
  // by the end of input.
  r = Read("100,1\n" + fits + "0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "line 2: longer than 4096 bytes");
}

TEST(MeasureCsv, ParserTakesLinesOneByOne) {
  MeasureCsvParser p(Zone::UTC);
  // The outer value() unwraps the Result and the inner optional is empty: a header gives neither a
  // measure nor an error.
  EXPECT_EQ(p.Line("time,value\n").value(), std::nullopt);
  EXPECT_EQ(p.Line("100,2.5\r\n").value(), (proto::Measure{100, 2.5}));
  EXPECT_EQ(p.LineNumber(), 2u);
  EXPECT_EQ(p.Line("x,1").error().Text(),
            "line 3: bad time \"x\": want Unix seconds or YYYY-MM-DD[THH:MM[:SS]]");
}

}  // namespace
}  // namespace zolt::cli
