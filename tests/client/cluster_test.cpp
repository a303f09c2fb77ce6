// The cluster client against four real shard servers over a fixed map: every request routed
// to the metric's shard and answered as that shard answers it, the server's refusals kept,
// current values and the metric list put together across the shards, a stopped shard failing
// alone and coming back without a new client, and map changes followed.

#include "client/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/map.h"
#include "support/database.h"
#include "support/files.h"
#include "zolt/zolt.h"

namespace zolt::client {
namespace {

using namespace std::chrono_literals;
using testsupport::Database;
using testsupport::DatabaseConfig;
using testsupport::TempDir;

constexpr int kShards = 4;
// The first timestamp of the measures the tests append: 2024-03-01 00:00 UTC.
constexpr uint32_t kT0 = 1709251200;

std::string Address(const Database& db) {
  return "127.0.0.1:" + std::to_string(db.Port());
}

// Returns the first n IDs from `from` on that each shard of kShards holds, shard by shard.
std::vector<std::vector<uint32_t>> IDsByShard(size_t n, uint32_t from = 1) {
  std::vector<std::vector<uint32_t>> ids(kShards);
  for (uint32_t id = from; std::ranges::any_of(ids, [&](auto& v) { return v.size() < n; }); ++id) {
    auto& v = ids[static_cast<size_t>(cluster::ShardOf(id, kShards))];
    if (v.size() < n) v.push_back(id);
  }
  return ids;
}

// A walk's sink that keeps every record.
template <class Rec>
RecordSink<Rec> Into(std::vector<Rec>& records) {
  return [&records](std::span<const Rec> b) {
    records.insert(records.end(), b.begin(), b.end());
    return true;
  };
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Database::Built()) GTEST_SKIP() << "the database program is not built";
    for (int i = 0; i < kShards; ++i) {
      ASSERT_NO_FATAL_FAILURE(startServer());
      addresses.push_back(Address(*servers.back()));
    }
    source = std::make_unique<cluster::StaticMapSource>(
        cluster::StaticMapSource::FromAddresses(addresses));
    cluster = open({.RedialAfter = 0ms});
  }

  void startServer() {
    dirs.push_back(std::make_unique<TempDir>("marvek-shard"));
    servers.push_back(std::make_unique<Database>(DatabaseConfig{.dir = dirs.back()->Path()}));
    ASSERT_TRUE(servers.back()->Start()) << servers.back()->Output();
  }

