/*
 * Tests an etcd client on two levels: parsing and encoding helpers fed with literal text, and
 * Client and Watcher run against a local etcd. The fixture starts one server for the whole suite,
 * and the client's results come back directly to the test thread. A Watcher instead reports
 * through callbacks that fill a Seen, on which the test waits. A Seen is declared before its
 * Watcher, so that it outlives the watcher whose callbacks write to it.
 */
#include "etcd/etcd.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "etcd/reply.h"
#include "support/etcd.h"

namespace zolt::etcd {
namespace {

using namespace std::chrono_literals;

// Keys written by one test may still be there for the next, so a test that writes to the shared
// server has to stay under its own Fresh() prefix.
class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new testsupport::LocalEtcd();
    startError = server->Start();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startError, "") << "the local etcd did not start"; }

  static Options Opts() {
    Options o;
    o.Endpoints = {server->Endpoint()};
    return o;
  }
  // A key prefix no other test uses.
  static std::string Fresh() {
    // The trailing slash closes the name, so a test whose name begins with another's still has a
    // separate prefix.
    return std::string("t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "/";
  }

  static inline testsupport::LocalEtcd* server = nullptr;
  static inline std::string startError;
};

// Collects what a watcher sees, for a test thread to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<int64_t> revisions;
  std::optional<bin::Error> error;

  Watcher::EventsFn OnEvents() {
    return [this](std::span<const Event> ev, int64_t rev) {
      std::lock_guard lk(mu);
      // The events are copied, since the span only views memory owned elsewhere. One call may
      // bring several events but adds one revision, so the two vectors can differ in length.
      events.insert(events.end(), ev.begin(), ev.end());
      revisions.push_back(rev);
      cv.notify_all();
    };
  }
  Watcher::ErrorFn OnError() {
    return [this](const bin::Error& e) {
      std::lock_guard lk(mu);
      error = e;
      cv.notify_all();
    };
  }
  bool WaitEvents(size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so events that came before this call count too. It
    // asks for at least n because one batch may jump past n; false means the limit ran out first.
    return cv.wait_for(lk, limit, [&] { return events.size() >= n; });
  }
};

