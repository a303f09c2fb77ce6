// Hostile clients against the real server: requests cut off at every byte, random bytes,
// appends and current-value requests that announce far more than they send, a thousand idle
// connections, and clients that vanish while the worker holds their request. Through all of
// it the server must stay up, keep answering a well-behaved client correctly, and give back
// the memory the hostile clients made it take.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "harness.h"

namespace zolt::hostile {
namespace {

using namespace std::chrono_literals;

using wire::kCumulative;
using wire::kInstant;
using Appended = WireClient::Appended;

constexpr uint32_t goodID = 1;  // the well-behaved client's metric: instant, two digits

// The server under test comes from the same build as this test. A sanitizer's allocator
// keeps freed memory and the records of ended threads, so its resident size says little
// about what the program holds: the figures are printed, the bounds not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Server::Built()) GTEST_SKIP() << "no database program built";
    openFiles = RaiseOpenFilesLimit(8192);
    server = std::make_unique<Server>(dir.Path());
    ASSERT_TRUE(server->WaitListening()) << server->Output();
    good = std::make_unique<WireClient>(server->Port());
    ASSERT_EQ(good->Status(wire::AddMetric(goodID, kInstant, 2)), 0);
    std::vector<Measure> first;
    for (int i = 0; i < 50; ++i) first.push_back(next());
    ASSERT_EQ(good->Append(goodID, first), (Appended{50, 0}));
    stored = first;
  }

  void TearDown() override {
    if (!server) return;
    EXPECT_TRUE(server->Running()) << "the server ended:\n" << tail();
    good.reset();
    EXPECT_EQ(server->Stop(), 0) << tail();
  }

  std::string tail() const {
    const std::string out = server->Output();
    return out.size() > 3000 ? out.substr(out.size() - 3000) : out;
  }