  std::unique_ptr<Cluster> open(Cluster::Options o) {
    auto c = Cluster::Open(*source, o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // A connection of its own to shard i's server, to see what that server holds.
  std::unique_ptr<Connection> direct(int i) {
    auto c = Connect(Address(*servers[static_cast<size_t>(i)]));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // Adds metric id through the cluster: instant for an even ID, cumulative for an odd one.
  void add(uint32_t id, uint8_t digits = 2) {
    const uint8_t type = id % 2 == 0 ? Instant : Cumulative;
    auto r = cluster->AddMetric({id, type, digits});
    ASSERT_TRUE(r) << id << ": " << r.error().Text();
  }
  // Appends n measures to metric id, a day apart, each value id + its index.
  void append(uint32_t id, int n) {
    proto::AppendMeasuresReq req{id, {}};
    for (int k = 0; k < n; ++k)
      req.Measures.push_back({kT0 + static_cast<uint32_t>(k) * 86400, id + k * 1.0});
    auto r = cluster->AppendMeasures(req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->WrittenCount, n);
  }

  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Database>> servers;
  std::vector<std::string> addresses;
  std::unique_ptr<cluster::StaticMapSource> source;
  std::unique_ptr<Cluster> cluster;
};

// Every request of the client goes to the metric's shard alone, and answers what a
// connection to that shard answers.
TEST_F(ClusterTest, EveryRequestIsAnsweredByTheMetricsShard) {
  const auto ids = IDsByShard(2);
  for (int i = 0; i < kShards; ++i) {
    for (uint32_t id : ids[static_cast<size_t>(i)]) {
      ASSERT_NO_FATAL_FAILURE(add(id));
      ASSERT_NO_FATAL_FAILURE(append(id, 3));
    }
  }
  std::vector<std::unique_ptr<Connection>> owners;
  for (int i = 0; i < kShards; ++i) owners.push_back(direct(i));

  const proto::TimeBound from{2024, 3, 1}, to{2024, 3, 5};
  for (int i = 0; i < kShards; ++i) {
    for (uint32_t id : ids[static_cast<size_t>(i)]) {
      SCOPED_TRACE(::testing::Message() << "metric " << id << " on shard " << i);
      // Only its own shard holds the metric.
      for (int j = 0; j < kShards; ++j) {
        auto m = owners[static_cast<size_t>(j)]->GetMetric(id);
        ASSERT_TRUE(m) << m.error().Text();
        EXPECT_EQ(m->has_value(), j == i) << "shard " << j;
      }
      Connection& owner = *owners[static_cast<size_t>(i)];
      auto metric = cluster->GetMetric(id);
      ASSERT_TRUE(metric && metric->has_value());
      EXPECT_EQ(**metric, **owner.GetMetric(id));
      if (id % 2 == 0) {
        const proto::ListInstantMeasuresReq range{id, kT0 + 1, kT0 + 3 * 86400};
        const proto::ListInstantPeriodsReq periods{
            id, from, to, GroupByDay, AggregateMin | AggregateMax | AggregateAvg, 0};
        auto all = cluster->ListAllInstantMeasures(id);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), 3u);
        EXPECT_EQ(*all, *owner.ListAllInstantMeasures(id));
        EXPECT_EQ(*cluster->ListInstantMeasures(range), *owner.ListInstantMeasures(range));
        EXPECT_EQ(*cluster->ListInstantPeriods(periods), *owner.ListInstantPeriods(periods));
        std::vector<InstantMeasure> walked;
        auto w = cluster->WalkAllInstantMeasures(id, Into(walked));
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, WalkEnd::Complete);
        EXPECT_EQ(walked, *all);
        std::vector<InstantPeriod> walkedPeriods;
        ASSERT_TRUE(cluster->WalkInstantPeriods(periods, Into(walkedPeriods)));
        EXPECT_EQ(walkedPeriods, *owner.ListInstantPeriods(periods));
        walked.clear();
        ASSERT_TRUE(cluster->WalkInstantMeasures(range, Into(walked)));
        EXPECT_EQ(walked, *owner.ListInstantMeasures(range));
      } else {
        const proto::ListCumulativeMeasuresReq range{id, kT0 + 1, kT0 + 3 * 86400};
        const proto::ListCumulativePeriodsReq periods{id, from, to, GroupByDay, 0};
        auto all = cluster->ListAllCumulativeMeasures(id);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), 3u);
        EXPECT_EQ(*all, *owner.ListAllCumulativeMeasures(id));
        EXPECT_EQ(*cluster->ListCumulativeMeasures(range), *owner.ListCumulativeMeasures(range));
        EXPECT_EQ(*cluster->ListCumulativePeriods(periods), *owner.ListCumulativePeriods(periods));
        std::vector<CumulativeMeasure> walked;
        ASSERT_TRUE(cluster->WalkAllCumulativeMeasures(id, Into(walked)));
        EXPECT_EQ(walked, *all);
        walked.clear();
        ASSERT_TRUE(cluster->WalkCumulativeMeasures(range, Into(walked)));
        EXPECT_EQ(walked, *owner.ListCumulativeMeasures(range));
        std::vector<CumulativePeriod> walkedPeriods;
        ASSERT_TRUE(cluster->WalkCumulativePeriods(periods, Into(walkedPeriods)));
        EXPECT_EQ(walkedPeriods, *owner.ListCumulativePeriods(periods));
      }
    }
  }

  // A walk that its sink stops costs its shard's connection; the next request dials again.
  const uint32_t first = ids[0][0];
  auto stopped = cluster->WalkAllCumulativeMeasures(
      first, [](std::span<const CumulativeMeasure>) { return false; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, WalkEnd::Stopped);
  ASSERT_TRUE(cluster->GetMetric(first));

  // Deletes reach the shard that holds the metric.
  for (int i = 0; i < kShards; ++i) {
    const uint32_t emptied = ids[static_cast<size_t>(i)][0];
    const uint32_t deleted = ids[static_cast<size_t>(i)][1];
    ASSERT_TRUE(cluster->DeleteMeasures(emptied, 0));
    ASSERT_TRUE(cluster->DeleteMetric(deleted));
    Connection& owner = *owners[static_cast<size_t>(i)];
    auto current = owner.ListCurrentValues(std::vector<uint32_t>{emptied});
    ASSERT_TRUE(current);
    ASSERT_EQ(current->size(), 1u);
    EXPECT_EQ(current->front().Timestamp, 0u) << "measures of " << emptied << " left";
    EXPECT_FALSE(owner.GetMetric(deleted)->has_value());
  }

  auto status = cluster->GetStatus();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Metrics, uint64_t{kShards});  // one of two metrics left on each shard
  EXPECT_FALSE(status->Version.empty());
}

