/*
 * Pins down which shard a metric belongs to, how cluster keys are spelled and how stored key-value
 * pairs become a shard map. ThreeShards() builds its pairs with the key functions and encoders, so
 * MapFromKeys is checked as their reverse, and the damage cases then spoil one pair at a time. A
 * shard's state follows from its assigned address matched against the members.
 */
#include "cluster/map.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolt::cluster {
namespace {

TEST(ShardOf, PlacementIsFixedForever) {
  // Stored data sits where these say: a change of the hash would strand every metric.
  // Pinned values, computed once from the published algorithm.
  EXPECT_EQ(ShardOf(1, 16), 9);
  EXPECT_EQ(ShardOf(2, 16), 13);
  EXPECT_EQ(ShardOf(1000, 64), 51);
  EXPECT_EQ(ShardOf(0xffffffffu, 4096), 3576);
  EXPECT_EQ(ShardOf(0, 1), 0);
}

// 128000 IDs over 64 shards average 2000 each, and every shard must stay within 10% of that, from
// 1801 to 2199.
TEST(ShardOf, SpreadsSequentialIDsEvenly) {
  constexpr int32_t kShards = 64;
  constexpr uint32_t kIDs = 128000;
  std::vector<int> counts(kShards);
  for (uint32_t id = 1; id <= kIDs; ++id) {
    const int32_t s = ShardOf(id, kShards);
    // These stop the test before a bad shard number is used as an index into counts.
    ASSERT_GE(s, 0);
    ASSERT_LT(s, kShards);
    ++counts[static_cast<size_t>(s)];
  }
  for (int c : counts) {
    EXPECT_GT(c, 2000 * 9 / 10);
    EXPECT_LT(c, 2000 * 11 / 10);
  }
}

// Going from 16 to 20 shards, an ID either stays or lands on 16 to 19. A plain remainder would
// fail this: ID 20 would move from shard 4 to shard 0, both old ones.
TEST(ShardOf, GrowingMovesOnlyToTheNewShards) {
  constexpr uint32_t kIDs = 100000;
  int moved = 0;
  for (uint32_t id = 0; id < kIDs; ++id) {
    const int32_t before = ShardOf(id, 16);
    const int32_t after = ShardOf(id, 20);
    if (after != before) {
      ++moved;
      EXPECT_GE(after, 16) << id;
    }
  }
  // About 4/20 of the metrics move.
  EXPECT_GT(moved, kIDs * 18 / 100);
  EXPECT_LT(moved, kIDs * 22 / 100);
}

TEST(Names, ClusterNamesAndAddresses) {
  for (const std::string& name :
       std::vector<std::string>{"a", "prod-eu.1", "A_b", std::string(64, 'x')})
    EXPECT_TRUE(ValidClusterName(name)) << name;
  // 64 characters is the longest name accepted, so 65 is refused.
  for (const std::string& name :
       std::vector<std::string>{"", "a/b", "a b", "../x", "é", std::string(65, 'x')})
    EXPECT_FALSE(ValidClusterName(name)) << name;
  for (auto a : {"h:1", "127.0.0.1:9000", "[::1]:65535", "db-3.example:7000"})
    EXPECT_TRUE(ValidAddress(a)) << a;
  // The ports 0 and 65536 lie just outside the accepted range, whose ends 1 and 65535 appear
  // above.
  for (auto a : {"", "h", ":80", "h:", "h:0", "h:65536", "h:8x", "a/b:80", "h:-1"})
    EXPECT_FALSE(ValidAddress(a)) << a;
}

TEST(Keys, SortInShardOrderUnderTheClusterPrefix) {
  EXPECT_EQ(ConfigKey("c"), "marvek/c/config");
  EXPECT_EQ(ShardKey("c", 7), "marvek/c/shards/0007");
  EXPECT_EQ(MemberKey("c", 12, "h:1"), "marvek/c/members/0012/h:1");
  // The zero padding makes text order match number order: "0009" sorts before "0010", while "9"
  // would sort after "10".
  EXPECT_LT(ShardKey("c", 9), ShardKey("c", 10));
  EXPECT_TRUE(MemberKey("c", 3, "h:1").starts_with(MembersPrefix("c", 3)));
  // One cluster's prefix is not a prefix of another's keys.
  EXPECT_FALSE(ConfigKey("ab").starts_with(Prefix("a")));
}

// Shard 0 has its server serving, shard 1 has its own server gone and a stranger serving, and
// shard 2 has no entry. The last key is of an unknown kind, which the reader must pass over
// without an error.
std::vector<KeyValue> ThreeShards() {
  return {
      {ConfigKey("c"), EncodeConfig(3)},
      {ShardKey("c", 0), EncodeShard({"h:1"})},
      {ShardKey("c", 1), EncodeShard({"h:2"})},
      {MemberKey("c", 0, "h:1"), EncodeMember({0, "h:1", MemberState::Serving, "1.0", 5})},
      {MemberKey("c", 1, "h:2"), EncodeMember({1, "h:2", MemberState::Gone, "1.0", 6})},
      {MemberKey("c", 1, "h:9"), EncodeMember({1, "h:9", MemberState::Serving, "1.0", 7})},
      {Prefix("c") + "later/key", "whatever a later version keeps"},
  };
}

TEST(MapFromKeys, ReadsWhatTheEncodersWrite) {
  auto m = MapFromKeys("c", ThreeShards(), 42);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Shards, 3);
  EXPECT_EQ(m->Revision, 42);
  EXPECT_EQ(m->AddressOf(0), "h:1");
  EXPECT_EQ(m->AddressOf(2), "");
  // Shard 3 is past the count of 3, and it reads as empty just like the unassigned shard 2.
  EXPECT_EQ(m->AddressOf(3), "");
  // The member that is Gone still counts; its state is kept, not filtered out.
  ASSERT_EQ(m->Members.size(), 3u);
  EXPECT_EQ(*m->FindMember(0, "h:1"), (Member{0, "h:1", MemberState::Serving, "1.0", 5}));
  EXPECT_EQ(m->StateOf(0), ShardState::Up);
  // Shard 1's assigned server stopped; a server at another address does not make it up.
  EXPECT_EQ(m->StateOf(1), ShardState::Down);
  EXPECT_EQ(m->StateOf(2), ShardState::Unassigned);
}

