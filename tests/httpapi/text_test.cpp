/*
 * Checks the two halves of turning stored records into text. Rows builds JSON or CSV cell by cell
 * between Begin and End and passes the text to a sink in large pieces, with Finish sending the
 * rest; its output is compared with the command line's table. RecordText takes a binary stream in
 * pieces of whatever size and calls back once for each whole record. On both sides a false from
 * the callback stops the work.
 */
#include "httpapi/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/little/little.h"
#include "cli/output.h"
#include "transform/raw.h"

namespace zolt::httpapi {
namespace {

// A sink that keeps what it is given.
struct Kept {
  std::string text;
  int writes = 0;
  // The sink points back at this object, so a Kept must outlive the Rows that writes to it.
  Sink sink() {
    return [this](std::string_view b) {
      text += b;
      ++writes;
      return true;
    };
  }
};

// The rows the API writes read as the command line's table renders the same cells.
TEST(Rows, RenderAsTheCommandLinesJSONAndCSV) {
  struct Row {
    std::string time;
    std::optional<double> value;
  };
  // Covers no rows at all, text with commas, quotes, a newline and control characters, a missing
  // value, and a number too large for a 64-bit integer.
  const std::vector<std::vector<Row>> tables = {
      {},
      {{"2024-03-01T12:30:05+01:00", 1.5}},
      {{"a,b \"c\"\n", -0.25}, {"\t\x01", std::nullopt}, {"x", 1e20}},
  };
  for (const auto& table : tables) {
    for (auto [format, cliFormat] : {std::pair{Format::JSON, cli::OutputFormat::JSON},
                                     std::pair{Format::CSV, cli::OutputFormat::CSV}}) {
      Kept kept;
      cli::Table want({"time", "value"});
      {
        Rows rows(format, {"time", "value"}, kept.sink());
        for (const Row& r : table) {
          rows.Begin();
          rows.Text(r.time);
          // Number gives the text to append to, so the digits go in exactly as the table's cell
          // has them; a missing value needs Null to fill its column.
          if (r.value)
            rows.Number() += cli::FixedNumber(*r.value, 2).text;
          else
            rows.Null();
          ASSERT_TRUE(rows.End());
          want.AddRow({cli::Cell::Str(r.time),
                       r.value ? cli::FixedNumber(*r.value, 2) : cli::Cell::None()});
        }
        ASSERT_TRUE(rows.Finish());
        EXPECT_EQ(rows.Count(), table.size());
      }
      EXPECT_EQ(kept.text, want.Render(cliFormat));
    }
  }
}

TEST(Rows, SendsInPiecesAndStopsWhenTheClientIsGone) {
  int writes = 0;
  bool open = true;
  Rows rows(Format::CSV, {"n"}, [&](std::string_view) {
    ++writes;
    return open;
  });
  int ended = 0;
  // Each row is 11 bytes with its newline, so 65536 bytes hold about 5957 rows and the third piece
  // falls due near row 17900, under the 20000 checked below.
  for (; ended < 100000; ++ended) {
    rows.Begin();
    rows.Number() += "1234567890";
    // Closed after two pieces have gone out, so the third write is the first to be refused.
    if (writes == 2) open = false;
    if (!rows.End()) break;
  }
  // A 64 KiB piece holds about 6000 rows: the third piece failed and stopped the rows.
  EXPECT_EQ(writes, 3);
  EXPECT_LT(ended, 20000);
  // The failure sticks: Finish reports it too.
  EXPECT_FALSE(rows.Finish());
}

TEST(Rows, SingleRowIsAnObject) {
  Kept kept;
  // The last argument asks for a lone object, without the brackets of a list.
  Rows rows(Format::JSON, {"metric", "time"}, kept.sink(), true);
  rows.Begin();
  rows.Number() += "7";
  rows.Null();
  rows.End();
  rows.Finish();
  EXPECT_EQ(kept.text, "{\"metric\": 7, \"time\": null}\n");
}

// A stream the measure writer writes, for RecordText to read back.
struct Collected final : bin::Writer {
  std::vector<uint8_t> bytes;
  bin::IoResult Write(std::span<const uint8_t> p) override {
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }
};

TEST(RecordText, ReadsEveryRecordHoweverTheStreamIsSplit) {
  Collected c;
  auto w = transform::NewInstantMeasureWriter(c, 0);
  // More than one chunk of the default size.
  for (uint32_t t = 1000; t > 0; --t) ASSERT_TRUE(w->Feed(t, t * 0.5));
  ASSERT_TRUE(w->Close());
  // Sizes below, just at and just above the 12 bytes of a record, so records are cut at many
  // places, then larger pieces and the whole stream.
  for (size_t piece :
       {size_t{1}, size_t{3}, size_t{5}, size_t{12}, size_t{13}, size_t{1500}, c.bytes.size()}) {
    SCOPED_TRACE(piece);
    std::vector<uint32_t> times;
    RecordText rt(12, [&](std::span<const uint8_t> r) {
      EXPECT_EQ(r.size(), 12u);
      // A record begins with its timestamp, little-endian.
      times.push_back(bin::little::LoadUint32(r.data()));
      return true;
    });
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      const auto part = std::span(c.bytes).subspan(at, std::min(piece, c.bytes.size() - at));
      const bin::IoResult r = rt.Write(part);
      ASSERT_FALSE(r.err) << r.err->Text();
      // A part that ends inside a record is still taken in full; the rest of the record comes with
      // the next part.
      ASSERT_EQ(r.n, static_cast<int64_t>(part.size()));
    }
    EXPECT_TRUE(rt.Ended());
    ASSERT_EQ(times.size(), 1000u);
    EXPECT_EQ(times.front(), 1000u);
    EXPECT_EQ(times.back(), 1u);
  }
}

TEST(RecordText, FailsOnWhatIsNoStreamAndWhenTheRowsStop) {
  const std::vector<std::vector<uint8_t>> bad = {
      {7},         // not a chunk
      {254, 255},  // bytes after the end
  };
  for (const auto& b : bad) {
    RecordText rt(12, [](std::span<const uint8_t>) { return true; });
    EXPECT_TRUE(rt.Write(b).err);
  }
  Collected c;
  auto w = transform::NewInstantMeasureWriter(c, 0);
  for (uint32_t t = 10; t > 0; --t) w->FeedNoSend(t, 1);
  ASSERT_TRUE(w->Close());
  int taken = 0;
  // Returns true for records 1 and 2 and false for 3, so Write fails with seven of the ten records
  // undelivered.
  RecordText rt(12, [&](std::span<const uint8_t>) { return ++taken < 3; });
  EXPECT_TRUE(rt.Write(c.bytes).err);
  EXPECT_EQ(taken, 3);
  EXPECT_FALSE(rt.Ended());
}

}  // namespace
}  // namespace zolt::httpapi