// The server's refusals come back as its errors, and the shard's connection serves on.
TEST_F(ClusterTest, RefusalsAreTheServersErrors) {
  const uint32_t id = 6;  // instant
  ASSERT_NO_FATAL_FAILURE(add(id));
  ASSERT_NO_FATAL_FAILURE(append(id, 2));
  struct Case {
    const char* what;
    std::function<std::optional<CallError>()> call;
    uint16_t code;
  };
  auto err = [](const auto& r) -> std::optional<CallError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"duplicate",
       [&] {
         return err(cluster->AddMetric({id, Instant, 2}));
       },
       proto::ErrDuplicate},
      {"ID 0",
       [&] {
         return err(cluster->AddMetric({0, Instant, 2}));
       },
       proto::ErrEmptyMetricID},
      {"8 digits",
       [&] {
         return err(cluster->AddMetric({99, Instant, 8}));
       },
       proto::ErrWrongFracDigits},
      {"type 9",
       [&] {
         return err(cluster->AddMetric({99, 9, 2}));
       },
       proto::ErrWrongMetricType},
      {"unknown metric", [&] { return err(cluster->DeleteMetric(12345)); }, proto::ErrNoMetric},
      {"cumulative list of an instant metric",
       [&] { return err(cluster->ListAllCumulativeMeasures(id)); }, proto::ErrWrongMetricType},
      {"reversed range",
       [&] {
         return err(cluster->ListInstantMeasures({id, kT0 + 9, kT0}));
       },
       proto::ErrInvalidRange},
      {"metric list of type 5", [&] { return err(cluster->ListMetrics(0, 10, 5)); },
       proto::ErrWrongMetricType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = c.call();
    ASSERT_TRUE(e) << "not refused";
    ASSERT_NE(e->ServerError(), nullptr) << e->Text();
    EXPECT_EQ(*e->ServerError(), Error::FromCode(c.code));
    EXPECT_EQ(e->Text(), Error::FromCode(c.code).Text());
    // The connection is still in step.
    auto m = cluster->GetMetric(id);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_TRUE(m->has_value());
  }
  // An append's refusal is its answer's error byte.
  auto stale = cluster->AppendMeasures({id, {{kT0, 1.0}}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, (AppendMeasuresResult{0, proto::ErrExpiredMeasure}));
  // A metric that does not exist is no error for GetMetric.
  auto none = cluster->GetMetric(12345);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Current values come from every shard involved, in the request's order: repeated IDs as
// often as named, unknown IDs left out, a metric without measures at time 0.
TEST_F(ClusterTest, CurrentValuesAcrossShardsInRequestOrder) {
  const auto ids = IDsByShard(3, 100);
  std::map<uint32_t, CurrentValue> truth;
  for (const auto& shardIDs : ids) {
    for (uint32_t id : shardIDs) {
      ASSERT_NO_FATAL_FAILURE(add(id));
      if (id == shardIDs.back()) {
        truth[id] = {id, 0, 0};  // no measures
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(append(id, 2));
      truth[id] = {id, kT0 + 86400, id + 1.0};
    }
  }
  // Interleave the shards, newest ID first, with unknown IDs and repeats among them.
  std::vector<uint32_t> ask;
  for (size_t k = 3; k-- > 0;)
    for (int i = kShards; i-- > 0;) {
      ask.push_back(ids[static_cast<size_t>(i)][k]);
      if (k == 1) ask.push_back(90000 + static_cast<uint32_t>(i));  // unknown
    }
  ask.push_back(ids[2][0]);
  ask.push_back(ids[0][1]);
  std::vector<CurrentValue> want;
  for (uint32_t id : ask)
    if (truth.contains(id)) want.push_back(truth[id]);

  auto got = cluster->ListCurrentValues(ask);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);

  auto one = cluster->ListCurrentValues(std::vector<uint32_t>{ids[3][0]});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<CurrentValue>{truth[ids[3][0]]});
  auto nothing = cluster->ListCurrentValues(std::vector<uint32_t>{90001, 90002});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  std::vector<uint32_t> tooMany(MaxRequestItems + 1, ids[0][0]);
  auto refused = cluster->ListCurrentValues(tooMany);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ServerError(), nullptr);
}

