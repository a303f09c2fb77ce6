// Many clients at once against the running server: private and shared metrics, readers
// beside writers, and clients that go away in the middle of their requests.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "server_harness.h"

namespace itest {
namespace {

// The measures a client sends to one of its metrics in one round.
std::vector<Measure> Batch(uint32_t metric, int round, int n) {
  std::vector<Measure> ms;
  for (int i = 0; i < n; ++i) {
    // Numbers the measures across rounds, so each round starts where the one before ended and
    // every timestamp is newer than those already sent. With n = 50, round 2 starts at k = 100,
    // which gives timestamp 7000.
    const int k = round * n + i;
    // Even ids get values that rise and fall between -3 and 3. Odd ids get values that only grow,
    // as a cumulative metric needs. At k = 100 that is -1 for an even id and 150 for an odd one.
    // All are multiples of one half, which a double holds exactly, so the tests can compare with
    // ==.
    const double v = (metric % 2 == 0) ? (k % 7) - 3.0 : 100.0 + 0.5 * k;
    ms.push_back({static_cast<uint32_t>(1000 + 60 * k), v});
  }
  return ms;
}

std::vector<Measure> ReadInstants(const WireClient::Stream& s) {
  return Decode(s.records, InstantOf);
}

TEST(ServerConcurrency, ManyClientsOnManyMetrics) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Err();
  constexpr int kClients = 16;
  constexpr int kMetricsEach = 25;
  constexpr int kRounds = 12;
  constexpr int kBatch = 50;
  std::atomic<bool> writersDone{false};
  // Threads count their failures here and the main thread checks the sum after the joins. A failed
  // ASSERT inside a thread's lambda would only return from that lambda.
  std::atomic<int> failures{0};

  // Gives each client ids of its own as long as kMetricsEach stays at 100 or less: client 3 with j
  // = 4 gets 305, and client 4 starts at 401.
  auto metricOf = [](int client, int j) { return static_cast<uint32_t>(client * 100 + j + 1); };
  // Must split ids by the same parity as Batch, or a cumulative metric would be sent falling
  // values.
  auto typeOf = [](uint32_t id) { return id % 2 == 0 ? kInstant : kCumulative; };

  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // The loop variable c is copied because it changes while the thread runs; the rest is captured
    // by reference and outlives the joins below.
    threads.emplace_back([&, c] {
      WireClient k(server.Port());
      for (int j = 0; j < kMetricsEach; ++j) {
        const uint32_t id = metricOf(c, j);
        if (!k.Send(AddMetric(id, typeOf(id), 1)) || k.ReadStatus() != 0) ++failures;
      }
      for (int r = 0; r < kRounds; ++r) {
        for (int j = 0; j < kMetricsEach; ++j) {
          const uint32_t id = metricOf(c, j);
          auto reply = k.Send(AppendMeasures(id, Batch(id, r, kBatch))) ? k.Read(4) : std::nullopt;
          // The reply is the byte 251, the written count as a 16-bit little-endian number and an
          // error byte. kBatch stands for the low count byte, so it has to stay below 256.
          if (!reply || *reply != Bytes{251, kBatch, 0, 0}) ++failures;
        }
        std::vector<uint32_t> ids;
        for (int j = 0; j < kMetricsEach; ++j) ids.push_back(metricOf(c, j));
        if (!k.Send(ListCurrentValues(ids))) {
          ++failures;
          continue;
        }
        WireClient::Stream s = k.ReadStream(16);
        if (!s.ok() || s.records.size() != ids.size()) {
          ++failures;
          continue;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
          // No other client writes to these metrics, so the current value must be the last measure
          // of the round just acknowledged, and the records must come in the order of the
          // requested ids.
          const Measure last = Batch(ids[i], r, kBatch).back();
          if (U32(s.records[i], 0) != ids[i] || U32(s.records[i], 4) != last.Timestamp ||
              F64(s.records[i], 8) != last.Value)
            ++failures;
        }
      }
    });
  }
  // Readers list metrics while they grow; every answer must be a clean, ordered stream.
  for (int rd = 0; rd < 4; ++rd) {
    threads.emplace_back([&, rd] {
      WireClient k(server.Port());
      std::mt19937 rng(static_cast<unsigned>(rd));
      while (!writersDone.load()) {
        const uint32_t id =
            metricOf(static_cast<int>(rng() % kClients), static_cast<int>(rng() % kMetricsEach));
        const bool instant = typeOf(id) == kInstant;
        WireClient::Stream s = instant ? k.Call(ListAllInstant(id), kInstantRecord)
                                       : k.Call(ListAllCumulative(id), kCumulativeRecord);
        if (!s.ok()) {
          ++failures;
          return;
        }
        // Equal neighbours fail too, so a measure listed twice is caught as well as a wrong order.
        for (size_t i = 1; i < s.records.size(); ++i)
          if (U32(s.records[i - 1], 0) <= U32(s.records[i], 0)) ++failures;
      }
    });
  }
  // The writers fill the first kClients slots of threads. They are joined before the flag is set,
  // because the readers loop until they see it and joining them earlier would never return.
  for (int c = 0; c < kClients; ++c) threads[static_cast<size_t>(c)].join();
  writersDone = true;
  for (size_t t = kClients; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);

