#pragma once
// The operations that manage a cluster's map in etcd, as the `marvek cluster` commands run
// them: create the cluster with its shard count, assign a shard to an address, and read how
// each shard stands. Plain functions over a client; any task may call them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "cluster/map.h"
#include "etcd/etcd.h"

namespace zolt::membership {

// Creates cluster with `shards` shards (1..kMaxShards) unless it exists: a cluster already
// initialised is an error naming its shard count, whatever count is asked.
bin::Result<void> Init(const etcd::Client& c, std::string_view cluster, int32_t shards);

// Gives shard to address (a "host:port"); the cluster must be initialised and shard below its
// shard count. The count is compared in the same step, so a concurrent re-init cannot slip in.
bin::Result<void> Assign(const etcd::Client& c, std::string_view cluster, int32_t shard,
                         std::string_view address);

// How one shard stands.
struct ShardStatus {
  int32_t Shard = 0;
  std::string Address;  // "" while unassigned
  cluster::ShardState State = cluster::ShardState::Unassigned;
  std::string Version;  // the version text of the member at its address, "" when none
  bool Gone = false;    // down because its member stopped cleanly (not lapsed)
};

// Returns "up", "gone" (down after a clean stop), "down" (its server's lease lapsed, or none
// ever registered) or "unassigned".
std::string_view StateText(const ShardStatus& s);

// Returns every shard of an initialised cluster, in shard order; a cluster not initialised is
// an error saying how to create it.
bin::Result<std::vector<ShardStatus>> Status(const etcd::Client& c, std::string_view cluster);

// Returns the error for a cluster name that is not valid, or nothing.
bin::Result<void> CheckClusterName(std::string_view cluster);
// Returns the error for a shard outside 0..shards-1 of cluster.
bin::Error ShardOutOfRange(std::string_view cluster, int32_t shard, int32_t shards);

}  // namespace zolt::membership
