// Replication between real servers on loopback: the handshake's refusals, followers that catch
// up from nothing, from their old position and from a copy when that position is gone, a
// primary killed under sync appends whose every acknowledged measure is on the follower, and
// a sync primary that refuses changes while its follower is stopped. A follower's directory
// is checked by starting a plain server on a copy of it and reading everything back.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "repl/auth.h"
#include "repl/conn.h"
#include "repl/wire.h"
#include "sealed_fixture.h"
#include "server_harness.h"

namespace itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Database;
using testsupport::DatabaseConfig;

constexpr const char* kCluster = "north";
constexpr int kShard = 3;
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Waits (at most `limit`) until pred holds.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The newest log of a database directory and its size.
std::pair<int64_t, int64_t> NewestLog(const std::string& dir) {
  std::pair<int64_t, int64_t> best{-1, -1};
  for (const std::string& name : ListDir(dir)) {
    static const std::regex re(R"(test\.wal_(\d+))");
    std::smatch m;
    if (!std::regex_match(name, m, re)) continue;
    const int64_t n = std::stoll(m[1]);
    if (n > best.first) best = {n, static_cast<int64_t>(fs::file_size(fs::path(dir) / name))};
  }
  return best;
}

// A primary and followers of one shard, each in its own directory under one temporary one.
class Shard {
 public:
  Shard() { EXPECT_TRUE(WriteFile(KeyFile(), kKey + "\n")); }

  std::string KeyFile() const { return tmp.File("key"); }
  std::string Identity(const std::string& keyFile) const {
    return fmt::format("cluster = {}\nshard = {}\nreplicationKeyFile = {}\n", kCluster, kShard,
                       keyFile);
  }

  Database& StartPrimary(const std::string& extra = "") {
    replPort = FreePort();
    primary = Make("primary",
                   fmt::format("replicationPort = {}\n", replPort) + Identity(KeyFile()) + extra);
    EXPECT_TRUE(primary->Start()) << primary->Output();
    return *primary;
  }
  std::unique_ptr<Database> Follower(const std::string& name, const std::string& extra = "") {
    return Make(name,
                fmt::format("follow = 127.0.0.1:{}\n", replPort) + Identity(KeyFile()) + extra);
  }
  std::unique_ptr<Database> Make(const std::string& name, const std::string& extra) {
    fs::create_directories(tmp.File(name) + "/data");
    return std::make_unique<Database>(DatabaseConfig{
        .dir = tmp.File(name), .dataDir = tmp.File(name) + "/data", .extraIni = extra});
  }
  // Starts a plain server on a copy of a stopped follower's data directory.
  std::unique_ptr<Database> Promoted(Database& follower, const std::string& name) {
    const std::string to = tmp.File(name) + "/data";
    fs::create_directories(tmp.File(name));
    fs::copy(follower.Config().dataDir, to, fs::copy_options::recursive);
    fs::remove(to + "/test.lock");
    auto db = std::make_unique<Database>(DatabaseConfig{.dir = tmp.File(name), .dataDir = to});
    EXPECT_TRUE(db->Start()) << db->Output();
    return db;
  }
  // Waits until the follower's newest log is the primary's, byte for byte as long, and no
  // copy is under way.
  bool CaughtUp(Database& follower) {
    return WaitFor([&] {
      return NewestLog(follower.Config().dataDir) == NewestLog(primary->Config().dataDir) &&
             !fs::exists(follower.Config().dataDir + "/test.catchup");
    });
  }

  int replPort = 0;
  std::unique_ptr<Database> primary;

 private:
  TempDir tmp{"marvek-repl"};
};

// Every metric's measures as a server lists them.
std::map<uint32_t, std::vector<zolt::client::InstantMeasure>> ReadAll(
    int port, const std::vector<uint32_t>& ids) {
  std::map<uint32_t, std::vector<zolt::client::InstantMeasure>> out;
  auto c = Connect(port);
  EXPECT_TRUE(c);
  if (!c) return out;
  for (uint32_t id : ids) {
    auto l = c->ListAllInstantMeasures(id);
    EXPECT_TRUE(l) << "metric " << id;
    if (l) out[id] = *l;
  }
  return out;
}

// Writes `rounds` appends of 400 measures to each metric (adding them first when asked).
void Write(int port, const std::vector<uint32_t>& ids, int rounds, uint32_t seed, bool add) {
  auto c = Connect(port);
  ASSERT_TRUE(c);
  for (uint32_t id : ids) {
    if (add) {
      ASSERT_TRUE(c->AddMetric({id, zolt::Instant, 2}));
    }
  }
  static std::map<uint32_t, uint32_t> last;
  for (int r = 0; r < rounds; ++r)
    for (uint32_t id : ids) {
      uint32_t& start = last[id];
      if (start == 0) start = 1000000;
      auto ms = Irregular(400, seed + id * 131 + r, false, 2, start);
      start = ms.back().Timestamp;
      ASSERT_TRUE(AppendAll(*c, id, ms));
    }
}