TEST(MapFromKeys, AnUninitialisedClusterIsAnEmptyMap) {
  auto m = MapFromKeys("c", {}, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Shards, 0);
  EXPECT_EQ(m->StateOf(0), ShardState::Unassigned);
}

TEST(MapFromKeys, RefusesDamagedValuesNamingTheKey) {
  struct Case {
    const char* what;
    KeyValue kv;
  };
  // Each case is meant to break one rule. "07" has digits but is too short, while "00x1" has the
  // right length but a letter in it.
  const std::vector<Case> cases = {
      {"config not JSON", {ConfigKey("c"), "{"}},
      {"config zero shards", {ConfigKey("c"), R"({"shards":0})"}},
      {"config too many shards", {ConfigKey("c"), R"({"shards":4097})"}},
      {"config shards text", {ConfigKey("c"), R"({"shards":"3"})"}},
      {"shard beyond the count", {ShardKey("c", 3), EncodeShard({"h:1"})}},
      {"shard number short", {Prefix("c") + "shards/07", EncodeShard({"h:1"})}},
      {"shard number not digits", {Prefix("c") + "shards/00x1", EncodeShard({"h:1"})}},
      {"shard value array", {ShardKey("c", 0), "[]"}},
      {"shard address bad", {ShardKey("c", 0), R"({"address":"nohost"})"}},
      {"shard address number", {ShardKey("c", 0), R"({"address":7})"}},
      {"member state unknown", {MemberKey("c", 0, "h:1"), R"({"address":"h:1","state":"asleep"})"}},
      {"member address differs",
       {MemberKey("c", 0, "h:1"), EncodeMember({0, "h:2", MemberState::Serving, "", 0})}},
      {"member key without address", {MembersPrefix("c", 0), EncodeShard({"h:1"})}},
  };
  for (const Case& c : cases) {
    // A good config comes first so that a bad shard or member is refused for its own fault. Config
    // cases drop it, leaving the damaged value as the only config.
    std::vector<KeyValue> keys = {{ConfigKey("c"), EncodeConfig(3)}};
    if (c.kv.Key == ConfigKey("c")) keys.clear();
    keys.push_back(c.kv);
    auto m = MapFromKeys("c", keys, 1);
    // Must be an ASSERT, since the next check reads m.error(), which exists only on failure.
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().Text().find(c.kv.Key), std::string::npos)
        << c.what << ": " << m.error().Text();
  }
}

TEST(StaticMapSource, WatchersSeeEveryNewMap) {
  const std::vector<std::string> addresses = {"h:1", "h:2"};
  StaticMapSource src(StaticMapSource::FromAddresses(addresses));
  auto first = src.Load();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Shards, 2);
  EXPECT_EQ(first->StateOf(1), ShardState::Up);
  std::vector<std::string> seen;
  src.Watch([&](const ShardMap& m) { seen.push_back(m.AddressOf(1)); });
  ShardMap moved = *first;
  moved.Entries[1].Address = "h:3";
  src.Set(moved);
  // Exactly one entry shows that Watch did not replay the map already loaded and that Set called
  // the watcher before returning.
  EXPECT_EQ(seen, std::vector<std::string>{"h:3"});
  EXPECT_EQ(src.Load()->AddressOf(1), "h:3");
  // Only the entry's address was changed, not Members, so no serving member matches h:3.
  EXPECT_EQ(src.Load()->StateOf(1), ShardState::Down);
}

}  // namespace
}  // namespace zolt::cluster
