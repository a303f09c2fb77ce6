// Measures read from JSON: the shapes a list prints and others accept, the format chosen by
// the first character, the line named by each error, and a reading that stops half-way.

#include "cli/measures_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/measures_csv.h"

namespace zolt::cli {
namespace {

// The line is the one handed to the sink; for an object spread over several lines that is where
// the object opens.
struct Want {
  uint32_t ts;
  double value;
  size_t line;
};

// Keeps the result beside the measures, so whatever the sink took before an error or a stop can
// still be looked at.
struct Read {
  bin::Result<void> result;
  std::vector<Want> got;
  InputFormat format;
};

// Reads text as the append command does: blanks at the front taken, the format chosen,
// then the reader of that format; the sink takes at most `keep` measures.
Read ReadText(const std::string& text, size_t keep = SIZE_MAX) {
  // A size of zero may be refused by fmemopen, hence the temporary file for empty text.
  std::FILE* f =
      text.empty() ? std::tmpfile() : ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  Input in(f);
  // This must come before the reader is chosen, and the reader must get the same Input: the line
  // breaks skipped here still count in the line numbers reported later.
  Read r{{}, {}, in.SkipBlanksAndDetect()};
  const MeasureSink sink = [&](const proto::Measure& m, size_t line) {
    r.got.push_back({m.Timestamp, m.Value, line});
    // The measure is stored before the answer is given, so with keep at 2 the second is kept and
    // then false ends the reading. The default SIZE_MAX is never reached, so everything is read.
    return r.got.size() < keep;
  };
  r.result = r.format == InputFormat::JSON ? ReadJsonMeasures(in, Zone::UTC, sink)
                                           : ReadCsvMeasures(in, Zone::UTC, sink);
  std::fclose(f);
  return r;
}

void ExpectMeasures(const std::string& text, const std::vector<Want>& want) {
  const Read r = ReadText(text);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
  // Guards the table itself: a text taken for CSV would otherwise be checked against the wrong
  // reader.
  EXPECT_EQ(r.format, InputFormat::JSON);
  ASSERT_EQ(r.got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.got[i].ts, want[i].ts) << i;
    EXPECT_EQ(r.got[i].value, want[i].value) << i;
    EXPECT_EQ(r.got[i].line, want[i].line) << i;
  }
}

TEST(MeasureJson, ShapesAndLines) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"a list of an instant metric",
       "[\n  {\"time\": \"2024-03-01T10:50:00+00:00\", \"value\": 5.00},\n"
       "  {\"time\": \"2024-03-01T11:00:00Z\", \"value\": -1.50}\n]\n",
       {{1709290200, 5, 2}, {1709290800, -1.5, 3}}},
      {"a cumulative list with Unix times: the total is passed over",
       "[\n  {\"time\": 1000, \"value\": 1.5, \"total\": 0.0},\n"
       "  {\"time\": 1060, \"value\": 2.5, \"total\": 1.0}\n]\n",
       {{1000, 1.5, 2}, {1060, 2.5, 3}}},
      {"an empty list", "[]\n", {}},
      {"blank lines before it keep the numbers",
       "\n\n  [{\"time\": 1, \"value\": 2}]",
       {{1, 2, 3}}},
      {"objects one per line",
       "{\"time\": 1, \"value\": 2}\n\n{\"value\": 3, \"timestamp\": 2}\n",
       {{1, 2, 1}, {2, 3, 3}}},
      {"objects on one line",
       "{\"time\":1,\"value\":2}{\"time\":2,\"value\":3}",
       {{1, 2, 1}, {2, 3, 1}}},
      {"an object over several lines is named by its first",
       "[\n  {\n    \"time\": 7,\n    \"value\": 1e3\n  }\n]",
       {{7, 1000, 2}}},
      {"local times without an offset are read in the zone",
       "[{\"time\": \"2024-03-01 12:30\", \"value\": 0}]",
       {{1709296200, 0, 1}}},
      {"other members of any kind",
       "[{\"time\": 1, \"note\": null, \"ok\": true, \"n\": \"x\", \"value\": 4}]",
       {{1, 4, 1}}},
      {"large integers as values",
       "[{\"time\": 1, \"value\": -9000000000000000000}]",
       {{1, -9e18, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMeasures(c.text, c.want);
  }
}

TEST(MeasureJson, ErrorsNameTheLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[\n{\"time\": 1, \"value\": 2},\n{\"time\": 2, \"value\": 3]\n",
       "line 3: syntax error while parsing object - unexpected ']'"},
      {"[\n{\"time\": 1, \"value\": 2},\n",
       "line 3: syntax error while parsing value - unexpected end"},
      {"[{\"time\": 1, \"value\": 2}] x", "line 1: more after the array's end"},
      {"[{\"time\": 1, \"value\": 2}]\n[]", "line 2: more after the array's end"},
      {"[\n{\"time\": 1}\n]", "line 2: the object has no \"value\""},
      {"[\n\n{\"value\": 1}\n]", "line 3: the object has no \"time\""},
      {"[{\"time\": 1, \"value\": \"2\"}]", "line 1: bad value \"2\": want a number"},
      {"[{\"time\": 1, \"value\": null}]", "line 1: \"value\" is null: want a number"},
      {"[{\"time\": true, \"value\": 1}]", "line 1: \"time\" is true: want a time"},
      {"[{\"time\": 1, \"value\": 1e999}]", "line 1: number overflow parsing '1e999'"},
      {"[{\"time\": \"soon\", \"value\": 1}]", "line 1: bad time \"soon\""},
      {"[{\"time\": -5, \"value\": 1}]", "line 1: bad time \"-5\""},
      {"[{\"time\": 1.5, \"value\": 1}]", "line 1: bad time \"1.5\""},
      {"[{\"time\": 4294967296, \"value\": 1}]", "line 1: time \"4294967296\" is outside"},
      {"[{\"time\": 1, \"time\": 2, \"value\": 1}]", "line 1: \"time\" is given twice"},
      {"[\n {\"time\": 1,\n  \"value\": {\"a\": 1}}]",
       "line 3: want a number or a text for a measure's member, got an object or array"},
      {"[{\"time\": 1, \"value\": [1]}]", "line 1: want a number or a text for a measure's member"},
      {"[[1, 2]]", "line 1: want an object for each measure, got an array"},
      {"[1]", "line 1: want an object for each measure, got a number"},
      {"{\"time\": 1, \"value\": 2}\n[]", "line 2: want an object for each measure, got an array"},
      {"{\"time\": 1, \"value\": 2}\n\"x\"", "line 2: want an object for each measure, got a text"},
      {"{\"time\": 1, \"value\": 2}\n{\"time\": 2, \"value\": 3} ,", "line 2: syntax error"},
  };
  for (const auto& c : cases) {
    const Read r = ReadText(c.text);
    // Here ASSERT sits in the test body, so a text wrongly accepted ends the whole test and the
    // later cases do not run.
    ASSERT_FALSE(r.result.has_value()) << c.text;
    // Prefix test: the expected text has to stand at position 0, and the rest of the message is
    // free.
    EXPECT_EQ(r.result.error().Text().rfind(c.error, 0), 0u)
        << c.text << "\n  got: " << r.result.error().Text();
  }
}

// A text, number or run of blanks too long for one part of the JSON is refused, by its line,
// before the parser holds it.
TEST(MeasureJson, LongPartsAreRefused) {
  // The note has 65520 characters, 65522 with its quotes, under the limit of 65536. The whole text
  // is 65557 bytes, over it, and still accepted: the limit is for one part, not for the document.
  const std::string fits = "[{\"time\": 1, \"note\": \"" + std::string(MaxJsonTokenSize - 16, 'x') +
                           "\", \"value\": 2}]";
  ExpectMeasures(fits, {{1, 2, 1}});
  const std::string longer =
      "[\n{\"time\": 1, \"note\": \"" + std::string(MaxJsonTokenSize, 'x') + "\", \"value\": 2}]";
  Read r = ReadText(longer);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().Text(), "line 2: more than 65536 bytes without a JSON value");
  // The blanks have to follow the bracket: those at the very front are taken by
  // SkipBlanksAndDetect before the JSON reader starts.
  r = ReadText("[\n" + std::string(MaxJsonTokenSize + 1, ' ') + "]");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().Text(), "line 2: more than 65536 bytes without a JSON value");
}

