// Every request type against the running server, with its replies and its errors, byte by
// byte as the client sees them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <thread>

#include "server_harness.h"

namespace itest {
namespace {

// Gives each test a freshly started server and one connected client. Most tests talk through the
// helpers below, which check that a reply has the right form and leave its contents to the test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Err();
    c = std::make_unique<WireClient>(server.Port());
  }
  void TearDown() override {
    // The connection is closed before the server is told to stop. A test may already have done
    // both: reset does nothing on an empty pointer, and the second Stop is expected to give 0
    // again.
    c.reset();
    EXPECT_EQ(server.Stop(), 0) << server.Err();
  }

  // Sends the request and returns the reply's bytes, exactly n of them.
  Bytes Exchange(const Bytes& req, size_t n) {
    // EXPECT is used because ASSERT needs a function that returns void. A short read is recorded
    // as a failure and gives an empty result.
    EXPECT_TRUE(c->Send(req));
    auto r = c->Read(n);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Bytes{});
  }
  int Status(const Bytes& req) { return c->Status(req); }
  WireClient::Stream Stream(const Bytes& req, size_t recordSize) {
    WireClient::Stream s = c->Call(req, recordSize);
    // ok() speaks of the form of the reply, not of success: a well-formed error reply passes too,
    // and the test reads its code from s.error.
    EXPECT_TRUE(s.ok());
    return s;
  }
  void AddOk(uint32_t id, uint8_t type, uint8_t digits) {
    // A failed ASSERT in a helper leaves only the helper; the calling test is marked as failed but
    // runs on.
    ASSERT_EQ(Status(AddMetric(id, type, digits)), 0);
  }
  // Sends an append and returns (written, error byte).
  std::pair<int, int> AppendReply(uint32_t id, const std::vector<Measure>& ms) {
    // The reply is 251, the count of stored measures in two bytes, and the error byte. A partly
    // stored append is therefore still a 251 reply, for instance (2, 5).
    Bytes r = Exchange(AppendMeasures(id, ms), 4);
    EXPECT_EQ(r[0], 251);
    return {U16(r, 1), r[3]};
  }

  Server server;
  // A pointer, since the port is known only once the server has started, and so that a test can
  // close the connection early.
  std::unique_ptr<WireClient> c;
};

std::vector<Measure> Instants(const WireClient::Stream& s) {
  return Decode(s.records, InstantOf);
}
std::vector<CumulativeMeasure> Cumulatives(const WireClient::Stream& s) {
  return Decode(s.records, CumulativeOf);
}

// Turns a calendar time into the seconds the protocol carries. The tm fields count years from 1900
// and months from 0, so January 2024 is 124 and 0; timegm reads them as UTC whatever the zone of
// the host.
uint32_t Utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<uint32_t>(timegm(&tm));
}

// ---- metrics --------------------------------------------------------------------------------