  // The next measure of the well-behaved client's series: a minute apart, values at two
  // digits.
  Measure next() {
    ++n;
    return {1'700'000'000u + 60u * n, static_cast<double>(n % 1000) / 4};
  }

  // The well-behaved client on its own connection: the metric is there with every measure it
  // appended and nothing else, newest first; its current value is the newest; a new measure
  // is taken; a duplicate add is refused. Any failure means the hostile clients broke it.
  void checkGoodClient() {
    SCOPED_TRACE("well-behaved client");
    ASSERT_TRUE(server->Running()) << tail();
    ASSERT_TRUE(good->Open());
    auto list = good->ListAllInstant(goodID);
    ASSERT_TRUE(list.has_value()) << "no list reply";
    const std::vector<Measure> want(stored.rbegin(), stored.rend());
    ASSERT_EQ(*list, want);
    auto cur = good->ListCurrentValues({424242, goodID});
    ASSERT_TRUE(cur.has_value());
    ASSERT_EQ(*cur,
              (std::vector<CurrentValue>{{goodID, stored.back().Timestamp, stored.back().Value}}));
    const Measure m = next();
    ASSERT_EQ(good->Append(goodID, {m}), (Appended{1, 0}));
    stored.push_back(m);
    ASSERT_EQ(good->Status(wire::AddMetric(goodID, kInstant, 2)), wire::kErrDuplicate);
  }

  // Returns the resident size once it has stopped falling: the server's connection threads
  // notice their closed clients in their own time. Waits a second at least, ten at most.
  int64_t settledRss() {
    std::this_thread::sleep_for(1s);
    int64_t rss = server->RssKiB();
    for (int i = 0; i < 18; ++i) {
      std::this_thread::sleep_for(500ms);
      const int64_t now = server->RssKiB();
      if (now >= rss - 256) return now;
      rss = now;
    }
    return rss;
  }

  // Runs a hostile round three times and checks that the server gives back what the round
  // made it take: the resident size after the last round may have grown by at most a
  // quarter of a round's cost over the size after the first (memory held for gone clients
  // would pile up round after round), and it stays within a generous bound of the size
  // before. Prints before, the highest figure during the rounds, and after. `round` returns
  // the highest figure it saw.
  template <class Round>
  void expectMemoryReturns(const char* what, Round round) {
    constexpr int kRounds = 3;
    const int64_t before = settledRss();
    int64_t during = 0;
    std::vector<int64_t> after;
    for (int r = 0; r < kRounds; ++r) {
      during = std::max(during, round(r));
      after.push_back(settledRss());
    }
    std::printf(
        "[ memory   ] %s: VmRSS before %lld KiB, during %lld KiB, after %lld KiB (rounds: %lld, "
        "%lld, %lld)%s\n",
        what, static_cast<long long>(before), static_cast<long long>(during),
        static_cast<long long>(after.back()), static_cast<long long>(after[0]),
        static_cast<long long>(after[1]), static_cast<long long>(after[2]),
        kSanitized ? " [sanitizer build: bounds not checked]" : "");
    if (kSanitized) return;
    const int64_t cost = std::max<int64_t>(during - before, 0);
    EXPECT_LE(after.back() - after.front(), cost / 4 + 1024)
        << what << ": memory of gone clients piles up round after round";
    EXPECT_LE(after.back(), before + std::max<int64_t>(16 * 1024, before / 2))
        << what << ": the server kept the memory of gone clients";
  }

  TempDir dir;
  uint64_t openFiles = 0;
  std::unique_ptr<Server> server;
  std::unique_ptr<WireClient> good;
  std::vector<Measure> stored;
  uint32_t n = 0;
};

// One request of every kind, each naming the well-behaved client's metric where it names
// one, so that a server acting on a cut request would change what that client sees.
std::vector<Bytes> everyRequest(uint32_t id, uint32_t after) {
  return {
      wire::AddMetric(77, kInstant, 2),
      wire::GetMetric(id),
      wire::AppendMeasures(id, {{after + 1, 1.5}, {after + 2, 2.5}, {after + 3, 3}}),
      wire::ListAllInstant(id),
      wire::ListAllCumulative(id),
      wire::ListInstant(id, 0, 0xFFFFFFFF),
      wire::ListCumulative(id, 0, 0xFFFFFFFF),
      wire::ListInstantPeriods(id, {2023, 1, 1}, {2024, 12, 31}, wire::kByDay, 7, 3),
      wire::ListCumulativePeriods(id, {2023, 1, 1}, {2024, 12, 31}, wire::kByMonth, 0),
      wire::ListCurrentValues({id, 2, 3}),
      wire::ListMetrics(id, 0xFFFF, kInstant),
      wire::DeleteMeasures(id, 0),
      wire::DeleteMetric(id),
  };
}

TEST_F(HostileClient, RequestsCutAtEveryByteAreDroppedWithoutAReply) {
  for (const Bytes& req : everyRequest(goodID, stored.back().Timestamp)) {
    SCOPED_TRACE("message type " + std::to_string(req[0]));
    for (size_t cut = 1; cut < req.size(); ++cut) {
      WireClient w(server->Port());
      ASSERT_TRUE(w.Open()) << "connection refused after a cut at " << cut;
      ASSERT_TRUE(w.Send(std::span(req).first(cut)));
      w.ShutdownWrite();
      ASSERT_TRUE(w.EndsWithNothing()) << "a reply to a request cut at " << cut;
    }
  }
  checkGoodClient();
  // The cut add did not add the metric.
  EXPECT_EQ(good->Status(wire::AddMetric(77, kInstant, 2)), 0);
}

TEST_F(HostileClient, UnknownTypesAndRandomBytesOnlyEndTheirConnections) {
  for (int type = 0; type < 256; ++type) {
    if (std::ranges::find(wire::kRequestTypes, type) != std::end(wire::kRequestTypes)) continue;
    WireClient w(server->Port());
    ASSERT_TRUE(w.Send({static_cast<uint8_t>(type), 1, 0, 0, 0}));
    ASSERT_TRUE(w.EndsWithNothing()) << "type " << type << " was answered";
  }

  std::mt19937 rng(20261221);
  for (int i = 0; i < 300; ++i) {
    Bytes junk(1 + rng() % 3000);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Half of them pass the dispatch and feed a body reader.
    if (i % 2 == 0) junk[0] = wire::kRequestTypes[rng() % std::size(wire::kRequestTypes)];
    WireClient w(server->Port());
    ASSERT_TRUE(w.Open()) << "connection refused after " << i << " junk clients";
    (void)w.Send(junk);
    if (i % 3 == 0)
      w.Reset();
    else
      w.Close();
  }
  checkGoodClient();
}

TEST_F(HostileClient, AppendsThatAnnounceMoreThanTheySendCostNothingOnceGone) {
  expectMemoryReturns("200 appends announcing 65535 measures, sending 10", [&](int round) {
    std::vector<WireClient> liars;
    const uint32_t after = stored.back().Timestamp;
    for (int i = 0; i < 200; ++i) {
      std::vector<Measure> ten;
      for (uint32_t k = 1; k <= 10; ++k) ten.push_back({after + 1000 * i + k, 1});
      Bytes msg = wire::AppendMeasures(goodID, ten);
      msg[5] = 0xFF;  // the count says 65535
      msg[6] = 0xFF;
      liars.emplace_back(server->Port());
      EXPECT_TRUE(liars.back().Send(msg));
    }
    std::this_thread::sleep_for(300ms);
    const int64_t during = server->RssKiB();
    checkGoodClient();
    for (size_t i = 0; i < liars.size(); ++i) {
      if ((i + round) % 2)
        liars[i].Reset();
      else
        liars[i].Close();
    }
    return during;
  });
  // None of the announced measures was stored.
  checkGoodClient();
}

TEST_F(HostileClient, CurrentValuesOf65535IDsAnswerOnlyTheMetricsThatExist) {
  const uint32_t others[] = {100, 30000, 65535};
  for (uint32_t id : others) {
    ASSERT_EQ(good->Status(wire::AddMetric(id, kCumulative, 0)), 0);
    ASSERT_EQ(good->Append(id, {{id, static_cast<double>(id)}}), (Appended{1, 0}));
  }
  // Every ID from 65535 down to 1: the answer follows the request's order.
  std::vector<uint32_t> ids;
  for (uint32_t id = 65535; id >= 1; --id) ids.push_back(id);
  const std::vector<CurrentValue> want = {{65535, 65535, 65535},
                                          {30000, 30000, 30000},
                                          {100, 100, 100},
                                          {goodID, stored.back().Timestamp, stored.back().Value}};

  expectMemoryReturns("current values of 65535 IDs, 8 clients x 4 and 50 cut", [&](int) {
    std::atomic<int64_t> during{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        WireClient w(server->Port());
        for (int round = 0; round < 4; ++round) {
          auto got = w.ListCurrentValues(ids);
          if (!got || *got != want) ++wrong;
          during = std::max<int64_t>(during, server->RssKiB());
        }
      });
    }
    // And some that announce all 65535 but vanish half-way.
    for (int i = 0; i < 50; ++i) {
      Bytes msg = wire::ListCurrentValues(ids);
      msg.resize(msg.size() / 2);
      WireClient w(server->Port());
      EXPECT_TRUE(w.Send(msg));
      during = std::max<int64_t>(during, server->RssKiB());
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0) << "current-value answers that were wrong or missing";
    return during.load();
  });
  checkGoodClient();
}

