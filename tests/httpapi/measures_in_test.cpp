/*
 * Feeds bodies of measures, as CSV or as JSON lines, to the reader in pieces of chosen sizes and
 * checks what reaches an in-memory store. The reader joins pieces into lines, parses them and
 * hands batches to a callback, whose outcome decides whether it goes on; Finish then yields the
 * count stored and, after a stop, the code, line and message. The remaining tests cover the parser
 * for a metric's JSON description and the choice of format by media type.
 */
#include "httpapi/measures_in.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolt::httpapi {
namespace {

// A backend that stores everything newer than what it holds, as the worker refuses an
// expired measure, and keeps the size of each batch.
struct Store {
  std::vector<proto::Measure> stored;
  std::vector<size_t> batches;
  AppendOutcome Append(std::vector<proto::Measure> ms) {
    // Noted before any measure is looked at, so a refused batch is listed too.
    batches.push_back(ms.size());
    int64_t n = 0;
    for (const proto::Measure& m : ms) {
      // An equal timestamp is refused as well, and what came before it in the batch stays stored.
      // Timestamps 10, 20, 20, 30 in an empty store give the expired code with a count of 2.
      if (!stored.empty() && m.Timestamp <= stored.back().Timestamp)
        return {proto::ErrExpiredMeasure, n};
      stored.push_back(m);
      ++n;
    }
    return {0, n};
  }
};

// The piece size must be above 0 or the loop would not advance. Finish is called even after Feed
// has refused, since it returns the result, and it also takes a last line that has no newline.
MeasuresIn::Result Read(Store& s, MeasuresFormat f, std::string_view body, size_t piece) {
  MeasuresIn in(f, [&s](std::vector<proto::Measure> ms) { return s.Append(std::move(ms)); });
  for (size_t at = 0; at < body.size(); at += piece)
    if (!in.Feed(body.substr(at, piece))) break;
  return in.Finish();
}

TEST(MeasuresIn, ReadsLinesSplitAnywhere) {
  struct Case {
    const char* name;
    MeasuresFormat format;
    std::string body;
    std::vector<proto::Measure> want;
  };
  // Columns are found by name, whatever their case, order or surrounding blanks, and other columns
  // are skipped. Without a header the order is time, then value. Twenty seconds past midnight on 1
  // January 1970 is timestamp 20.
  const Case cases[] = {
      {"plain", MeasuresFormat::CSV, "10,1.5\n20,-2\n", {{10, 1.5}, {20, -2}}},
      {"header, other order, CRLF, blanks",
       MeasuresFormat::CSV,
       "Value, Time\r\n1.5, 10\r\n\r\n2,1970-01-01T00:00:20Z\r\n",
       {{10, 1.5}, {20, 2}}},
      {"timestamp header with more columns",
       MeasuresFormat::CSV,
       "host,timestamp,value\na,10,1\nb,20,2",
       {{10, 1}, {20, 2}}},
      {"json lines",
       MeasuresFormat::JSONLines,
       "{\"time\": 10, \"value\": 1.5}\n{\"value\": 2, \"time\": \"1970-01-01T00:00:20Z\"}",
       {{10, 1.5}, {20, 2}}},
  };
  for (const Case& tc : cases) {
    // Pieces of one byte split each number and each CRLF; the last size gives the whole body at
    // once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, tc.body.size()}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", tc.name, piece));
      Store s;
      const MeasuresIn::Result r = Read(s, tc.format, tc.body, piece);
      EXPECT_FALSE(r.Stopped) << r.Message;
      EXPECT_EQ(r.Stored, static_cast<int64_t>(tc.want.size()));
      EXPECT_EQ(s.stored, tc.want);
    }
  }
}

