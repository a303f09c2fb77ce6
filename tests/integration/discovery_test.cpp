// The metric list and the status request against the running server, byte by byte as the
// client sees them: pages in ID order from any starting ID, the type filter, metrics without
// measures, emptied or deleted, the same list after a restart, and the status figures
// following the log and the snapshots.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_harness.h"

namespace itest {
namespace {

// The status reply decoded from its bytes.
struct StatusReply {
  bool ok = false;
  size_t size = 0;  // N, the byte count after it
  uint64_t uptime = 0, metrics = 0, logNumber = 0, logBytes = 0, snapshot = 0;
  uint32_t connections = 0;
  std::string version;
};

StatusReply ReadStatusReply(WireClient& c) {
  StatusReply s;
  if (!c.Send(GetStatus())) return s;
  auto head = c.Read(3);
  if (!head || (*head)[0] != kValue) return s;
  s.size = U16(*head, 1);
  auto body = c.Read(s.size);
  if (!body || s.size < 45) return s;
  const auto u64 = [&](size_t off) {
    return uint64_t{U32(*body, off)} | uint64_t{U32(*body, off + 4)} << 32;
  };
  s.uptime = u64(0);
  s.metrics = u64(8);
  s.logNumber = u64(16);
  s.logBytes = u64(24);
  s.snapshot = u64(32);
  s.connections = U32(*body, 40);
  const size_t len = (*body)[44];
  if (45 + len != s.size) return s;
  s.version.assign(body->begin() + 45, body->end());
  s.ok = true;
  return s;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    c.reset();
    EXPECT_EQ(server->Stop(), 0) << server->Err();
  }
  void start(Server::Config cfg = {}) {
    if (!server) server = std::make_unique<Server>(std::move(cfg));
    ASSERT_TRUE(server->Start()) << server->Err();
    c = std::make_unique<WireClient>(server->Port());
  }
  void restart() {
    c.reset();
    ASSERT_EQ(server->Stop(), 0) << server->Err();
    start();
  }