TEST(ReplicationHandshake, StrangersGetOneRefusalAndNothingElse) {
  Shard shard;
  Database& primary = shard.StartPrimary();
  const std::vector<uint8_t> key(kKey.begin(), kKey.end());
  const std::vector<uint8_t> wrongKey(32, 'x');
  struct Case {
    const char* name;
    std::string cluster;
    uint32_t shard;
    std::optional<std::vector<uint8_t>> key;  // nullopt: an empty proof
    bool garbage;
    const char* refusal;
  };
  const Case cases[] = {
      {"wrong cluster", "south", kShard, key, false, "is not this shard's cluster"},
      {"wrong shard", kCluster, kShard + 1, key, false, "is not shard 3"},
      {"wrong key", kCluster, kShard, wrongKey, false, "proof of the replication key"},
      {"no key", kCluster, kShard, std::nullopt, false, "proof of the replication key"},
      {"garbage", kCluster, kShard, key, true, "unknown replication message type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = zolt::repl::Dial(fmt::format("127.0.0.1:{}", shard.replPort), 5s, {});
    ASSERT_TRUE(conn) << conn.error().Text();
    zolt::repl::Frame f;
    if (c.garbage) {
      const std::vector<uint8_t> junk = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7};
      ASSERT_TRUE((*conn)->SendRaw(junk));
    } else {
      ASSERT_TRUE((*conn)->Send(zolt::repl::MsgHello,
                                zolt::repl::EncodeHello({c.cluster, c.shard, false, {}})));
      ASSERT_TRUE((*conn)->Read(f, 10s));
      ASSERT_EQ(f.Type, zolt::repl::MsgChallenge);
      zolt::repl::Nonce nonce;
      std::copy(f.Payload.begin(), f.Payload.end(), nonce.begin());
      std::vector<uint8_t> proof;
      if (c.key) {
        const auto p = zolt::repl::MakeProof(*c.key, nonce, c.cluster, c.shard);
        proof.assign(p.begin(), p.end());
      }
      ASSERT_TRUE((*conn)->Send(zolt::repl::MsgProof, proof));
    }
    ASSERT_TRUE((*conn)->Read(f, 10s));
    ASSERT_EQ(f.Type, zolt::repl::MsgRefused);
    const std::string text(f.Payload.begin(), f.Payload.end());
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    auto after = (*conn)->Read(f, 10s);
    EXPECT_FALSE(after) << "a frame of type " << int(f.Type) << " after the refusal";
  }
  EXPECT_TRUE(WaitFor([&] {
    return Count(primary.Output(), "WARN replication: a peer was refused") == std::size(cases);
  })) << primary.Output();
  EXPECT_EQ(Count(primary.Output(), "follower connected"), 0u);
}

TEST(ReplicationCatchUp, FromNothingFromItsPositionAndFromACopyWhenThePositionIsGone) {
  Shard shard;
  // Small logs, so that the primary rotates every few appends.
  Database& primary = shard.StartPrimary("rotateAfterBytes = 20000\n");
  const std::vector<uint32_t> ids = {1, 2, 3, 4, 5};
  Write(primary.Port(), ids, 6, 1, true);
  ASSERT_GE(NewestLog(primary.Config().dataDir).first, 2) << "no rotation";

  auto follower = shard.Follower("f1");
  ASSERT_TRUE(follower->Start()) << follower->Output();
  ASSERT_TRUE(shard.CaughtUp(*follower)) << follower->Output();
  EXPECT_EQ(Count(primary.Output(), "sent a copy"), 1u);
  // Writes while it follows, across rotations.
  Write(primary.Port(), ids, 6, 2, false);
  ASSERT_TRUE(shard.CaughtUp(*follower)) << follower->Output();

  // A follower refuses changes and reads alike (its worker holds what it started with) and
  // stays in step on the connection; its status answers.
  {
    auto c = Connect(follower->Port());
    ASSERT_TRUE(c);
    auto r = c->AppendMeasures({1, {{4000000000u, 1}}});
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().ServerError(), nullptr);
    EXPECT_EQ(r.error().ServerError()->Code, zolt::proto::ErrNotPrimary);
    auto a = c->AddMetric({99, zolt::Instant, 0});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().ServerError()->Code, zolt::proto::ErrNotPrimary);
    auto g = c->GetMetric(ids[0]);
    ASSERT_FALSE(g);
    ASSERT_NE(g.error().ServerError(), nullptr);
    EXPECT_EQ(g.error().ServerError()->Code, zolt::proto::ErrNotPrimary);
    auto s = c->GetStatus();
    EXPECT_TRUE(s) << s.error().Text();
  }

  // Stopped and restarted within the kept logs: it goes on from where it was.
  ASSERT_EQ(follower->Stop(), 0) << follower->Output();
  Write(primary.Port(), ids, 1, 3, false);
  ASSERT_TRUE(follower->Start()) << follower->Output();
  ASSERT_TRUE(shard.CaughtUp(*follower)) << follower->Output();
  EXPECT_EQ(Count(primary.Output(), "sent a copy"), 1u) << "a copy where the log was kept";

  // Stopped while the primary rotated past every log it held: a copy again.
  ASSERT_EQ(follower->Stop(), 0);
  const int64_t was = NewestLog(follower->Config().dataDir).first;
  Write(primary.Port(), ids, 12, 4, false);
  ASSERT_GE(NewestLog(primary.Config().dataDir).first, was + 3);
  ASSERT_TRUE(follower->Start()) << follower->Output();
  ASSERT_TRUE(shard.CaughtUp(*follower)) << follower->Output();
  EXPECT_EQ(Count(primary.Output(), "sent a copy"), 2u);

  const auto want = ReadAll(primary.Port(), ids);
  ASSERT_EQ(follower->Stop(), 0);
  auto promoted = shard.Promoted(*follower, "p1");
  EXPECT_EQ(ReadAll(promoted->Port(), ids), want);
}