TEST_F(HostileClient, FullMetricListsAndStatusRequestsOfClientsThatNeverReadThem) {
  // 4000 metrics, all of them in one answer of the largest limit (76 KB), which stalls in
  // the server while its client reads nothing; the client then goes, by a close or a reset.
  for (uint32_t id = 2; id <= 4000; ++id)
    ASSERT_EQ(good->Status(wire::AddMetric(id, id % 2 ? kInstant : kCumulative, 0)), 0);
  const Bytes full = wire::ListMetrics(0, 0, 0);
  expectMemoryReturns("full metric lists of 40 clients that read nothing", [&](int) {
    int64_t during = 0;
    std::vector<WireClient> stuck;
    for (int i = 0; i < 40; ++i) {
      stuck.emplace_back(server->Port(), 1024);
      EXPECT_TRUE(stuck.back().Send(full));
      // Status requests piled up behind the list, and a list with the limit's bytes cut.
      EXPECT_TRUE(stuck.back().Send(wire::GetStatus()));
      EXPECT_TRUE(stuck.back().Send(std::span(full).first(i % 7 + 1)));
      during = std::max(during, server->RssKiB());
    }
    // The others are served meanwhile, the list whole and in order.
    WireClient reader(server->Port());
    WireClient::Stream s = reader.Call(full, wire::kMetricRecord);
    EXPECT_EQ(s.end, WireClient::End::EndByte);
    EXPECT_EQ(s.records.size(), 4000u);
    for (size_t i = 0; i < s.records.size(); ++i)
      if (wire::MetricInfoOf(s.records[i]).MetricID != i + 1) {
        ADD_FAILURE() << "record " << i << " is metric "
                      << wire::MetricInfoOf(s.records[i]).MetricID;
        break;
      }
    for (size_t i = 0; i < stuck.size(); ++i) {
      if (i % 2)
        stuck[i].Reset();
      else
        stuck[i].Close();
    }
    return during;
  });
  checkGoodClient();
}