  // The records of a whole metric list; an empty list with a failure for any other reply.
  std::vector<MetricInfo> List(uint32_t start, uint16_t limit, uint8_t type = 0) {
    WireClient::Stream s = c->Call(ListMetrics(start, limit, type), kMetricRecord);
    EXPECT_EQ(s.end, WireClient::End::EndByte) << "error " << s.error;
    return Decode(s.records, MetricInfoOf);
  }
  static std::vector<uint32_t> IDs(const std::vector<MetricInfo>& list) {
    std::vector<uint32_t> ids;
    for (const MetricInfo& m : list) ids.push_back(m.MetricID);
    return ids;
  }
  void Add(uint32_t id, uint8_t type, uint8_t digits) {
    ASSERT_EQ(c->Status(AddMetric(id, type, digits)), 0) << "metric " << id;
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<WireClient> c;
};

TEST_F(DiscoveryTest, AnEmptyDatabaseListsNothing) {
  ASSERT_TRUE(c->Send(ListMetrics(0, 0, 0)));
  EXPECT_EQ(c->Read(1), (Bytes{kEnd}));
  ASSERT_TRUE(c->Send(ListMetrics(0xFFFFFFFF, 1, kInstant)));
  EXPECT_EQ(c->Read(1), (Bytes{kEnd}));
}

TEST_F(DiscoveryTest, RecordsCarryTheDescriptionAndTheNewestCommittedMeasure) {
  Add(20, kInstant, 2);
  Add(10, kCumulative, 0);
  ASSERT_EQ(c->Append(20, {{1000, 1.25}, {1060, -3.5}}), (WireClient::Appended{2, 0}));
  ASSERT_EQ(c->Append(10, {{5000, 7}}), (WireClient::Appended{1, 0}));

  // The whole answer, byte for byte: one chunk of two records, then the end.
  ASSERT_TRUE(c->Send(ListMetrics(0, 0, 0)));
  const Bytes want = [] {
    Message m(kChunk);
    m.U32(2);
    m.U32(10).U8(kCumulative).U8(0).U8(1).U32(5000).F64(7);
    m.U32(20).U8(kInstant).U8(2).U8(1).U32(1060).F64(-3.5);
    m.U8(kEnd);
    return m.bytes;
  }();
  EXPECT_EQ(c->Read(want.size()), want);
}

TEST_F(DiscoveryTest, PagesFollowIDOrderFromAnyStartingID) {
  // Added out of order, the two types mixed, up to the highest ID.
  const std::vector<std::pair<uint32_t, uint8_t>> metrics = {
      {42, kInstant},     {7, kCumulative}, {0xFFFFFFFF, kInstant},   {3, kInstant},
      {100, kCumulative}, {5, kCumulative}, {0xFFFFFFFE, kCumulative}};
  for (auto [id, type] : metrics) Add(id, type, 1);

  struct Case {
    uint32_t start;
    uint16_t limit;
    uint8_t type;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, {3, 5, 7, 42, 100, 0xFFFFFFFE, 0xFFFFFFFF}},
      {0, 2, 0, {3, 5}},
      {6, 2, 0, {7, 42}},  // a starting ID in a gap
      {43, 2, 0, {100, 0xFFFFFFFE}},
      {0xFFFFFFFF, 5, 0, {0xFFFFFFFF}},
      {101, 1, 0, {0xFFFFFFFE}},
      {0, 0, kCumulative, {5, 7, 100, 0xFFFFFFFE}},
      {0, 0, kInstant, {3, 42, 0xFFFFFFFF}},
      {4, 2, kInstant, {42, 0xFFFFFFFF}},
      {6, 1, kCumulative, {7}},
      {0xFFFFFFFF, 0, kCumulative, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("from " + std::to_string(k.start) + " limit " + std::to_string(k.limit) +
                 " type " + std::to_string(k.type));
    const std::vector<MetricInfo> list = List(k.start, k.limit, k.type);
    EXPECT_EQ(IDs(list), k.want);
    for (const MetricInfo& m : list) {
      EXPECT_EQ(m.Digits, 1);
      if (k.type != 0) {
        EXPECT_EQ(m.Type, k.type);
      }
    }
  }
}

TEST_F(DiscoveryTest, PagingFromTheLastIDPlusOneWalksEveryMetricOnce) {
  std::vector<uint32_t> all;
  for (uint32_t i = 1; i <= 300; ++i) {
    const uint32_t id = i * 7919 % 1000 + 1000 * i;  // increasing, with uneven gaps
    all.push_back(id);
  }
  for (size_t i = all.size(); i-- > 0;) Add(all[i], i % 2 ? kInstant : kCumulative, 0);

  std::vector<uint32_t> walked;
  size_t pages = 0;
  for (uint32_t from = 0;; ++pages) {
    const std::vector<MetricInfo> page = List(from, 64);
    for (const MetricInfo& m : page) walked.push_back(m.MetricID);
    if (page.size() < 64) break;
    from = page.back().MetricID + 1;
  }
  EXPECT_EQ(walked, all);
  EXPECT_EQ(pages, 300u / 64);
}

TEST_F(DiscoveryTest, UnknownTypesAreRefusedAndTheConnectionStaysInStep) {
  Add(1, kInstant, 0);
  for (uint8_t type : {3, 7, 255}) {
    SCOPED_TRACE(int(type));
    EXPECT_EQ(c->Status(ListMetrics(0, 0, type)), kErrWrongMetricType);
  }
  EXPECT_EQ(IDs(List(0, 0)), (std::vector<uint32_t>{1}));
  EXPECT_NE(server->Out().find("ListMetrics metric 0 refused: WrongMetricType"), std::string::npos);
}

TEST_F(DiscoveryTest, EmptiedAndDeletedMetricsAndTheSameListAfterARestart) {
  Add(1, kInstant, 3);     // never had measures
  Add(2, kCumulative, 1);  // its measures deleted
  Add(3, kInstant, 0);     // deleted
  Add(4, kInstant, 2);     // keeps its measures
  ASSERT_EQ(c->Append(2, {{100, 1}, {200, 2.5}}), (WireClient::Appended{2, 0}));
  ASSERT_EQ(c->Append(3, {{100, 1}}), (WireClient::Appended{1, 0}));
  ASSERT_EQ(c->Append(4, {{300, 0.25}, {400, 0.5}}), (WireClient::Appended{2, 0}));
  ASSERT_EQ(c->Status(DeleteMeasures(2, 0)), 0);
  ASSERT_EQ(c->Status(DeleteMetric(3)), 0);

  const std::vector<MetricInfo> want = {
      {1, kInstant, 3, 0, 0, 0},
      {2, kCumulative, 1, 0, 0, 0},
      {4, kInstant, 2, 1, 400, 0.5},
  };
  EXPECT_EQ(List(0, 0), want);
  // A metric added again after its deletion comes back without measures.
  Add(3, kCumulative, 4);
  std::vector<MetricInfo> again = want;
  again.insert(again.begin() + 2, MetricInfo{3, kCumulative, 4, 0, 0, 0});
  EXPECT_EQ(List(0, 0), again);

  restart();
  EXPECT_EQ(List(0, 0), again);
  ASSERT_EQ(c->Status(DeleteMetric(1)), 0);
  again.erase(again.begin());
  EXPECT_EQ(List(0, 0), again);
}

TEST_F(DiscoveryTest, StatusFollowsTheMetricsTheLogAndTheConnections) {
  StatusReply s = ReadStatusReply(*c);
  ASSERT_TRUE(s.ok) << "reply of " << s.size << " bytes";
  EXPECT_EQ(s.metrics, 0u);
  EXPECT_EQ(s.logNumber, 0u);
  EXPECT_EQ(s.logBytes, 0u);
  EXPECT_EQ(s.snapshot, 0u);
  EXPECT_GE(s.connections, 1u);
  EXPECT_EQ(s.version.rfind("1.0 (revision ", 0), 0u) << s.version;
  EXPECT_EQ(s.version.back(), ')');

  Add(1, kInstant, 0);
  Add(2, kInstant, 0);
  ASSERT_EQ(c->Append(1, {{100, 1}}), (WireClient::Appended{1, 0}));
  // A second client, served once, so that its connection task runs.
  WireClient other(server->Port());
  ASSERT_TRUE(ReadStatusReply(other).ok);
  const StatusReply t = ReadStatusReply(*c);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.metrics, 2u);
  // Every acknowledged change is in the log: its size is the log file's.
  const size_t logFile = ReadFile(server->DataDir() + "/test.wal_0").size();
  EXPECT_GT(logFile, 0u);
  EXPECT_EQ(t.logBytes, logFile);
  EXPECT_GE(t.connections, 2u);
  EXPECT_GE(t.uptime, s.uptime);
  EXPECT_EQ(t.version, s.version);
}

TEST(DiscoveryRotation, StatusNamesTheNewestSnapshotAndItsLog) {
  Server::Config cfg;
  cfg.extra = "rotateAfterBytes = 1\n";
  Server server(cfg);
  ASSERT_TRUE(server.Start()) << server.Err();
  {
    WireClient c(server.Port());
    ASSERT_EQ(c.Status(AddMetric(1, kInstant, 0)), 0);
    ASSERT_EQ(c.Status(AddMetric(2, kCumulative, 0)), 0);
  }
  // Each packet rotates; the stop lets the last rotation finish, so the server starts again
  // on the second snapshot and its log.
  ASSERT_EQ(server.Stop(), 0) << server.Err();
  ASSERT_TRUE(server.Start()) << server.Err();
  WireClient c(server.Port());
  const StatusReply s = ReadStatusReply(c);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.snapshot, 2u);
  EXPECT_EQ(s.logBytes, ReadFile(server.DataDir() + "/test.wal_2").size());
  EXPECT_EQ(s.logNumber, 2u);
  EXPECT_EQ(s.metrics, 2u);
  const WireClient::Stream list = c.Call(ListMetrics(0, 0, 0), kMetricRecord);
  EXPECT_EQ(Decode(list.records, MetricInfoOf),
            (std::vector<MetricInfo>{{1, kInstant, 0, 0, 0, 0}, {2, kCumulative, 0, 0, 0, 0}}));
  ASSERT_EQ(server.Stop(), 0) << server.Err();
}

}  // namespace
}  // namespace itest