TEST(ReplicationSync, EveryAcknowledgedMeasureSurvivesThePrimaryKilled) {
  Shard shard;
  Database& primary = shard.StartPrimary(
      "ackMode = sync\nsyncTimeout = 20000\n"
      "rotateAfterBytes = 200000\n");
  auto follower = shard.Follower("f1");
  ASSERT_TRUE(follower->Start()) << follower->Output();
  ASSERT_TRUE(WaitFor([&] { return Count(primary.Output(), "follower connected") > 0; }));

  constexpr int kWriters = 4;
  std::vector<uint32_t> ids;
  {
    auto c = Connect(primary.Port());
    ASSERT_TRUE(c);
    for (uint32_t id = 1; id <= kWriters; ++id) {
      ASSERT_TRUE(c->AddMetric({id, zolt::Instant, 2}));
      ids.push_back(id);
    }
  }
  std::mutex mu;
  std::map<uint32_t, std::vector<zolt::proto::Measure>> acked;
  std::atomic<int> batches = 0;
  std::vector<std::thread> writers;
  for (uint32_t id : ids)
    writers.emplace_back([&, id] {
      auto c = Connect(primary.Port());
      if (!c) return;
      uint32_t start = 1000000;
      for (int r = 0;; ++r) {
        auto ms = Irregular(50, id * 7 + r, false, 2, start);
        start = ms.back().Timestamp;
        auto res = c->AppendMeasures({id, ms});
        if (!res || res->ErrorCode != 0) return;
        std::lock_guard<std::mutex> lock(mu);
        auto& a = acked[id];
        a.insert(a.end(), ms.begin(), ms.end());
        ++batches;
      }
    });
  ASSERT_TRUE(WaitFor([&] { return batches.load() >= 300; }));
  primary.Kill();
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(follower->Stop(), 0) << follower->Output();

  auto promoted = shard.Promoted(*follower, "p1");
  const auto got = ReadAll(promoted->Port(), ids);
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    const auto& want = acked[id];
    const auto it = got.find(id);
    ASSERT_NE(it, got.end());
    // Newest first; the follower may hold more than was acknowledged, never less.
    std::vector<zolt::client::InstantMeasure> have(it->second.rbegin(), it->second.rend());
    ASSERT_GE(have.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(have[i].Timestamp, want[i].Timestamp) << "measure " << i;
      ASSERT_EQ(have[i].Value, want[i].Value) << "measure " << i;
    }
  }
}

TEST(ReplicationSync, AStoppedFollowerStopsChangesAfterTheBoundAndItsReturnResumesThem) {
  Shard shard;
  Database& primary = shard.StartPrimary("ackMode = sync\nsyncTimeout = 500\n");
  auto follower = shard.Follower("f1");
  ASSERT_TRUE(follower->Start()) << follower->Output();
  auto c = Connect(primary.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->AddMetric({1, zolt::Instant, 0}));
  ASSERT_TRUE(shard.CaughtUp(*follower));

  ASSERT_EQ(::kill(follower->Pid(), SIGSTOP), 0);
  // This append waits for a follower that cannot answer.
  std::atomic<int> waiting = -1;
  std::thread blocked([&] {
    auto b = Connect(primary.Port());
    if (!b) return;
    auto r = b->AppendMeasures({1, {{1000, 1}}});
    waiting = r && r->ErrorCode == 0 ? 1 : 0;
  });
  ASSERT_TRUE(WaitFor([&] { return Count(primary.Output(), "changes are refused") == 1; }))
      << primary.Output();
  auto refused = c->AppendMeasures({1, {{2000, 2}}});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().ServerError(), nullptr);
  EXPECT_EQ(refused.error().ServerError()->Code, zolt::proto::ErrNotReplicated);
  EXPECT_EQ(waiting.load(), -1) << "answered without a follower";

  ASSERT_EQ(::kill(follower->Pid(), SIGCONT), 0);
  blocked.join();
  EXPECT_EQ(waiting.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return Count(primary.Output(), "changes are accepted again") == 1; }));
  auto again = c->AppendMeasures({1, {{3000, 3}}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ErrorCode, 0);
}

}  // namespace
}  // namespace itest