TEST_F(HostileClient, AThousandIdleConnectionsDoNotStarveTheOthers) {
  if (openFiles < 1200) GTEST_SKIP() << "only " << openFiles << " open files allowed";
  expectMemoryReturns("1000 idle connections", [&](int round) {
    std::vector<WireClient> idle;
    for (int i = 0; i < 1000; ++i) {
      idle.emplace_back(server->Port());
      EXPECT_TRUE(idle.back().Open()) << "connection " << i << " refused";
      // A third of them stop inside a request.
      if (i % 3 == 0) {
        EXPECT_TRUE(idle.back().Send({wire::kGetMetric, 1}));
      }
    }
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 20; ++i) checkGoodClient();
    {
      // New connections are still served while the thousand wait.
      WireClient fresh(server->Port());
      EXPECT_EQ(fresh.Status(wire::AddMetric(5 + round, kInstant, 0)), 0);
    }
    return server->RssKiB();
  });
  checkGoodClient();
}

TEST_F(HostileClient, ClientsThatVanishWhileTheWorkerHoldsTheirRequest) {
  // Heavy requests: a full 65535-measure append to a metric of its own, a list of a metric
  // with a full head page, current values of 65535 IDs. Each client sends one and is gone
  // before the answer, by a close or a reset, at once or a moment later.
  constexpr int kClients = 12, kRounds = 6;
  for (int i = 0; i < kClients * kRounds; ++i)
    ASSERT_EQ(good->Status(wire::AddMetric(1000 + i, kInstant, 1)), 0);
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 65535; ++id) ids.push_back(id);
  const Bytes current = wire::ListCurrentValues(ids);
  const Bytes list = wire::ListAllInstant(1000);
  auto valueAt = [](uint32_t ts) { return static_cast<double>(ts % 5000) / 10; };

  expectMemoryReturns("72 heavy requests whose clients vanished", [&](int round) {
    std::atomic<int64_t> during{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          const uint32_t id = 1000 + c * kRounds + r;
          Bytes msg;
          switch ((c + r) % 3) {
            case 0: {
              // Later rounds append after what an earlier one may have stored.
              std::vector<Measure> full;
              const uint32_t from = 1'000'000u * static_cast<uint32_t>(round + 1);
              for (uint32_t k = 1; k <= 65535; ++k)
                full.push_back({from + k * 10, valueAt(from + k * 10)});
              msg = wire::AppendMeasures(id, full);
              break;
            }
            case 1:
              msg = list;
              break;
            default:
              msg = current;
          }
          WireClient w(server->Port());
          (void)w.Send(msg);
          if (r % 2) std::this_thread::sleep_for(std::chrono::milliseconds(r));
          if ((c + round) % 2)
            w.Reset();
          else
            w.Close();
          during = std::max<int64_t>(during, server->RssKiB());
        }
      });
    }
    for (int i = 0; i < 5; ++i) checkGoodClient();
    for (auto& t : clients) t.join();
    return std::max<int64_t>(during, server->RssKiB());
  });

  // Whatever of the vanished appends was stored is in order and holds the values sent.
  for (int i = 0; i < kClients * kRounds; ++i) {
    auto got = good->ListAllInstant(1000 + i);
    ASSERT_TRUE(got.has_value()) << "metric " << 1000 + i;
    for (size_t k = 0; k < got->size(); ++k) {
      const Measure& m = (*got)[k];
      ASSERT_EQ(m.Value, valueAt(m.Timestamp)) << "metric " << 1000 + i;
      if (k > 0) {
        ASSERT_LT(m.Timestamp, (*got)[k - 1].Timestamp) << "metric " << 1000 + i;
      }
    }
  }
  checkGoodClient();
}

}  // namespace
}  // namespace zolt::hostile