TEST(MeasuresIn, StopsAtTheFirstBadLineOrRefusal) {
  struct Case {
    const char* name;
    MeasuresFormat format;
    std::string body;
    int64_t stored;
    uint16_t code;
    uint64_t line;
  };
  const Case cases[] = {
      {"bad time", MeasuresFormat::CSV, "10,1\n20,2\nlater,3\n30,4\n", 2, 0, 3},
      {"bad value", MeasuresFormat::CSV, "10,1\n20,2x\n", 1, 0, 2},
      {"infinite value", MeasuresFormat::CSV, "10,inf\n", 0, 0, 1},
      {"missing field", MeasuresFormat::CSV, "10\n", 0, 0, 1},
      {"header without value", MeasuresFormat::CSV, "time,reading\n10,1\n", 0, 0, 1},
      {"time before 1970", MeasuresFormat::CSV, "1969-12-31T23:59:59Z,1\n", 0, 0, 1},
      {"json not an object", MeasuresFormat::JSONLines, "[10, 1]\n", 0, 0, 1},
      {"json time too large", MeasuresFormat::JSONLines, "{\"time\": 4294967296, \"value\": 1}\n",
       0, 0, 1},
      {"json value a string", MeasuresFormat::JSONLines, "{\"time\": 1, \"value\": \"1\"}\n", 0, 0,
       1},
      {"expired", MeasuresFormat::CSV, "10,1\n20,2\n20,3\n30,4\n", 2, proto::ErrExpiredMeasure, 3},
      {"line too long", MeasuresFormat::CSV, "10,1\n20," + std::string(5000, '1') + "\n", 1, 0, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Store s;
    const MeasuresIn::Result r = Read(s, tc.format, tc.body, 3);
    EXPECT_TRUE(r.Stopped);
    EXPECT_EQ(r.Stored, tc.stored);
    // Compares the reported count with what the store really holds.
    EXPECT_EQ(static_cast<int64_t>(s.stored.size()), tc.stored);
    EXPECT_EQ(r.Code, tc.code);
    EXPECT_EQ(r.Line, tc.line) << r.Message;
    EXPECT_FALSE(r.Message.empty());
  }
}

TEST(MeasuresIn, SendsBatchesOfAtMost65535) {
  std::string body;
  // That is 131080 measures: two full batches of 65535 and a rest of 10.
  const int n = 2 * 65535 + 10;
  for (int i = 1; i <= n; ++i) body += fmt::format("{},{}\n", i, i);
  Store s;
  const MeasuresIn::Result r = Read(s, MeasuresFormat::CSV, body, 4096);
  EXPECT_FALSE(r.Stopped);
  EXPECT_EQ(r.Stored, n);
  EXPECT_EQ(s.batches, (std::vector<size_t>{65535, 65535, 10}));

  // A refusal in the second batch names its line in the whole body.
  body += "5,1\n";
  for (int i = 1; i <= 10; ++i) body += fmt::format("{},{}\n", n + i, i);
  Store t;
  const MeasuresIn::Result late = Read(t, MeasuresFormat::CSV, body, 4096);
  EXPECT_TRUE(late.Stopped);
  EXPECT_EQ(late.Stored, n);
  EXPECT_EQ(late.Line, static_cast<uint64_t>(n + 1));
  EXPECT_EQ(late.Code, proto::ErrExpiredMeasure);
}

TEST(ParseMetricJSON, TakesTheDescriptionAndNamesWhatIsWrong) {
  // The largest 32-bit ID is accepted. Below, -1 and 4294967296 must fail instead of wrapping to
  // 4294967295 and 0.
  auto ok = ParseMetricJSON(R"({"metric": 4294967295, "type": "cumulative", "digits": 3})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (proto::AddMetricReq{4294967295u, Cumulative, 3}));
  for (const char* bad : {"", "[]", R"({"type": "instant", "digits": 1})",
                          R"({"metric": -1, "type": "instant", "digits": 1})",
                          R"({"metric": 4294967296, "type": "instant", "digits": 1})",
                          R"({"metric": 1, "type": 2, "digits": 1})",
                          R"({"metric": 1, "type": "instant", "digits": 1.5})",
                          R"({"metric": 1, "type": "instant"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMetricJSON(bad));
  }
}

// Letter case and parameters such as charset do not matter, no type at all means CSV, and an
// unknown type gives no format.
TEST(MeasuresFormatOf, ChoosesByMediaType) {
  EXPECT_EQ(MeasuresFormatOf(""), MeasuresFormat::CSV);
  EXPECT_EQ(MeasuresFormatOf("text/csv; charset=utf-8"), MeasuresFormat::CSV);
  EXPECT_EQ(MeasuresFormatOf("application/x-ndjson"), MeasuresFormat::JSONLines);
  EXPECT_EQ(MeasuresFormatOf("Application/JSON"), MeasuresFormat::JSONLines);
  EXPECT_EQ(MeasuresFormatOf("application/xml"), std::nullopt);
}

}  // namespace
}  // namespace zolt::httpapi
