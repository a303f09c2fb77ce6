/*
 * Creates a cluster's configuration, assigns shards to addresses and reports the status of each
 * shard, with etcd holding all the state. Each of the three operations checks the cluster name
 * before it builds a key or sends a request. Init and Assign write through a transaction that
 * compares the configuration key first, so a put happens only while that key is absent or
 * unchanged respectively. Status only reads, combining the cluster map with the member found for
 * each shard.
 */
#include "membership/admin.h"

#include "fmt/format.h"
#include "membership/source.h"

namespace zolt::membership {

bin::Result<void> CheckClusterName(std::string_view cluster) {
  if (!cluster::ValidClusterName(cluster))
    return bin::Fail(fmt::format("cluster name {:?}: want 1 to 64 of A-Z a-z 0-9 _ - .", cluster));
  return {};
}

// Shards count from 0, so with 8 shards the message names 0 to 7.
bin::Error ShardOutOfRange(std::string_view cluster, int32_t shard, int32_t shards) {
  return bin::Error(fmt::format("shard {} is out of range: cluster {} has shards 0 to {}", shard,
                                cluster, shards - 1));
}

namespace {

bin::Error NotInitialised(std::string_view cluster) {
  return bin::Error(fmt::format(
      "cluster {} is not initialised (marvek cluster init --shards S creates it)", cluster));
}

}  // namespace

bin::Result<void> Init(const etcd::Client& c, std::string_view cluster, int32_t shards) {
  if (auto ok = CheckClusterName(cluster); !ok) return ok;
  if (shards < 1 || shards > cluster::kMaxShards)
    return bin::Fail(fmt::format("shards {}: want 1 to {}", shards, cluster::kMaxShards));
  std::string key = cluster::ConfigKey(cluster);
  auto absent = etcd::Compare::Absent(key);
  auto put = etcd::Op::Put(key, cluster::EncodeConfig(shards));
  auto get = etcd::Op::Get(key);
  // The absence test and the put are one atomic step, so of two concurrent Init calls only one can
  // create the key. The loser's get runs in the same transaction and returns the configuration
  // that beat it.
  auto r = c.Txn({&absent, 1}, {&put, 1}, {&get, 1});
  if (!r) return std::unexpected(r.error());
  if (r->Succeeded) return {};
  // Someone initialised it first: say with how many shards.
  std::vector<cluster::KeyValue> keys;
  if (!r->Gets.empty())
    for (auto& kv : r->Gets[0]) keys.push_back({kv.Key, kv.Value});
  auto m = cluster::MapFromKeys(cluster, keys, r->Revision);
  if (!m) return std::unexpected(m.error());
  return bin::Fail(
      fmt::format("cluster {} is already initialised with {} shards", cluster, m->Shards));
}

bin::Result<void> Assign(const etcd::Client& c, std::string_view cluster, int32_t shard,
                         std::string_view address) {
  if (auto ok = CheckClusterName(cluster); !ok) return ok;
  if (!cluster::ValidAddress(address))
    return bin::Fail(fmt::format("address {:?}: want host:port", address));
  std::string key = cluster::ConfigKey(cluster);
  auto cfg = c.Get(key);
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->Kvs.empty()) return std::unexpected(NotInitialised(cluster));
  // The configuration key alone is enough here, because only the shard count is needed from the
  // map.
  std::vector<cluster::KeyValue> keys{{cfg->Kvs[0].Key, cfg->Kvs[0].Value}};
  auto m = cluster::MapFromKeys(cluster, keys, cfg->Revision);
  if (!m) return std::unexpected(m.error());
  if (shard < 0 || shard >= m->Shards)
    return std::unexpected(ShardOutOfRange(cluster, shard, m->Shards));
  // This ties the put to the configuration that the range check used: if the key is rewritten or
  // deleted in between, nothing is stored. The shard's own key is not compared, so an existing
  // assignment is replaced.
  auto same = etcd::Compare::ModRevisionIs(key, cfg->Kvs[0].ModRevision);
  auto put = etcd::Op::Put(cluster::ShardKey(cluster, shard),
                           cluster::EncodeShard({std::string(address)}));
  auto r = c.Txn({&same, 1}, {&put, 1}, {});
  if (!r) return std::unexpected(r.error());
  if (!r->Succeeded)
    return bin::Fail(fmt::format("cluster {} changed while assigning; try again", cluster));
  return {};
}

std::string_view StateText(const ShardStatus& s) {
  // Gone refines only the Down state; in any other state the shard's own text is shown, even with
  // Gone set.
  if (s.State == cluster::ShardState::Down && s.Gone) return "gone";
  return cluster::ShardStateText(s.State);
}

bin::Result<std::vector<ShardStatus>> Status(const etcd::Client& c, std::string_view cluster) {
  if (auto ok = CheckClusterName(cluster); !ok) return std::unexpected(ok.error());
  auto m = LoadMap(c, cluster);
  if (!m) return std::unexpected(m.error());
  // Init refuses counts below 1, so a map with 0 shards stands for a cluster without a
  // configuration.
  if (m->Shards == 0) return std::unexpected(NotInitialised(cluster));
  std::vector<ShardStatus> out;
  out.reserve(size_t(m->Shards));
  for (int32_t s = 0; s < m->Shards; ++s) {
    ShardStatus st{s, m->AddressOf(s), m->StateOf(s), ""};
    // The member must match both the shard and its assigned address. Without a match the version
    // stays empty and the shard is still listed, so the result has one entry per shard, in shard
    // order.
    if (const cluster::Member* mem = m->FindMember(s, st.Address)) {
      st.Version = mem->Version;
      st.Gone = mem->State == cluster::MemberState::Gone;
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace zolt::membership