TEST_F(ServerTest, AddMetricChecksIdThenDigitsThenType) {
  struct Case {
    uint32_t id;
    uint8_t type, digits;
    int want;
  };
  // The cases run in order against one server. The refused ones for ID 1 must leave nothing
  // behind, or the later {1, 2, 7} would be answered with 2 instead of 0.
  const std::vector<Case> cases = {
      {0, 0, 8, 7},  // the ID is checked first
      {1, 3, 8, 4},  // then the digits
      {1, 3, 2, 3},  // then the type
      {1, 0, 0, 3},  //
      {1, 2, 7, 0},  // seven digits are accepted
      {1, 1, 2, 2},  // a metric with that ID exists
      {2, 1, 0, 0},  //
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.id << "/" << int(k.type) << "/" << int(k.digits));
    EXPECT_EQ(Status(AddMetric(k.id, k.type, k.digits)), k.want);
  }
  // The ID comes back in four bytes, lowest first, then the type and the digits. The values are
  // those of the accepted add, not those of the refused duplicate after it.
  EXPECT_EQ(Exchange(GetMetric(1), 7), (Bytes{251, 1, 0, 0, 0, 2, 7}));
  EXPECT_EQ(Exchange(GetMetric(2), 7), (Bytes{251, 2, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Exchange(GetMetric(3), 3), (Bytes{253, 1, 0}));
  // The lines of one add, in order (another task may print between them).
  const std::string out = server.Out();
  size_t at = 0;
  for (const char* line : {"ReadAddMetricReq: {1 2 7}\n", "add job\n", "job added\n", "OK\n"}) {
    // Each search starts at the previous hit, so a line that occurs only earlier in the output
    // isn't accepted.
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in " << out;
  }
}

TEST_F(ServerTest, DeletingAMetricRemovesItAndItsMeasures) {
  AddOk(10, kInstant, 0);
  ASSERT_EQ(AppendReply(10, {{100, 1}, {200, 2}}), std::make_pair(2, 0));
  EXPECT_EQ(Status(DeleteMetric(10)), 0);
  EXPECT_EQ(Exchange(GetMetric(10), 3), (Bytes{253, 1, 0}));
  EXPECT_EQ(Status(DeleteMetric(10)), 1);
  // An append to the deleted metric gets the three-byte error reply, not the four-byte one with a
  // count.
  EXPECT_EQ(Exchange(AppendMeasures(10, {{300, 3}}), 3), (Bytes{253, 1, 0}));
  // The ID is free again and starts empty.
  AddOk(10, kCumulative, 0);
  // The new metric has the other type. A cumulative list without an error shows that the new type
  // is in force, and its emptiness that the old measures didn't come back.
  EXPECT_TRUE(Stream(ListAllCumulative(10), 20).records.empty());
}

TEST_F(ServerTest, DeletingMeasuresEmptiesTheMetric) {
  // The metric doesn't exist yet, so this is the missing-metric answer; the same request gives 0
  // once it is there.
  EXPECT_EQ(Status(DeleteMeasures(11, 0)), 1);
  AddOk(11, kCumulative, 0);
  ASSERT_EQ(AppendReply(11, {{100, 50}, {200, 60}}), std::make_pair(2, 0));
  EXPECT_EQ(Status(DeleteMeasures(11, 0)), 0);
  EXPECT_TRUE(Stream(ListAllCumulative(11), 20).records.empty());
  EXPECT_EQ(Exchange(GetMetric(11), 7), (Bytes{251, 11, 0, 0, 0, 1, 0}));
  // Older and smaller measures are accepted once the old ones are gone.
  EXPECT_EQ(AppendReply(11, {{50, 1}}), std::make_pair(1, 0));
}

// ---- appends --------------------------------------------------------------------------------

TEST_F(ServerTest, AppendAnswersTheStoredCountAndTheFirstRefusal) {
  AddOk(20, kInstant, 0);
  AddOk(21, kCumulative, 0);
  AddOk(22, kInstant, 0);
  AddOk(23, kInstant, 0);
  struct Case {
    const char* name;
    uint32_t id;
    std::vector<Measure> ms;
    int written, err;
  };
  // Measures are stored up to the first refusal and the rest are dropped. In the first case 150 is
  // older than 200, so two are stored and 300 is lost although it is newer. The second case needs
  // that stored 200, so the order of the cases matters. In the cumulative case the equal 5 is
  // accepted and 6 after 7 is not, which leaves three stored. Timestamp 0 is refused even with
  // nothing stored.
  const std::vector<Case> cases = {
      {"older timestamp", 20, {{100, 1}, {200, 2}, {150, 3}, {300, 4}}, 2, 5},
      {"not newer than the stored ones", 20, {{200, 9}}, 0, 5},
      {"cumulative decrease", 21, {{1, 5}, {2, 5}, {3, 7}, {4, 6}}, 3, 6},
      {"timestamp 0 on an empty metric", 22, {{0, 1}}, 0, 5},
      {"empty list", 22, {}, 0, 0},
      {"instant goes both ways", 23, {{1, 5}, {2, -4}, {3, 7}}, 3, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(AppendReply(k.id, k.ms), std::make_pair(k.written, k.err));
  }
  // The list confirms the count from the first case: neither 150 nor the 300 after it was stored.
  EXPECT_EQ(Instants(Stream(ListAllInstant(20), 12)), (std::vector<Measure>{{200, 2}, {100, 1}}));
}

TEST_F(ServerTest, AppendToAMissingMetricReadsTheWholeBodyFirst) {
  // A body of some length: if the server answered without reading it, the leftover bytes would be
  // taken for the next request and the exchange below would fail.
  std::vector<Measure> ms;
  for (uint32_t i = 1; i <= 100; ++i) ms.push_back({i, 1.0 * i});
  EXPECT_EQ(Exchange(AppendMeasures(404, ms), 3), (Bytes{253, 1, 0}));
  // The connection is still in step: the next request is answered.
  EXPECT_EQ(Exchange(GetMetric(404), 3), (Bytes{253, 1, 0}));
}

TEST_F(ServerTest, LastValueIsTheStoredValueAtTheMetricsPrecision) {
  AddOk(30, kCumulative, 2);
  ASSERT_EQ(AppendReply(30, {{100, 1.239}}), std::make_pair(1, 0));
  WireClient::Stream cv = Stream(ListCurrentValues({30}), 16);
  ASSERT_EQ(cv.records.size(), 1u);
  // With two digits 1.239 is kept as 1.23, so the surplus digits are cut off; rounding would give
  // 1.24. The record holds the ID at 0, the timestamp at 4 and the value at 8.
  EXPECT_EQ(F64(cv.records[0], 8), 1.23);
  // Not below the stored 1.23, although below the 1.239 that was sent.
  EXPECT_EQ(AppendReply(30, {{200, 1.231}, {300, 1.229}}), std::make_pair(1, 6));
}

// ---- lists ----------------------------------------------------------------------------------

TEST_F(ServerTest, InstantMeasureListsComeNewestFirstWithAnExclusiveUntil) {
  AddOk(40, kInstant, 1);
  ASSERT_EQ(AppendReply(40, {{100, 1.5}, {200, 2.5}, {300, -3.5}, {400, 4}, {500, 5}}),
            std::make_pair(5, 0));
  using V = std::vector<Measure>;
  EXPECT_EQ(Instants(Stream(ListAllInstant(40), 12)),
            (V{{500, 5}, {400, 4}, {300, -3.5}, {200, 2.5}, {100, 1.5}}));
  struct Case {
    uint32_t since, until;
    V want;
  };
  // since is included and until is not: 200 to 400 returns 200 and 300, and moving until to 401
  // brings in 400 as well. A range that holds nothing is an empty list, not an error.
  const std::vector<Case> cases = {
      {200, 400, {{300, -3.5}, {200, 2.5}}},
      {200, 401, {{400, 4}, {300, -3.5}, {200, 2.5}}},
      {0, 0xFFFFFFFF, {{500, 5}, {400, 4}, {300, -3.5}, {200, 2.5}, {100, 1.5}}},
      {300, 300, {}},  // an empty range, although a measure lies at 300
      {600, 900, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.since << ".." << k.until);
    WireClient::Stream s = Stream(ListInstant(40, k.since, k.until), 12);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(Instants(s), k.want);
  }
}

TEST_F(ServerTest, ListErrorsReplaceTheStreamAndKeepTheConnection) {
  AddOk(41, kInstant, 0);
  AddOk(42, kCumulative, 0);
  struct Case {
    const char* name;
    Bytes req;
    size_t recordSize;
    int err;
  };
  // Metric 41 is instant, 42 is cumulative and 43 doesn't exist. Here 1 is a missing metric, 3 the
  // wrong type, 8 a reversed range or an unknown grouping, and 9 a first hour past 23 or no
  // aggregate. A range is refused only when until is below since: 200 to 199 gives 8, while equal
  // ends are accepted. The aggregates are bits, and 8 has none of the three that make up 7.
  const std::vector<Case> cases = {
      {"range ends before it starts", ListInstant(41, 200, 199), 12, 8},
      {"cumulative range ends before it starts", ListCumulative(42, 200, 199), 20, 8},
      {"instant list of a cumulative metric", ListInstant(42, 0, 10), 12, 3},
      {"cumulative list of an instant metric", ListAllCumulative(41), 20, 3},
      {"instant list-all of a cumulative metric", ListAllInstant(42), 12, 3},
      {"missing metric", ListAllInstant(43), 12, 1},
      {"missing metric, range", ListCumulative(43, 0, 10), 20, 1},
      {"periods: until before since", ListInstantPeriods(41, {2024, 1, 5}, {2024, 1, 4}, 2, 7, 0),
       36, 8},
      {"periods: unknown grouping", ListInstantPeriods(41, {2024, 1, 1}, {2024, 1, 4}, 9, 7, 0), 36,
       8},
      {"periods: first hour 24", ListInstantPeriods(41, {2024, 1, 1}, {2024, 1, 4}, 2, 7, 24), 36,
       9},
      {"periods: no aggregate", ListInstantPeriods(41, {2024, 1, 1}, {2024, 1, 4}, 2, 8, 0), 36, 9},
      {"periods: wrong type", ListInstantPeriods(42, {2024, 1, 1}, {2024, 1, 4}, 2, 7, 0), 36, 3},
      {"cumulative periods: missing", ListCumulativePeriods(43, {2024, 1, 1}, {2024, 1, 4}, 2, 0),
       28, 1},
      {"cumulative periods: first hour",
       ListCumulativePeriods(42, {2024, 1, 1}, {2024, 1, 4}, 2, 30), 28, 9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WireClient::Stream s = Stream(k.req, k.recordSize);
    EXPECT_EQ(s.error, k.err);
    // The error has to come in place of the data, not after part of it.
    EXPECT_EQ(s.chunks, 0u);
  }
  EXPECT_EQ(Exchange(GetMetric(41), 7), (Bytes{251, 41, 0, 0, 0, 2, 0}));
}

TEST_F(ServerTest, CumulativeListsCarryEachMeasuresIncrease) {
  AddOk(50, kCumulative, 0);
  // The increases expected below are differences between neighbours: 22 - 15 = 7, 15 - 15 = 0 and
  // 15 - 10 = 5. The first measure has nothing before it and carries 0.
  ASSERT_EQ(AppendReply(50, {{100, 10}, {200, 15}, {300, 15}, {400, 22}}), std::make_pair(4, 0));
  EXPECT_EQ(
      Cumulatives(Stream(ListAllCumulative(50), 20)),
      (std::vector<CumulativeMeasure>{{400, 22, 7}, {300, 15, 0}, {200, 15, 5}, {100, 10, 0}}));
  // The oldest measure of a range carries its increase over the newest one before the range;
  // with none before it, 0.
  EXPECT_EQ(Cumulatives(Stream(ListCumulative(50, 200, 400), 20)),
            (std::vector<CumulativeMeasure>{{300, 15, 0}, {200, 15, 5}}));
  EXPECT_EQ(Cumulatives(Stream(ListCumulative(50, 0, 201), 20)),
            (std::vector<CumulativeMeasure>{{200, 15, 5}, {100, 10, 0}}));
}

TEST_F(ServerTest, InstantPeriodsHourly) {
  AddOk(60, kInstant, 1);
  ASSERT_EQ(AppendReply(60, {{Utc(2024, 1, 1, 8, 30), 4},
                             {Utc(2024, 1, 1, 10, 10), 3},
                             {Utc(2024, 1, 1, 10, 50), 5},
                             {Utc(2024, 1, 2, 0, 0), 100}}),  // on the until day: left out
            std::make_pair(4, 0));
  // The last three arguments are the grouping (1 for hours), the aggregates (7 for all three) and
  // the first hour of the day. The hours come newest first, from 10 down to 8, and end with the
  // last hour that has a measure, not with the end of the range.
  WireClient::Stream s = Stream(ListInstantPeriods(60, {2024, 1, 1}, {2024, 1, 2}, 1, 7, 0), 36);
  ASSERT_EQ(s.records.size(), 3u);
  // Offset 0 holds the start of the hour, 4 the time of the last measure before it and 8 the time
  // of its own last measure. Minimum, maximum and average follow at 12, 20 and 28; for the values
  // 3 and 5 the average is 4. The measure before is the one of 08:30, found across the empty hour
  // between them.
  const Bytes& p10 = s.records[0];
  EXPECT_EQ(U32(p10, 0), Utc(2024, 1, 1, 10));
  EXPECT_EQ(U32(p10, 4), Utc(2024, 1, 1, 8, 30));
  EXPECT_EQ(U32(p10, 8), Utc(2024, 1, 1, 10, 50));
  EXPECT_EQ(F64(p10, 12), 3);
  EXPECT_EQ(F64(p10, 20), 5);
  EXPECT_EQ(F64(p10, 28), 4);
  // An hour without measures between two others still gets a record: its start, lowest byte first,
  // and zeros in the remaining 32 bytes.
  EXPECT_EQ(s.records[1], [] {
    Bytes b(36, 0);
    const uint32_t k = Utc(2024, 1, 1, 9);
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(k >> (8 * i));
    return b;
  }());
  const Bytes& p8 = s.records[2];
  EXPECT_EQ(U32(p8, 0), Utc(2024, 1, 1, 8));
  EXPECT_EQ(U32(p8, 8), Utc(2024, 1, 1, 8, 30));
  EXPECT_EQ(F64(p8, 12), 4);

  // Minimum and maximum only: 28-byte records.
  WireClient::Stream mm = Stream(ListInstantPeriods(60, {2024, 1, 1}, {2024, 1, 2}, 1, 3, 0), 28);
  ASSERT_EQ(mm.records.size(), 3u);
  EXPECT_EQ(F64(mm.records[0], 20), 5);
}

TEST_F(ServerTest, CumulativePeriodsDaily) {
  AddOk(61, kCumulative, 0);
  ASSERT_EQ(AppendReply(61, {{Utc(2024, 1, 1, 8), 90},
                             {Utc(2024, 1, 1, 18), 100},
                             {Utc(2024, 1, 3, 6), 140},
                             {Utc(2024, 1, 3, 12), 150},
                             {Utc(2024, 1, 4, 5), 160}}),
            std::make_pair(5, 0));
  // Grouping 2 means days. The reading of the 4th lies on the until day and is left out, so the
  // newest record is that of the 3rd.
  WireClient::Stream s = Stream(ListCumulativePeriods(61, {2024, 1, 1}, {2024, 1, 4}, 2, 0), 28);
  ASSERT_EQ(s.records.size(), 3u);
  // A cumulative period runs from the last reading before it to its own last reading. For the 3rd
  // these are 100 from the evening of the 1st and 150 from noon, which counts the growth across
  // the empty 2nd as well.
  const Bytes& d3 = s.records[0];
  EXPECT_EQ(U32(d3, 0), Utc(2024, 1, 3));
  EXPECT_EQ(U32(d3, 4), Utc(2024, 1, 1, 18));
  EXPECT_EQ(U32(d3, 8), Utc(2024, 1, 3, 12));
  EXPECT_EQ(F64(d3, 12), 100);
  EXPECT_EQ(F64(d3, 20), 150);
  EXPECT_EQ(U32(s.records[1], 0), Utc(2024, 1, 2));
  EXPECT_EQ(U32(s.records[1], 4), 0u);
  // No reading comes before the 1st, so its own first one, 90 at 08:00, serves as the start.
  const Bytes& d1 = s.records[2];
  EXPECT_EQ(U32(d1, 0), Utc(2024, 1, 1));
  EXPECT_EQ(U32(d1, 4), Utc(2024, 1, 1, 8));
  EXPECT_EQ(F64(d1, 12), 90);
  EXPECT_EQ(F64(d1, 20), 100);

  // With days starting at 06:00 the range runs to the 4th 05:59:59, and the reading of the
  // 4th 05:00 belongs to the 3rd's day.
  WireClient::Stream f = Stream(ListCumulativePeriods(61, {2024, 1, 1}, {2024, 1, 4}, 2, 6), 28);
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_EQ(U32(f.records[0], 0), Utc(2024, 1, 3));
  // The day's last reading is now the one of the 4th at 05:00, so its end value goes from 150 to
  // 160.
  EXPECT_EQ(U32(f.records[0], 8), Utc(2024, 1, 4, 5));
  EXPECT_EQ(F64(f.records[0], 20), 160);
}

TEST_F(ServerTest, CurrentValuesLeaveOutMissingMetrics) {
  AddOk(5, kInstant, 0);
  AddOk(6, kCumulative, 0);
  ASSERT_EQ(AppendReply(5, {{10, 3}, {20, 4}}), std::make_pair(2, 0));
  // The records follow the order of the request. ID 9 doesn't exist and gets no record, 6 exists
  // without measures and gets zeros, and the repeated 5 is answered twice.
  WireClient::Stream s = Stream(ListCurrentValues({5, 9, 6, 5}), 16);
  ASSERT_EQ(s.records.size(), 3u);
  const std::vector<std::tuple<uint32_t, uint32_t, double>> want = {
      {5, 20, 4}, {6, 0, 0}, {5, 20, 4}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(U32(s.records[i], 0), std::get<0>(want[i]));
    EXPECT_EQ(U32(s.records[i], 4), std::get<1>(want[i]));
    EXPECT_EQ(F64(s.records[i], 8), std::get<2>(want[i]));
  }
  // With no IDs, or only missing ones, the reply is the single closing byte 254, not an error.
  EXPECT_EQ(Exchange(ListCurrentValues({}), 1), (Bytes{254}));
  EXPECT_EQ(Exchange(ListCurrentValues({77}), 1), (Bytes{254}));
}

// ---- the connection -------------------------------------------------------------------------

TEST_F(ServerTest, UnknownMessageTypeClosesTheConnectionWithoutAReply) {
  // Each type needs its own connection, because the server closes it. The message isn't counted as
  // a request, hence the "after 0 requests" expected below.
  for (uint8_t type : {7, 10, 0, 200}) {
    SCOPED_TRACE(int(type));
    WireClient k(server.Port());
    ASSERT_TRUE(k.Send({type, 1, 2, 3, 4}));
    EXPECT_TRUE(k.EndsWithNothing());
    const std::string line = "unknown messageType: " + std::to_string(type) + "\n";
    EXPECT_NE(server.Out().find(line), std::string::npos);
  }
  // Logged once by the dispatch and once as the reason the connection ended.
  EXPECT_TRUE(std::regex_search(
      server.Out(),
      std::regex(std::string(testsupport::kLogStamp) +
                 "client [^ ]+ disconnected after 0 requests: unknown messageType: 7\n")));
}

TEST_F(ServerTest, TruncatedBodiesAreLoggedWithTheirStep) {
  struct Case {
    Bytes sent;
    std::string logged;
  };
  Bytes append = AppendMeasures(1, {{1, 1}, {2, 2}, {3, 3}});
  append.erase(append.end() - 3, append.end());  // inside the third value
  // Each message stops inside a field, and the logged step names that field. The numbers count
  // from 0: the append breaks off in its third value, #2, and the last message announces three IDs
  // but holds one, so reading fails at #1.
  const std::vector<Case> cases = {
      {{5, 1, 0, 0}, "proto.ReadGetMetricReq: read req: EOF"},
      {{6, 1, 0, 0, 0, 1}, "proto.ReadAddMetricReq: read req: EOF"},
      {append, "proto.ReadAppendMeasuresReq: read value (#2): EOF"},
      {{2, 3, 0, 1, 0, 0, 0}, "proto.ListCurrentValuesReq: read metricID (#1): EOF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.logged);
    WireClient t(server.Port());
    ASSERT_TRUE(t.Send(k.sent));
    // Closes only the sending side. The server sees the end of the data while the client can still
    // read and confirm that nothing is sent back.
    t.ShutdownWrite();
    EXPECT_TRUE(t.EndsWithNothing());
  }
  // The log lines are written after the connection closes; give the tasks a moment.
  for (int i = 0; i < 200; ++i) {
    if (server.Out().find(cases.back().logged) != std::string::npos) break;
    usleep(10000);
  }
  for (const Case& k : cases) EXPECT_NE(server.Out().find(k.logged), std::string::npos) << k.logged;
}

TEST_F(ServerTest, AClientClosingBetweenRequestsLeavesNoLogLine) {
  {
    WireClient k(server.Port());
    ASSERT_TRUE(k.Send(GetMetric(1)));
    // The reply is read in full, so the connection closes exactly between two requests.
    ASSERT_TRUE(k.Read(3).has_value());
  }
  c.reset();
  // Stopping first makes the output final, so a missing "EOF" can't just be a line still to be
  // written.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Out().find("EOF"), std::string::npos) << server.Out();
}

// ---- pages ----------------------------------------------------------------------------------

TEST_F(ServerTest, AppendsPastAFullPageSealItIntoTheDataFile) {
  AddOk(70, kInstant, 0);
  // Steps and values that jump about are meant to need more than one page. The step is 1000 to
  // 5999 seconds, so the timestamps keep rising: the first is 2000 and the second 2000 + 1000 +
  // 2919 = 5919. The products with i stay within 32 bits for 5000 measures, and the values are
  // whole numbers below 2^53, so they survive zero digits and can be compared exactly.
  std::vector<Measure> ms;
  uint32_t t = 1000;
  for (uint32_t i = 0; i < 5000; ++i) {
    t += 1000 + (i * 7919) % 5000;
    ms.push_back({t, static_cast<double>((i * 104729) % 1000003) * 1000003.0});
  }
  ASSERT_EQ(AppendReply(70, ms), std::make_pair(5000, 0));
  // The reply comes after the batch's pages were written.
  struct stat st {};
  ASSERT_EQ(::stat((server.DataDir() + "/test.data").c_str(), &st), 0);
  // Two pages of 8192 bytes at least: one that was filled and the one now being written. The
  // remainder check below requires the file to consist of whole pages.
  EXPECT_GE(st.st_size, 2 * 8192);
  EXPECT_EQ(st.st_size % 8192, 0);

  // The list answers from the sealed page and the head page: every measure, newest first.
  auto got = Instants(Stream(ListAllInstant(70), 12));
  ASSERT_EQ(got.size(), ms.size());
  // The list is newest first and ms oldest first, so index i is compared with the one that lies as
  // far from the end.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Timestamp, ms[ms.size() - 1 - i].Timestamp);
    EXPECT_EQ(got[i].Value, ms[ms.size() - 1 - i].Value);
  }
  // Appends continue on the new head page.
  ASSERT_EQ(AppendReply(70, {{t + 10, 1}}), std::make_pair(1, 0));
  WireClient::Stream cv = Stream(ListCurrentValues({70}), 16);
  ASSERT_EQ(cv.records.size(), 1u);
  EXPECT_EQ(U32(cv.records[0], 4), t + 10);
}

// ---- tracing --------------------------------------------------------------------------------

TEST(ServerTrace, TraceLinesPrintOnlyWhenSwitchedOn) {
  // The same requests run against a fresh server with the trace off and then on. Comparing each
  // search with `on` checks both that the lines appear and that they stay away.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Server::Config cfg;
    cfg.trace = on;
    Server s(cfg);
    ASSERT_TRUE(s.Start()) << s.Err();
    {
      WireClient k(s.Port());
      ASSERT_TRUE(k.Send(AddMetric(1, kInstant, 0)));
      ASSERT_EQ(k.ReadStatus(), 0);
      ASSERT_TRUE(k.Send(AppendMeasures(1, {{1000, 5}})));
      ASSERT_TRUE(k.Read(4).has_value());
      ASSERT_TRUE(k.Send(ListAllInstant(1)));
      ASSERT_TRUE(k.ReadStream(12).ok());
    }
    // The output is read after the stop, so the lines that must be absent can't turn up later.
    EXPECT_EQ(s.Stop(), 0);
    const std::string out = testsupport::LogText(s.Out());
    const bool traced =
        out.find(
            "tReport: zolt.TimeEvaluationReport{TotalSpace:4, Offset:0, RewindOffset:0, "
            "ChangeSize:4}\n") != std::string::npos;
    EXPECT_EQ(traced, on) << out;
    EXPECT_EQ(out.find("vReport: zolt.ValueEvaluationReport{") != std::string::npos, on);
    EXPECT_EQ(out.find("ts: 1000\nvalue: 5\n") != std::string::npos, on);
    // The recovery's whole records only with the trace; its summary either way.
    EXPECT_EQ(out.find("recovery.RecoveryReport{") != std::string::npos, on);
    EXPECT_EQ(out.find("recovery files: ") != std::string::npos, on);
    // A new directory has nothing to recover, so all the counts are 0. Only the duration varies,
    // and the pattern leaves it open.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\nrecovery: no snapshot, no log, 0 metrics, 0 data and 0 index pages, 0 "
                        "data and 0 index pages free, in \\d+ ms\n")))
        << out;
    // Progress lines print either way.
    EXPECT_NE(out.find("client connected from 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("query done"), std::string::npos);
  }
}

// ---- the log ------------------------------------------------------------------------------

// A client that resets its connection once it has read what it needs of a list (as marvek
// does with the pieces of a long one) has gone away; the server logs that as information,
// not as an error of its own.
TEST(ServerLog, AClientThatResetsItsConnectionIsNoError) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Err();
  {
    WireClient k(s.Port());
    // The add, the append and the list are the three requests that the log line below has to
    // count.
    ASSERT_EQ(k.Status(AddMetric(1, kInstant, 0)), 0);
    ASSERT_TRUE(k.Send(AppendMeasures(1, {{1000, 1}, {1001, 2}})));
    ASSERT_TRUE(k.Read(4).has_value());
    ASSERT_TRUE(k.ListAllInstant(1).has_value());
    k.Reset();
  }
  const std::regex gone(
      "INFO client [^ ]+ disconnected after 3 requests: [^\n]*connection reset by peer\n");
  // The server logs the end some time after the reset, so the output is polled for up to about 30
  // seconds. The check after the loop reports a line that didn't come.
  for (int i = 0; i < 3000 && !std::regex_search(s.Out(), gone); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::regex_search(s.Out(), gone)) << s.Out();
  EXPECT_EQ(s.Out().find(" ERROR "), std::string::npos) << s.Out();
  EXPECT_EQ(s.Stop(), 0);
}