  // Every metric holds exactly what its client sent, newest first.
  WireClient k(server.Port());
  for (int c = 0; c < kClients; ++c) {
    for (int j = 0; j < kMetricsEach; ++j) {
      const uint32_t id = metricOf(c, j);
      if (typeOf(id) != kInstant) continue;
      ASSERT_TRUE(k.Send(ListAllInstant(id)));
      std::vector<Measure> got = ReadInstants(k.ReadStream(12));
      // Stops the test on a wrong size, since the loops below index got without a bounds check.
      ASSERT_EQ(got.size(), static_cast<size_t>(kRounds * kBatch)) << id;
      // Rounds run backwards while i runs on across them. got[0] is matched with round 11,
      // position 49, so k = 599 and the timestamp is 36940.
      for (int r = kRounds - 1, i = 0; r >= 0; --r) {
        const auto b = Batch(id, r, kBatch);
        for (auto it = b.rbegin(); it != b.rend(); ++it, ++i) {
          ASSERT_EQ(got[static_cast<size_t>(i)].Timestamp, it->Timestamp);
          ASSERT_EQ(got[static_cast<size_t>(i)].Value, it->Value);
        }
      }
    }
  }
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST(ServerConcurrency, AppendsToOneMetricFromManyClientsAreSerialised) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Err();
  {
    WireClient k(server.Port());
    ASSERT_TRUE(k.Send(AddMetric(1, kInstant, 0)));
    ASSERT_EQ(k.ReadStatus(), 0);
  }
  constexpr int kClients = 8;
  constexpr int kBatches = 40;
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      WireClient k(server.Port());
      for (int b = 0; b < kBatches; ++b) {
        // Everyone offers the same batches; a batch is stored whole by the first to offer
        // it, or not at all once a newer one is in.
        std::vector<Measure> ms;
        // Batches are contiguous and do not overlap: b = 3 covers timestamps 31 to 40.
        for (int i = 1; i <= 10; ++i) ms.push_back({static_cast<uint32_t>(b * 10 + i), 1.0 * i});
        auto r = k.Send(AppendMeasures(1, ms)) ? k.Read(4) : std::nullopt;
        if (!r || (*r)[0] != 251) {
          ++failures;
          continue;
        }
        const int n = U16(*r, 1);
        // A partial count would mean that another client's append got in between the measures of
        // one batch.
        if (n != 0 && n != 10) ++failures;
        // The error byte must be zero exactly when the batch was stored, so a refusal cannot pass
        // silently.
        if ((n == 10) != ((*r)[3] == 0)) ++failures;
        written += n;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  WireClient k(server.Port());
  ASSERT_TRUE(k.Send(ListAllInstant(1)));
  std::vector<Measure> got = ReadInstants(k.ReadStream(12));
  // A batch stored twice, or stored but reported as refused, would make the list and the clients'
  // sum differ.
  EXPECT_EQ(static_cast<int>(got.size()), written.load());
  ASSERT_FALSE(got.empty());
  // Nothing is newer than the last batch, 391 to 400, so whoever offers it first gets it stored
  // and 400 heads the list.
  EXPECT_EQ(got.front().Timestamp, static_cast<uint32_t>(kBatches * 10));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i - 1].Timestamp, got[i].Timestamp);
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST(ServerConcurrency, ClientsThatLeaveMidRequestDisturbNoOne) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Err();
  {
    WireClient k(server.Port());
    // Metric 1 belongs to the steady client, metric 2 is the one the leavers list, and 100 to 107
    // take the large appends, one for each leaver.
    for (uint32_t id : {1u, 2u, 100u, 101u, 102u, 103u, 104u, 105u, 106u, 107u}) {
      ASSERT_TRUE(k.Send(AddMetric(id, kInstant, 0)));
      ASSERT_EQ(k.ReadStatus(), 0);
    }
    std::vector<Measure> ms;
    for (uint32_t i = 1; i <= 600; ++i) ms.push_back({i, 1.0 * i});
    ASSERT_TRUE(k.Send(AppendMeasures(2, ms)));
    ASSERT_TRUE(k.Read(4).has_value());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  // A steady client appends and reads back its metric all along.
  std::thread steady([&] {
    WireClient k(server.Port());
    uint32_t t = 1;
    // Runs at least 20 rounds even when the leavers finish sooner. A failed request returns
    // instead of retrying, so the wait for rounds cannot hang.
    while (!stop.load() || rounds.load() < 20) {
      auto r = k.Send(AppendMeasures(1, {{t, 1.0 * t}})) ? k.Read(4) : std::nullopt;
      if (!r || *r != Bytes{251, 1, 0, 0}) {
        ++failures;
        return;
      }
      if (!k.Send(ListCurrentValues({1}))) {
        ++failures;
        return;
      }
      WireClient::Stream s = k.ReadStream(16);
      if (!s.ok() || s.records.size() != 1 || U32(s.records[0], 4) != t) ++failures;
      ++t;
      ++rounds;
    }
  });

  std::vector<std::thread> leavers;
  for (int c = 0; c < 8; ++c) {
    leavers.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        WireClient k(server.Port());
        // Staggers the four ways of leaving, so that neighbouring clients do different things at
        // the same step. In ten steps each client comes to every case two or three times.
        switch ((c + i) % 4) {
          case 0: {  // a large append, then gone before the reply
            std::vector<Measure> ms;
            // The timestamps depend on c alone, so a client's later large appends repeat its first
            // and must add nothing; the final count of 20000 relies on that.
            for (uint32_t j = 0; j < 20000; ++j)
              ms.push_back({1000000u * static_cast<uint32_t>(c + 1) + j, 1.0});
            k.Send(AppendMeasures(100 + static_cast<uint32_t>(c), ms));
            k.Close();
            break;
          }
          case 1:  // a list, then gone before the stream
            k.Send(ListAllInstant(2));
            k.Close();
            break;
          case 2: {  // half a body, then a reset
            // Aimed at the steady client's metric, where a half-received append must leave no
            // trace.
            Bytes b = AppendMeasures(1, {{1, 1}, {2, 2}});
            b.resize(9);
            k.Send(b);
            k.Reset();
            break;
          }
          default:  // current values, then a reset while they are written
            k.Send(ListCurrentValues({1, 2, 1, 2}));
            k.Reset();
        }
      }
    });
  }
  for (auto& t : leavers) t.join();
  // Set only after the leavers are joined, so the steady client is at work during all their
  // disconnects.
  stop = true;
  steady.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(server.Running());

  WireClient k(server.Port());
  ASSERT_TRUE(k.Send(ListAllInstant(2)));
  EXPECT_EQ(k.ReadStream(12).records.size(), 600u);
  // The large appends were read whole and stored although nobody took the reply. The last
  // of them may still be on its way to the worker.
  for (uint32_t id = 100; id < 108; ++id) {
    size_t n = 0;
    // Polls up to 500 times with 20 ms pauses, about ten seconds for a metric besides the lists
    // themselves, and ends as soon as the count is right.
    for (int attempt = 0; attempt < 500 && n != 20000; ++attempt) {
      ASSERT_TRUE(k.Send(ListAllInstant(id)));
      n = k.ReadStream(12).records.size();
      if (n != 20000) usleep(20000);
    }
    EXPECT_EQ(n, 20000u) << id;
  }
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

}  // namespace
}  // namespace itest
