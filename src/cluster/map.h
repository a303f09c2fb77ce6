#pragma once
// The cluster map: which shard holds a metric, which address serves each shard, and which
// servers are alive, as kept in etcd under one prefix per cluster. This package holds the
// model, the key layout and the value texts only; reading and watching the store is done by a
// MapSource (an etcd-backed one, or a fixed one for tests and static set-ups).
//
// Key layout under Prefix(cluster) = "marvek/<cluster>/":
//   config                    {"shards": S}                        written once, by init
//   shards/<NNNN>             {"address": "host:port"}             the shard's assignment
//   members/<NNNN>/<address>  {"address", "shard", "state",        a server, under its lease
//                              "version", "since"}
// <NNNN> is the shard number in four decimal digits, so keys sort in shard order.
// Plain functions and values; any task may use them. A MapSource says which tasks call it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"

namespace zolt::cluster {

// The most shards a cluster may have.
inline constexpr int32_t kMaxShards = 4096;

// Returns the shard of metric `id` in a cluster of `shards` shards (1..kMaxShards): Lamping
// and Veach's jump consistent hash of the ID after a 64-bit mix (splitmix64's finaliser), so
// growing S to S' moves only about (S'-S)/S' of the metrics, all of them to the new shards.
// Stable: clients in any language compute the same shard from these two steps.
int32_t ShardOf(uint32_t id, int32_t shards);

// True when name is a cluster name: 1 to 64 of A-Z a-z 0-9 '_' '-' '.'.
bool ValidClusterName(std::string_view name);
// True when address is "host:port" with a non-empty host without '/' and a port 1..65535.
bool ValidAddress(std::string_view address);

// Keys of a cluster. Callers pass a valid cluster name and a shard below kMaxShards.
std::string Prefix(std::string_view cluster);
std::string ConfigKey(std::string_view cluster);
std::string ShardKey(std::string_view cluster, int32_t shard);
// The prefix of every member key of one shard.
std::string MembersPrefix(std::string_view cluster, int32_t shard);
std::string MemberKey(std::string_view cluster, int32_t shard, std::string_view address);

enum class MemberState { Serving, Gone };
// Returns "serving" or "gone".
std::string_view MemberStateText(MemberState s);

// One shard's assignment.
struct ShardEntry {
  std::string Address;  // "" while the shard has no address
  bool operator==(const ShardEntry&) const = default;
};

// One registered server. A serving member's key lives under the server's lease, so it goes
// when the server dies; a server that stops cleanly leaves it as gone.
struct Member {
  int32_t Shard = 0;
  std::string Address;
  MemberState State = MemberState::Serving;
  std::string Version;  // the server's version text
  int64_t Since = 0;    // Unix seconds of its registration
  bool operator==(const Member&) const = default;
};

// How a shard stands in a map.
enum class ShardState {
  Unassigned,  // no address in the map
  Up,          // a serving member at the assigned address
  Down,        // assigned, but no serving member there
};
// Returns "unassigned", "up" or "down".
std::string_view ShardStateText(ShardState s);

// The whole map of a cluster as read at one store revision.
struct ShardMap {
  std::string Cluster;
  int32_t Shards = 0;               // 0: the cluster was not initialised
  std::vector<ShardEntry> Entries;  // Shards entries, by shard number
  std::vector<Member> Members;      // by shard, then address
  int64_t Revision = 0;             // the store's revision the map was read at

  // Returns the assigned address of shard ("" when unassigned or out of range).
  const std::string& AddressOf(int32_t shard) const;
  // Returns the member registered for shard at address, or nullptr.
  const Member* FindMember(int32_t shard, std::string_view address) const;
  ShardState StateOf(int32_t shard) const;
  bool operator==(const ShardMap&) const = default;
};

// A key and its value as read from the store.
struct KeyValue {
  std::string Key;
  std::string Value;
};

// Returns the map of cluster from every key under Prefix(cluster), read at revision. Keys the
// map does not know are ignored (later versions may add some); a malformed value, a shard
// number at or above the configured count, or a member key that does not match its value is
// an error naming the key.
bin::Result<ShardMap> MapFromKeys(std::string_view cluster, std::span<const KeyValue> keys,
                                  int64_t revision);

// Returns the stored texts of each value.
std::string EncodeConfig(int32_t shards);
std::string EncodeShard(const ShardEntry& e);
std::string EncodeMember(const Member& m);

// Where a cluster's map comes from.
class MapSource {
 public:
  virtual ~MapSource() = default;
  // Returns the newest map. Blocks for the store's answer; any task may call it.
  virtual bin::Result<ShardMap> Load() = 0;
  // Calls onChange with every map newer than the last one it was given, until the source is
  // destroyed, from a task of the source's own (a fixed source: from the task that sets the
  // map). onChange must not call back into the source and must return soon.
  virtual void Watch(std::function<void(const ShardMap&)> onChange) = 0;
};

// A map set by its owner: for tests and for clusters given as a list of addresses.
class StaticMapSource : public MapSource {
 public:
  explicit StaticMapSource(ShardMap m) : map_(std::move(m)) {}
  // Returns a map of cluster "static" whose shard i is served at addresses[i], every shard up.
  static ShardMap FromAddresses(std::span<const std::string> addresses);

  bin::Result<ShardMap> Load() override;
  void Watch(std::function<void(const ShardMap&)> onChange) override;
  // Replaces the map and calls every watcher with it on this task.
  void Set(ShardMap m);

 private:
  std::mutex mu_;
  ShardMap map_;
  std::vector<std::function<void(const ShardMap&)>> watchers_;
};

}  // namespace zolt::cluster