// Every line carries the stamp; a connection names its peer when it comes and says why it
// ended; every refusal is one line naming the request, the metric and the error.
TEST(ServerLog, StampedLinesNamePeersAndRefusals) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Err();
  {
    WireClient k(s.Port());
    // Four requests follow, three of which are refused wholly or in part. Refused ones count too,
    // as the "after 4 requests" below shows.
    EXPECT_EQ(k.Status(AddMetric(1, kInstant, 0)), 0);
    EXPECT_EQ(k.Status(AddMetric(1, kInstant, 0)), 2);
    ASSERT_TRUE(k.Send(GetMetric(9)));
    EXPECT_EQ(k.ReadStatus(), 1);
    // The first measure is stored and 900 is older than 1000, so the reply is the four-byte one
    // with a count, yet the log still has a refusal for it.
    ASSERT_TRUE(k.Send(AppendMeasures(1, {{1000, 5}, {900, 6}})));
    ASSERT_TRUE(k.Read(4).has_value());
  }
  // The connection's end is logged once the server has read the close.
  const std::string end = "disconnected after 4 requests: closed by the client\n";
  for (int i = 0; i < 3000 && s.Out().find(end) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.Stop(), 0);
  const std::string raw = s.Out();
  const std::string out = testsupport::LogText(raw);
  for (const std::string& line :
       {std::string("AddMetric metric 1 refused: Duplicate\n"),
        std::string("GetMetric metric 9 refused: NoMetric\n"),
        std::string("AppendMeasures metric 1 refused: ExpiredMeasure\n"), std::string(end)})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("client connected from 127\\.0\\.0\\.1:\\d+\n")))
      << out;
  // Each refusal once.
  EXPECT_EQ(out.find("refused: Duplicate"), out.rfind("refused: Duplicate"));
  const std::regex stamped(std::string(testsupport::kLogStamp) + "[^\n]*");
  size_t at = 0;
  // Goes through the raw output line by line and matches each one whole, without its newline, so a
  // single line without the stamp fails and is printed.
  for (size_t nl; (nl = raw.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_TRUE(std::regex_match(raw.substr(at, nl - at), stamped)) << raw.substr(at, nl - at);
}

}  // namespace
}  // namespace itest