// The metric list is one list in ID order across the shards, from any start, of one type
// or all, whatever the page size.
TEST_F(ClusterTest, MetricListMergedInIDOrder) {
  std::vector<uint32_t> all;
  for (const auto& shardIDs : IDsByShard(6, 10))
    for (uint32_t id : shardIDs) {
      ASSERT_NO_FATAL_FAILURE(add(id));
      all.push_back(id);
    }
  const uint32_t withMeasures = all[0];
  ASSERT_NO_FATAL_FAILURE(append(withMeasures, 1));
  std::ranges::sort(all);

  struct Case {
    uint32_t from;
    uint8_t type;
    uint16_t page;
  };
  const Case cases[] = {{0, 0, 0},          {0, 0, 1},          {0, 0, 4},
                        {all[7], 0, 3},     {all[7] + 1, 0, 5}, {0, Instant, 2},
                        {0, Cumulative, 3}, {all.back(), 0, 1}, {all.back() + 1, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "from " << c.from << " type " << int{c.type} << " page " << c.page);
    std::vector<uint32_t> want;
    for (uint32_t id : all)
      if (id >= c.from && (c.type == 0 || c.type == (id % 2 == 0 ? Instant : Cumulative)))
        want.push_back(id);
    std::vector<uint32_t> got;
    auto n = cluster->ForEachMetric(c.from, c.type, c.page, [&](const MetricInfo& m) {
      got.push_back(m.MetricID);
      EXPECT_EQ(m.MetricType, m.MetricID % 2 == 0 ? Instant : Cumulative);
      EXPECT_EQ(m.HasMeasures, m.MetricID == withMeasures) << m.MetricID;
      return true;
    });
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(got, want);
    EXPECT_EQ(*n, want.size());

    // One page of the list: the first `page` of the same list.
    auto page = cluster->ListMetrics(c.from, c.page, c.type);
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<uint32_t> pageIDs;
    for (const MetricInfo& m : *page) pageIDs.push_back(m.MetricID);
    want.resize(std::min(want.size(), c.page == 0 ? want.size() : size_t{c.page}));
    EXPECT_EQ(pageIDs, want);
  }

  // Stopping early stops the merge.
  std::vector<uint32_t> got;
  auto n = cluster->ForEachMetric(0, 0, 2, [&](const MetricInfo& m) {
    got.push_back(m.MetricID);
    return got.size() < 5;
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(got, std::vector<uint32_t>(all.begin(), all.begin() + 5));
}

// A stopped shard fails its own requests at once, naming itself and its address, while the
// other shards serve; once it is back on its address the same client routes to it again.
TEST_F(ClusterTest, StoppedShardFailsAloneAndComesBack) {
  const auto ids = IDsByShard(1);
  for (const auto& shardIDs : ids) ASSERT_NO_FATAL_FAILURE(add(shardIDs[0]));
  const int down = 2;
  const uint32_t lost = ids[down][0];
  const std::string name = "shard 2 (" + addresses[down] + "): ";

  Database& server = *servers[down];
  server.Config().port = server.Port();
  ASSERT_EQ(server.Stop(), 0);

  auto failsNamingTheShard = [&](const auto& r, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ServerError(), nullptr);
    EXPECT_EQ(r.error().Text().rfind(name, 0), 0u) << r.error().Text();
  };
  // The connection opened before the stop fails, then the dial is refused.
  failsNamingTheShard(cluster->GetMetric(lost), "open connection");
  auto refused = cluster->GetMetric(lost);
  failsNamingTheShard(refused, "dial");
  EXPECT_NE(refused.error().Text().find("refused"), std::string::npos) << refused.error().Text();
  failsNamingTheShard(cluster->ListCurrentValues(std::vector<uint32_t>{ids[0][0], lost}),
                      "current values");
  failsNamingTheShard(cluster->ListMetrics(0, 0, 0), "metric list");
  failsNamingTheShard(cluster->GetStatus(), "status");
  for (int i = 0; i < kShards; ++i) {
    if (i == down) continue;
    auto m = cluster->GetMetric(ids[static_cast<size_t>(i)][0]);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_TRUE(m->has_value());
  }
  const auto statuses = cluster->ShardStatuses();
  ASSERT_EQ(statuses.size(), size_t{kShards});
  for (const auto& s : statuses) {
    EXPECT_EQ(s.Address, addresses[static_cast<size_t>(s.Shard)]);
    EXPECT_EQ(s.Status.has_value(), s.Shard != down) << s.Shard;
  }

  ASSERT_TRUE(server.Start()) << server.Output();
  auto back = cluster->GetMetric(lost);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->has_value());
  auto current = cluster->ListCurrentValues(std::vector<uint32_t>{ids[0][0], lost});
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_EQ(current->size(), 2u);
}