// Empty or all-blank input counts as CSV and gives no measures and no error. In the comment case
// the first character is '#', so the bracket after it does not choose JSON.
TEST(MeasureJson, TheFirstCharacterChoosesTheFormat) {
  const struct {
    std::string text;
    InputFormat format;
    size_t measures;
  } cases[] = {
      {"", InputFormat::CSV, 0},
      {"  \n\t\r\n", InputFormat::CSV, 0},
      {"time,value\n1,2\n", InputFormat::CSV, 1},
      {"# [a comment]\n1,2\n", InputFormat::CSV, 1},
      {"\n \n[{\"time\": 1, \"value\": 2}]", InputFormat::JSON, 1},
      {"\r\n{\"time\": 1, \"value\": 2}", InputFormat::JSON, 1},
  };
  for (const auto& c : cases) {
    const Read r = ReadText(c.text);
    EXPECT_EQ(r.format, c.format) << c.text;
    ASSERT_TRUE(r.result.has_value()) << c.text << ": " << r.result.error().Text();
    EXPECT_EQ(r.got.size(), c.measures) << c.text;
  }
  // CSV after blank lines still names its lines from the top.
  const Read r = ReadText("\n\n100,x\n");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().Text(), "line 3: bad value \"x\": want a number");
}

// The sink that wants no more ends the reading there, with no error, in both formats, and
// a malformed part after that point is never reached.
TEST(MeasureJson, ASinkThatStopsEndsTheReading) {
  // Each text holds two good measures and a broken third, so success is possible only if reading
  // ends at the second.
  const struct {
    std::string text;
  } cases[] = {
      {"[{\"time\": 1, \"value\": 1}, {\"time\": 2, \"value\": 2}, {\"time\": 3, oops"},
      {"{\"time\": 1, \"value\": 1}\n{\"time\": 2, \"value\": 2}\n{oops"},
      {"1,1\n2,2\n3,oops\n"},
  };
  for (const auto& c : cases) {
    const Read r = ReadText(c.text, 2);
    ASSERT_TRUE(r.result.has_value()) << c.text << ": " << r.result.error().Text();
    // Must be an ASSERT, since got[1] is read next and would be out of range with fewer than two
    // measures.
    ASSERT_EQ(r.got.size(), 2u) << c.text;
    EXPECT_EQ(r.got[1].ts, 2u);
  }
}

}  // namespace
}  // namespace zolt::cli
