// Oldest-first walks in pieces against a real server: every walk gives the records of the
// one request for the whole range, reversed, whatever the piece sizes.

#include "cli/pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/files.h"

namespace zolt::cli {
namespace {

using client::CumulativeMeasure;
using client::CumulativePeriod;
using client::InstantMeasure;
using client::InstantPeriod;
using testsupport::Database;

// Dials address; counts the connections dropped by a walk.
class TestDialer final : public Dialer {
 public:
  explicit TestDialer(std::string address) : address(std::move(address)) {}
  // Dials on first use and returns the same connection until Again drops it. The dialer stays the
  // owner, so a returned pointer is dead after the next Again.
  client::Result<client::Connection*> Current() override {
    if (!conn) {
      auto c = client::Connect(address);
      if (!c) return std::unexpected(client::CallError(c.error()));
      conn = std::move(*c);
    }
    return conn.get();
  }
  // The reset has to come before Current, which returns whatever conn holds; without it a walk
  // would get its old connection back. The count goes up even if the new dial fails.
  client::Result<client::Connection*> Again() override {
    ++dropped;
    conn.reset();
    return Current();
  }
  int dropped = 0;

 private:
  const std::string address;
  std::unique_ptr<client::Connection> conn;
};

template <class Rec>
std::vector<Rec> Reversed(std::vector<Rec> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Returns "" when got is want, else where they part: the count or the first record apart.
template <class Rec>
std::string Apart(const std::vector<Rec>& got, const std::vector<Rec>& want) {
  if (got.size() != want.size())
    return "got " + std::to_string(got.size()) + " records, want " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (!(got[i] == want[i])) return "record " + std::to_string(i) + " differs";
  return "";
}

// One past the largest 32-bit second, 4294967296. Ranges exclude their end, so only this one takes
// in a measure at 4294967295, and it needs 64 bits.
constexpr uint64_t kAll = uint64_t{UINT32_MAX} + 1;

class Pieces : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but GoogleTest still calls
  // TearDown, which must therefore cope with server or conn unset.
  void SetUp() override {
    if (!Database::Built()) GTEST_SKIP() << "no database program built";
    server = std::make_unique<Database>(
        testsupport::DatabaseConfig{.dir = dir.Path(), .databaseName = "pieces"});
    ASSERT_TRUE(server->Start()) << "database did not start:\n" << server->Output();
    auto c = client::Connect(Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn = std::move(*c);
  }
  void TearDown() override {
    // The client's connection is closed before the server is told to stop.
    conn.reset();
    // server is null when SetUp skipped. A nonzero result of Stop fails the test even if its body
    // passed.
    if (server) {
      EXPECT_EQ(server->Stop(), 0) << server->Output();
    }
  }
  std::string Address() const { return ":" + std::to_string(server->Port()); }

  // Adds metric id of type with the measures at times, valued by their order with uneven
  // steps (a counter that sometimes stands still).
  void Metric(uint32_t id, uint8_t type, const std::vector<uint32_t>& times) {
    ASSERT_TRUE(conn->AddMetric({id, type, 1}).has_value());
    // No request carries more than MaxRequestItems measures, so a longer set goes out in several,
    // in order. An empty set sends none and leaves a metric without measures.
    for (size_t i = 0; i < times.size(); i += client::MaxRequestItems) {
      proto::AppendMeasuresReq req{id, {}};
      // j counts through the whole set, not the request, so the values run on across requests: 0,
      // 1.5, 3, 3, 4.5, 6, 6. They never fall, and every third step is flat.
      for (size_t j = i; j < std::min(times.size(), i + client::MaxRequestItems); ++j)
        req.Measures.push_back(
            {times[j], static_cast<double>(j) + 0.5 * static_cast<double>(j % 3)});
      auto r = conn->AppendMeasures(req);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_EQ(r->ErrorCode, 0);
    }
  }

  // Declared first and so destroyed last, after conn and then the server that was given this
  // directory.
  testsupport::TempDir dir{"marvek_pieces"};
  std::unique_ptr<Database> server;
  std::unique_ptr<client::Connection> conn;
};

// Measure sets that put piece edges in dense runs, in gaps, on single measures and at the
// last second, which no range reaches.
struct MeasureSet {
  const char* name;
  std::vector<uint32_t> times;
};

std::vector<MeasureSet> MeasureSets() {
  std::vector<uint32_t> dense, gappy, top;
  for (uint32_t t = 1000; t < 1700; ++t) dense.push_back(t);
  for (uint32_t t = 5000; t < 5050; ++t) gappy.push_back(t);
  for (uint32_t t = 90000; t < 90010; ++t) gappy.push_back(t);
  gappy.push_back(400000);
  for (uint32_t t = 1000000; t < 1000300; t += 3) gappy.push_back(t);
  for (uint32_t t = 3000000000u; t < 3000000040u; ++t) gappy.push_back(t);
  for (uint32_t t = 100; t < 130; ++t) top.push_back(t);
  // Takes in UINT32_MAX and stops when t wraps to 0, 21 measures in all; a condition of t <=
  // UINT32_MAX would never turn false.
  for (uint32_t t = UINT32_MAX - 20; t != 0; ++t) top.push_back(t);
  return {{"dense", dense}, {"gappy", gappy}, {"one", {777}}, {"top", top}, {"none", {}}};
}

// Limits far below the 700 measures of the dense set, so that its walk has to split. The defaults
// run beside them and must give the same records.
const PieceOptions kSmall{.FirstCap = 7, .Cap = 16, .Target = 8, .HourPieceDays = 1};

TEST_F(Pieces, MeasuresInPiecesAreTheWholeAnswer) {
  const auto sets = MeasureSets();
  uint32_t id = 10;
  for (const MeasureSet& set : sets) {
    const uint32_t instant = id++, cumulative = id++;
    Metric(instant, Instant, set.times);
    Metric(cumulative, Cumulative, set.times);
    // Ranges that start and end on measures, inside gaps, and hold nothing.
    std::vector<std::pair<uint32_t, uint64_t>> ranges = {{0, kAll}, {0, UINT32_MAX}, {5, 5}};
    // The empty set has no front or back, so it keeps to the three fixed ranges.
    if (!set.times.empty()) {
      const uint32_t first = set.times.front(), last = set.times.back();
      const uint32_t mid = set.times[set.times.size() / 2];
      ranges.push_back({first, last});
      ranges.push_back({mid, UINT32_MAX});
      // Leaves out the first measure. In the one-measure set it becomes [778, 777), which the loop
      // below passes over.
      ranges.push_back({first + 1, mid});
      ranges.push_back({mid, mid + 1});
      // Starts after the last measure and so finds nothing. In the top set last + 1 would wrap to
      // 0 and ask for nearly everything, so the 64-bit sum is tested and [4294967295, 4294967295)
      // taken instead.
      ranges.push_back({last + 1ull > UINT32_MAX ? last : last + 1, UINT32_MAX});
    }
    for (const PieceOptions& o : {kSmall, PieceOptions{}}) {
      for (const auto& [since, until] : ranges) {
        if (until < since) continue;  // refused by the server, checked by marvek's tests
        SCOPED_TRACE(::testing::Message()
                     << set.name << " [" << since << ", " << until << ") first cap " << o.FirstCap);
        // The requests hold a 32-bit end, and casting kAll to it would give 0, so the whole range
        // goes through the ListAll calls.
        const bool whole = since == 0 && until == kAll;
        auto wantI =
            whole ? conn->ListAllInstantMeasures(instant)
                  : conn->ListInstantMeasures({instant, since, static_cast<uint32_t>(until)});
        auto wantC =
            whole ? conn->ListAllCumulativeMeasures(cumulative)
                  : conn->ListCumulativeMeasures({cumulative, since, static_cast<uint32_t>(until)});
        ASSERT_TRUE(wantI.has_value() && wantC.has_value());

        TestDialer d(Address());
        std::vector<InstantMeasure> gotI;
        auto r = WalkInstantMeasures(d, instant, since, until, o,
                                     [&](std::span<const InstantMeasure> b) {
                                       EXPECT_LE(b.size(), client::RecordsPerBatch);
                                       gotI.insert(gotI.end(), b.begin(), b.end());
                                     });
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        // The single request lists newest first and the walk delivers oldest first, hence the
        // reversal. As batches are appended in the order they arrive, this also checks the order
        // between them.
        EXPECT_EQ(Apart(gotI, Reversed(*wantI)), "");
        std::vector<CumulativeMeasure> gotC;
        r = WalkCumulativeMeasures(d, cumulative, since, until, o,
                                   [&](std::span<const CumulativeMeasure> b) {
                                     gotC.insert(gotC.end(), b.begin(), b.end());
                                   });
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(Apart(gotC, Reversed(*wantC)), "");
      }
    }
  }
}

// The small pieces do split: a dense run larger than the cap is asked for again in parts,
// and no piece holds more than the cap.
TEST_F(Pieces, APieceThatHoldsTooMuchIsHalved) {
  // One hundred measures in as many seconds: at no more than 16 to a batch they need at least
  // seven batches.
  std::vector<uint32_t> times;
  for (uint32_t t = 2000000; t < 2000100; ++t) times.push_back(t);
  Metric(3, Instant, times);
  TestDialer d(Address());
  std::vector<uint32_t> got;
  auto r = WalkInstantMeasures(d, 3, 0, kAll, kSmall, [&](std::span<const InstantMeasure> b) {
    EXPECT_LE(b.size(), kSmall.Cap);
    for (const auto& m : b) got.push_back(m.Timestamp);
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(got, times);
  EXPECT_GT(d.dropped, 0);

  // An answer within the first cap takes one request and keeps its connection.
  TestDialer one(Address());
  got.clear();
  // The end is excluded, so this range holds exactly seven measures, as many as FirstCap. A walk
  // that took an equal count for too many would show up in one.dropped.
  r = WalkInstantMeasures(one, 3, 2000000, 2000007, kSmall, [&](std::span<const InstantMeasure> b) {
    for (const auto& m : b) got.push_back(m.Timestamp);
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(one.dropped, 0);
}

TEST_F(Pieces, ErrorsOfTheServerComeBeforeAnyRecord) {
  TestDialer d(Address());
  // Both walks add to this one counter, so the last check covers records handed over by either
  // before its error.
  size_t records = 0;
  auto r = WalkInstantMeasures(d, 99, 0, kAll, kSmall,
                               [&](std::span<const InstantMeasure> b) { records += b.size(); });
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().ServerError(), nullptr);
  EXPECT_EQ(r.error().ServerError()->Code, proto::ErrNoMetric);
  auto p = WalkCumulativePeriods(d, {99, {2024, 3, 1}, {2024, 3, 9}, GroupByHour, 0}, kSmall,
                                 [&](std::span<const CumulativePeriod> b) { records += b.size(); });
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "1: NoMetric");
  EXPECT_EQ(records, 0u);
}

// Hours of 2024-03-01 to 2024-03-08 (UTC, the server's zone) with empty hours and days on both
// sides of day edges: the blank hours between pieces and the start readings of each piece's
// oldest period come out as one request gives them.
TEST_F(Pieces, HourlyPeriodsInPiecesAreTheWholeAnswer) {
  const uint32_t day = 1709251200;  // 2024-03-01 00:00 UTC
  // 2 and 5 March stay empty, and the measures at 23:59:59 on 6 March and 00:00:00 on 7 March are
  // one second apart across a day edge.
  const std::vector<uint32_t> times = {
      day + 3600 + 60,         day + 7200 + 5,      day + 7200 + 900,       day + 23 * 3600 + 1800,
      day + 2 * 86400 + 600,   day + 3 * 86400,     day + 3 * 86400 + 5400, day + 3 * 86400 + 5405,
      day + 5 * 86400 + 43200, day + 6 * 86400 - 1, day + 6 * 86400,
  };
  Metric(40, Instant, times);
  Metric(41, Cumulative, times);
  const proto::TimeBound from{2024, 3, 1}, to{2024, 3, 8};
  // One to three days move the piece edges about within the week; 512 is longer than the range, so
  // there the day limit splits nothing.
  for (const uint32_t pieceDays : {1u, 2u, 3u, 512u}) {
    PieceOptions o = kSmall;
    o.HourPieceDays = pieceDays;
    for (const int firstHour : {0, 5}) {
      for (const uint8_t funcs : {uint8_t{AggregateMin | AggregateMax | AggregateAvg},
                                  uint8_t{AggregateAvg}, uint8_t{AggregateMin | AggregateMax}}) {
        SCOPED_TRACE(::testing::Message() << "days " << pieceDays << " first hour " << firstHour
                                          << " funcs " << int(funcs));
        const proto::ListInstantPeriodsReq req{40, from, to, GroupByHour, funcs, firstHour};
        auto want = conn->ListInstantPeriods(req);
        ASSERT_TRUE(want.has_value()) << want.error().Text();
        TestDialer d(Address());
        std::vector<InstantPeriod> got;
        auto r = WalkInstantPeriods(d, req, o, [&](std::span<const InstantPeriod> b) {
          got.insert(got.end(), b.begin(), b.end());
        });
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(Apart(got, Reversed(*want)), "");
      }
      // A cumulative request carries no choice of functions, so it runs once for each first hour,
      // outside the loop over funcs.
      const proto::ListCumulativePeriodsReq req{41, from, to, GroupByHour, firstHour};
      auto want = conn->ListCumulativePeriods(req);
      ASSERT_TRUE(want.has_value()) << want.error().Text();
      TestDialer d(Address());
      std::vector<CumulativePeriod> got;
      auto r = WalkCumulativePeriods(d, req, o, [&](std::span<const CumulativePeriod> b) {
        got.insert(got.end(), b.begin(), b.end());
      });
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(Apart(got, Reversed(*want)), "")
          << "days " << pieceDays << " first hour " << firstHour;
    }
  }
}

// 1600-03-01 lies one 400-year cycle of 146097 days before 2000-03-01, which is day 11017, and so
// gives -135080. Day 49710 holds the last 32-bit second. Days before 1970 are negative, and the
// way back must not round them toward zero.
TEST(CivilDays, RoundTrip) {
  const struct {
    proto::TimeBound date;
    int64_t days;
  } cases[] = {{{1970, 1, 1}, 0},    {{2024, 3, 1}, 19783}, {{2000, 2, 29}, 11016},
               {{1969, 12, 31}, -1}, {{2106, 2, 7}, 49710}, {{1600, 3, 1}, -135080}};
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.date), c.days) << c.date.Year << "-" << c.date.Month;
    EXPECT_EQ(CivilFromDays(c.days), c.date) << c.days;
  }
}

}  // namespace
}  // namespace zolt::cli