// After a failed dial the shard is not dialled again until the wait is over: its requests
// fail at once with the dial's error, even once the server is back.
TEST_F(ClusterTest, FailedDialWaitsBeforeDiallingAgain) {
  auto patient = open({.RedialAfter = 1h});
  ASSERT_TRUE(patient);
  const uint32_t id = IDsByShard(1)[1][0];
  Database& server = *servers[1];
  server.Config().port = server.Port();
  ASSERT_EQ(server.Stop(), 0);
  auto first = patient->GetMetric(id);
  ASSERT_FALSE(first);
  ASSERT_TRUE(server.Start()) << server.Output();
  auto second = patient->GetMetric(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), first.error().Text());
  // The cluster without the wait reaches it.
  EXPECT_TRUE(cluster->GetMetric(id));
}

// The map's changes count from the next request: a shard shown down or without an address
// fails without being asked, and a shard given a new address is asked there.
TEST_F(ClusterTest, MapChangesAreFollowed) {
  const auto ids = IDsByShard(1);
  for (const auto& shardIDs : ids) ASSERT_NO_FATAL_FAILURE(add(shardIDs[0]));
  const cluster::ShardMap initial = cluster::StaticMapSource::FromAddresses(addresses);

  // Down: its server still runs, but the map has no serving member for it.
  cluster::ShardMap m = initial;
  m.Members.erase(m.Members.begin() + 1);
  source->Set(m);
  auto r = cluster->GetMetric(ids[1][0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "shard 1 (" + addresses[1] + "): down in the cluster map (no serving member)");
  EXPECT_TRUE(cluster->GetMetric(ids[0][0]));

  m = initial;
  m.Entries[1].Address.clear();
  source->Set(m);
  r = cluster->GetMetric(ids[1][0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "shard 1: no address in the cluster map");

  source->Set(initial);
  r = cluster->GetMetric(ids[1][0]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->has_value());

  // Shard 3 moves to a new, empty server.
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::vector<std::string> moved = addresses;
  moved[3] = Address(*servers.back());
  source->Set(cluster::StaticMapSource::FromAddresses(moved));
  EXPECT_EQ(cluster->Map().AddressOf(3), moved[3]);
  auto there = cluster->GetMetric(ids[3][0]);
  ASSERT_TRUE(there) << there.error().Text();
  EXPECT_FALSE(there->has_value()) << "still asked at the old address";
  ASSERT_NO_FATAL_FAILURE(add(ids[3][0]));
  auto onNew = Connect(moved[3]);
  ASSERT_TRUE(onNew);
  EXPECT_TRUE((*onNew)->GetMetric(ids[3][0])->has_value());

  // A Cluster may go before its source; the source's later changes reach no one.
  cluster.reset();
  source->Set(initial);
}

}  // namespace
}  // namespace zolt::client