TEST(EtcdEndpoints, ParsesListsAndRejectsBadEntries) {
  auto ok = ParseEndpoints("127.0.0.1:2379, etcd-2:2380,[::1]:1");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (std::vector<std::string>{"127.0.0.1:2379", "etcd-2:2380", "[::1]:1"}));
  // Host and port are both required, the port lies in 1 to 65535 (0 and 65536 are just outside),
  // and neither the whole text nor an entry between commas may be empty.
  for (const char* bad : {"", "host", "host:", ":2379", "host:0", "host:65536", "a:1,,b:2"}) {
    auto r = ParseEndpoints(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(EtcdPrefix, EndIsTheFirstKeyAfterThePrefix) {
  // The last byte goes up by one: '/' is 0x2F, so the end is '0', 0x30.
  EXPECT_EQ(PrefixEnd("a/"), "a0");
  // 0xFF cannot go up, so it is dropped and the byte before it is raised instead: 'a' becomes 'b'.
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  // With no byte to raise, the end is a single zero byte, which etcd takes as a range without an
  // upper bound.
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

// Replies no gateway sends are errors saying what is wrong, whichever parser reads them.
TEST(EtcdReply, MalformedRepliesAreErrors) {
  struct Case {
    const char* name;
    bin::Result<void> got;
    const char* want;  // in the error's text
  };
  // The parsers return different value types, so each result is reduced to its error or nothing to
  // fit one table.
  auto drop = [](auto r) -> bin::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  Case cases[] = {
      {"not JSON", drop(reply::Range("{\"kvs\":")), "not a JSON object"},
      {"an array", drop(reply::Range("[]")), "not a JSON object"},
      {"key not base64", drop(reply::Range(R"({"kvs":[{"key":"!!"}]})")), "key: bad base64"},
      {"revision not a number", drop(reply::Revision(R"({"header":{"revision":"4x"}})")),
       "revision: not a number"},
      {"revision of the wrong type", drop(reply::Revision(R"({"header":{"revision":[1]}})")),
       "revision: not a number"},
      {"succeeded not a bool", drop(reply::Txn(R"({"succeeded":"yes"})")), "malformed reply"},
      {"grant without a lease", drop(reply::Grant(R"({"header":{}})")), "no lease"},
      {"watch compacted", drop(reply::Watch(R"({"result":{"compact_revision":"9"}})")),
       "revision 9 was compacted"},
      {"watch cancelled", drop(reply::Watch(R"({"result":{"canceled":true,"cancel_reason":"x"}})")),
       "watch cancelled: x"},
      {"watch error", drop(reply::Watch(R"({"error":{"message":"no leader"}})")), "no leader"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_NE(c.got.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << c.got.error().Text();
  }
  // A renewal without a TTL is a lapsed lease, which callers tell from a lost etcd.
  auto lapsed = reply::KeepAlive(R"({"result":{"header":{},"ID":"7"}})", 7);
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(lapsed.error().Is(ErrLeaseLapsed));
  // A streamed reply holds one JSON object per line. The TTL comes from the first, 5 here, and the
  // second line does not disturb it.
  EXPECT_EQ(*reply::KeepAlive("{\"result\":{\"TTL\":\"5\"}}\n{\"more\":1}", 7), 5);
}

TEST(EtcdReply, Base64GivesBackEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n = 0; n <= 7; ++n) {
    // Takes the n bytes just below 250, so n = 3 encodes 247, 248 and 249. Lengths 0 to 7 meet
    // each remainder of division by three, and so no padding, one '=' and two.
    auto back = reply::Unbase64(reply::Base64(all.substr(250 - n, n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, all.substr(250 - n, n));
  }
  EXPECT_EQ(reply::Base64("foo"), "Zm9v");
  EXPECT_EQ(reply::Base64("fo"), "Zm8=");
  for (const char* bad : {"Zm9v!", "Z=m9", "Zm==="}) EXPECT_FALSE(reply::Unbase64(bad)) << bad;
}

TEST_F(EtcdTest, KeysRoundTripWithRevisions) {
  Client c(Opts());
  std::string p = Fresh();
  // Bytes base64 must carry whole: a NUL, high bytes and every padding length.
  std::string odd("v\0\xff\x80z", 5);
  auto r1 = c.Put(p + "a", odd);
  ASSERT_TRUE(r1) << r1.error().Text();
  auto r2 = c.Put(p + "b", "22");
  ASSERT_TRUE(r2) << r2.error().Text();
  ASSERT_TRUE(c.Put(p + "bc", "333"));
  ASSERT_TRUE(c.Put(p.substr(0, p.size() - 1) + "0", "outside"));  // the key after the prefix
  EXPECT_GT(*r2, *r1);

  auto one = c.Get(p + "a");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->Kvs.size(), 1u);
  EXPECT_EQ(one->Kvs[0].Value, odd);
  // ModRevision belongs to the key's own last write, while Revision is the store's at the time of
  // the read and so already covers the later put of b.
  EXPECT_EQ(one->Kvs[0].ModRevision, *r1);
  EXPECT_GE(one->Revision, *r2);

  auto all = c.GetPrefix(p);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> keys, values;
  for (auto& kv : all->Kvs) {
    keys.push_back(kv.Key);
    values.push_back(kv.Value);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{p + "a", p + "b", p + "bc"}));
  EXPECT_EQ(values, (std::vector<std::string>{odd, "22", "333"}));

  auto del = c.Delete(p + "b");
  ASSERT_TRUE(del) << del.error().Text();
  // The count is 1 although "bc" also starts with this key: Delete takes the exact key, not a
  // prefix. Deleting it again is no error and counts 0.
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(*c.Delete(p + "b"), 0);
  EXPECT_TRUE(c.Get(p + "b")->Kvs.empty());
}

// Eight threads share one client and send the same kind of transaction: put my value if the key is
// absent, else read it. etcd runs each transaction as one step, so the first creates the key and
// the other seven find it.
TEST_F(EtcdTest, CreateIfAbsentHasExactlyOneWinner) {
  Client c(Opts());
  std::string key = Fresh() + "claim";
  constexpr int kRacers = 8;
  // Each slot starts as a failure, so a thread that stored no result shows up below. The vector
  // has its full size before the threads start and each writes only its own slot, so no lock is
  // needed.
  std::vector<bin::Result<TxnResult>> results(kRacers, bin::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i)
    threads.emplace_back([&, i] {
      auto absent = Compare::Absent(key);
      auto put = Op::Put(key, "racer" + std::to_string(i));
      auto get = Op::Get(key);
      results[i] = c.Txn({&absent, 1}, {&put, 1}, {&get, 1});
    });
  for (auto& t : threads) t.join();
  int winners = 0;
  std::string winner;
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    if (results[i]->Succeeded) {
      ++winners;
      winner = "racer" + std::to_string(i);
    }
  }
  ASSERT_EQ(winners, 1);
  // Every loser read the winner's value in the same step.
  for (auto& r : results)
    if (!r->Succeeded) {
      ASSERT_EQ(r->Gets.size(), 1u);
      ASSERT_EQ(r->Gets[0].size(), 1u);
      EXPECT_EQ(r->Gets[0][0].Value, winner);
    }
}

TEST_F(EtcdTest, CompareValueAndModRevision) {
  Client c(Opts());
  std::string key = Fresh() + "k";
  auto rev = c.Put(key, "one");
  ASSERT_TRUE(rev);
  struct Case {
    const char* name;
    Compare cond;
    bool succeeds;
  };
  Case cases[] = {
      // The revision cases come first: a swap that succeeds moves the key's revision.
      {"revision stale", Compare::ModRevisionIs(key, *rev - 1), false},
      {"revision matches", Compare::ModRevisionIs(key, *rev), true},
      {"value differs", Compare::ValueIs(key, "two"), false},
      {"value matches", Compare::ValueIs(key, "one"), true},
      {"absent while present", Compare::Absent(key), false},
  };
  // A comparison that does not hold is still a successful call: r has a value, and Succeeded tells
  // which branch ran. The second case's put moves the key past *rev, which the cases after it do
  // not look at.
  for (const Case& tc : cases) {
    auto put = Op::Put(key, "one");  // keeps the value, moves the revision
    auto r = c.Txn({&tc.cond, 1}, {&put, 1}, {});
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(r->Succeeded, tc.succeeds) << tc.name;
  }
  // A swap of several keys is all or nothing.
  auto stale = Compare::ModRevisionIs(key, *rev - 1);
  Op ops[] = {Op::Put(key + "2", "x"), Op::Delete(key)};
  ASSERT_FALSE(c.Txn({&stale, 1}, ops, {})->Succeeded);
  EXPECT_TRUE(c.Get(key + "2")->Kvs.empty());
  EXPECT_EQ(c.Get(key)->Kvs.size(), 1u);
}

TEST_F(EtcdTest, LeasedKeyGoesWhenTheLeaseLapses) {
  Client c(Opts());
  std::string key = Fresh() + "member";
  auto lease = c.Grant(2);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_GE(lease->TTL, 2);
  ASSERT_TRUE(c.Put(key, "alive", lease->ID));
  EXPECT_EQ(c.Get(key)->Kvs.at(0).Lease, lease->ID);
  auto ttl = c.KeepAlive(lease->ID);
  ASSERT_TRUE(ttl) << ttl.error().Text();
  EXPECT_GE(*ttl, 2);

  Seen seen;
  // Starting one past the revision of this read skips the put of "alive", so the first event is
  // the delete. A lapse between this read and the start of the watch is not lost, as its revision
  // is not below from.
  auto from = c.Get(key)->Revision + 1;
  Watcher w(Opts(), key, from, seen.OnEvents(), seen.OnError());
  ASSERT_TRUE(seen.WaitEvents(1)) << "the key did not go with its lease";
  EXPECT_EQ(seen.events[0].What, Event::Kind::Delete);
  EXPECT_EQ(seen.events[0].Kv.Key, key);
  auto late = c.KeepAlive(lease->ID);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("lapsed"), std::string::npos) << late.error().Text();
  EXPECT_TRUE(c.Revoke(lease->ID)) << "revoking a lapsed lease is not an error";
}

TEST_F(EtcdTest, RevokeDeletesTheLeasedKeysAtOnce) {
  Client c(Opts());
  std::string key = Fresh() + "k";
  auto lease = c.Grant(60);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(c.Put(key, "v", lease->ID));
  ASSERT_TRUE(c.Revoke(lease->ID));
  EXPECT_TRUE(c.Get(key)->Kvs.empty());
  // A put under the revoked lease fails with etcd's own message and the endpoint.
  auto r = c.Put(key, "v", lease->ID);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("lease not found"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find(server->Endpoint()), std::string::npos) << r.error().Text();
}

TEST_F(EtcdTest, WatchSeesChangesInOrderFromARevision) {
  Client c(Opts());
  std::string p = Fresh();
  auto first = c.Put(p + "a", "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(c.Put(p + "b", "2"));
  ASSERT_TRUE(c.Put(p.substr(0, p.size() - 1) + "0", "not under the prefix"));
  // Started at the first revision, it replays the history before going live.
  Seen seen;
  Watcher w(Opts(), p, *first, seen.OnEvents(), seen.OnError());
  ASSERT_TRUE(w.WaitCreated(30s));
  ASSERT_TRUE(c.Delete(p + "a"));
  ASSERT_TRUE(c.Put(p + "b", "3"));
  ASSERT_TRUE(seen.WaitEvents(4));
  // The callback may still run, so the vector is read under the lock. The key outside the prefix
  // was written before the last two changes; had it been delivered, it would have taken a place
  // among these four.
  std::lock_guard lk(seen.mu);
  ASSERT_EQ(seen.events.size(), 4u);
  struct Want {
    Event::Kind what;
    std::string key, value;
  };
  Want want[] = {{Event::Kind::Put, p + "a", "1"},
                 {Event::Kind::Put, p + "b", "2"},
                 {Event::Kind::Delete, p + "a", ""},
                 {Event::Kind::Put, p + "b", "3"}};
  int64_t last = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen.events[i].What, want[i].what) << i;
    EXPECT_EQ(seen.events[i].Kv.Key, want[i].key) << i;
    EXPECT_EQ(seen.events[i].Kv.Value, want[i].value) << i;
    EXPECT_GT(seen.events[i].Kv.ModRevision, last) << i;
    last = seen.events[i].Kv.ModRevision;
  }
  EXPECT_FALSE(seen.error);
}

TEST_F(EtcdTest, DeadFirstEndpointFailsOver) {
  Options o = Opts();
  o.Endpoints.insert(o.Endpoints.begin(), "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  Client c(o);
  std::string key = Fresh() + "k";
  auto r = c.Put(key, "v");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(c.Get(key)->Kvs.at(0).Value, "v");
  Seen seen;
  Watcher w(o, key, 0, seen.OnEvents(), seen.OnError());
  ASSERT_TRUE(w.WaitCreated(30s)) << (seen.error ? seen.error->Text() : "");
  // The put waits until the watch is created: revision 0 names no point in the history to replay
  // from, so an earlier put could go unseen.
  ASSERT_TRUE(c.Put(key, "w"));
  ASSERT_TRUE(seen.WaitEvents(1));
}

TEST_F(EtcdTest, NoEndpointAnsweringIsAnErrorNamingThem) {
  Options o;
  o.Endpoints = {"127.0.0.1:" + std::to_string(testsupport::FreePort()),
                 "127.0.0.1:" + std::to_string(testsupport::FreePort())};
  Client c(o);
  auto r = c.Get("k");
  ASSERT_FALSE(r);
  for (auto& e : o.Endpoints) EXPECT_NE(r.error().Text().find(e), std::string::npos);
  Seen seen;
  Watcher w(o, "k", 0, seen.OnEvents(), seen.OnError());
  // WaitCreated has to return false, and the error is read straight after it with no further wait,
  // so OnError must have run by then.
  EXPECT_FALSE(w.WaitCreated(30s));
  std::lock_guard lk(seen.mu);
  EXPECT_TRUE(seen.error);
}

TEST_F(EtcdTest, ReplyOverTheLimitIsAnError) {
  Client c(Opts());
  std::string p = Fresh();
  // This client has the default limit; only the second one below is held to 1024 bytes, which the
  // 4096-byte value alone exceeds.
  ASSERT_TRUE(c.Put(p + "big", std::string(4096, 'x')));
  Options small = Opts();
  small.MaxReply = 1024;
  auto r = Client(small).GetPrefix(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("larger than 1024"), std::string::npos) << r.error().Text();
}

TEST_F(EtcdTest, WatchEndsWhenEtcdGoesAndAWatcherIdleIsCancelled) {
  // A second etcd of its own, so that stopping it leaves the suite's one serving.
  testsupport::LocalEtcd own;
  ASSERT_EQ(own.Start(), "");
  Options o;
  o.Endpoints = {own.Endpoint()};
  {
    // The inner block ends the idle watcher while its etcd is still up, so the destructor has to
    // break off a stream that would otherwise just wait.
    Seen idle;
    Watcher w(o, "quiet/", 0, idle.OnEvents(), idle.OnError());
    ASSERT_TRUE(w.WaitCreated(30s));
  }  // destroyed while its stream waits: returns, and never reports an error
  Seen seen;
  Watcher w(o, "k/", 0, seen.OnEvents(), seen.OnError());
  ASSERT_TRUE(w.WaitCreated(30s));
  own.Stop();
  std::unique_lock lk(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lk, 30s, [&] { return seen.error.has_value(); }));
}

}  // namespace
}  // namespace zolt::etcd
