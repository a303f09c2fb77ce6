/*
 * Ties a server to its shard in etcd and keeps that tie visible through a member key held by a
 * lease. Join checks the options, loads the map, claims the shard key in a transaction when nobody
 * holds it, registers, and only then starts the renewal thread. From then on that thread and the
 * callers share lease_ and stop_ under mu_, while etcd calls are made with the mutex released.
 * Leave joins the thread before it writes the member key, so no renewal can overwrite the gone
 * record.
 */
#include "membership/registration.h"

#include <ctime>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "membership/admin.h"
#include "membership/source.h"

namespace zolt::membership {

namespace {

std::string Endpoints(const etcd::Options& o) {
  return fmt::format("{}", fmt::join(o.Endpoints, ","));
}

}  // namespace

// client_ is built from opts_.Etcd because opts has been moved from by then, which relies on opts_
// being declared first. since_ is taken once, so registering anew keeps the original time.
Registration::Registration(RegistrationOptions opts)
    : opts_(std::move(opts)), client_(opts_.Etcd), since_(int64_t(std::time(nullptr))) {}

bin::Result<std::unique_ptr<Registration>> Registration::Join(RegistrationOptions opts) {
  // Copied out because opts is moved into the registration below, while the later checks and error
  // texts still use these values.
  const std::string cluster = opts.Cluster;
  const int32_t shard = opts.Shard;
  const std::string address = opts.Address;
  if (auto ok = CheckClusterName(cluster); !ok) return std::unexpected(ok.error());
  if (!cluster::ValidAddress(address))
    return bin::Fail(fmt::format("advertised address {:?}: want host:port", address));
  if (opts.LeaseSeconds < 1) return bin::Fail("etcd lease: want 1 second or more");
  std::unique_ptr<Registration> r(new Registration(std::move(opts)));

  auto m = LoadMap(r->client_, cluster);
  if (!m) return std::unexpected(m.error().Wrap(fmt::format("cluster {}", cluster)));
  if (m->Shards == 0)
    return bin::Fail(
        fmt::format("cluster {} is not initialised in etcd at {} (marvek cluster init --shards S)",
                    cluster, Endpoints(r->opts_.Etcd)));
  if (shard < 0 || shard >= m->Shards)
    return std::unexpected(ShardOutOfRange(cluster, shard, m->Shards));
  auto refusal = [&](std::string_view other) {
    return bin::Fail(fmt::format("shard {} of cluster {} is assigned to {}, not to {}", shard,
                                 cluster, other, address));
  };
  std::string assigned = m->AddressOf(shard);
  if (assigned.empty()) {
    // Claims the shard unless another server got there first.
    std::string key = cluster::ShardKey(cluster, shard);
    // The put happens only if the key is still absent; otherwise the same transaction reads the
    // key, so the loser of a race learns the winner's address in one step.
    auto absent = etcd::Compare::Absent(key);
    auto put = etcd::Op::Put(key, cluster::EncodeShard({address}));
    auto get = etcd::Op::Get(key);
    auto t = r->client_.Txn({&absent, 1}, {&put, 1}, {&get, 1});
    if (!t) return std::unexpected(t.error().Wrap(fmt::format("cluster {}", cluster)));
    if (!t->Succeeded) {
      // The key read back is joined by a config key rebuilt from the shard count already loaded,
      // so that MapFromKeys can decode the pair as a map of its own.
      std::vector<cluster::KeyValue> keys;
      if (!t->Gets.empty())
        for (auto& kv : t->Gets[0]) keys.push_back({kv.Key, kv.Value});
      keys.push_back({cluster::ConfigKey(cluster), cluster::EncodeConfig(m->Shards)});
      auto now = cluster::MapFromKeys(cluster, keys, t->Revision);
      if (!now) return std::unexpected(now.error());
      assigned = now->AddressOf(shard);
    } else {
      assigned = address;
    }
  }
  // Equal addresses pass, so a server restarted at the same address takes up its shard again.
  if (assigned != address) return refusal(assigned);

  auto lease = r->Register();
  if (!lease) return std::unexpected(lease.error().Wrap(fmt::format("cluster {}", cluster)));
  r->lease_ = *lease;
  // Started last, so that lease_ is set before Run reads it. The raw pointer stays valid because
  // the destructor joins the thread.
  r->task_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

bin::Result<int64_t> Registration::Register() {
  auto lease = client_.Grant(opts_.LeaseSeconds);
  if (!lease) return std::unexpected(lease.error());
  cluster::Member m{opts_.Shard, opts_.Address, cluster::MemberState::Serving, opts_.Version,
                    since_};
  auto put = client_.Put(cluster::MemberKey(opts_.Cluster, opts_.Shard, opts_.Address),
                         cluster::EncodeMember(m), lease->ID);
  // Without its key the new lease has no use, so it is given back at once; the put's error is the
  // one reported.
  if (!put) {
    (void)client_.Revoke(lease->ID);
    return std::unexpected(put.error());
  }
  return lease->ID;
}

void Registration::Run() {
  // Renews at a third of the lease, so that two renewals may fail before it lapses.
  const auto interval = std::max(std::chrono::milliseconds(opts_.LeaseSeconds * 1000 / 3),
                                 std::chrono::milliseconds(200));
  // Set from a failed round until a registration succeeds, so that Warn and Info are called once
  // per outage and not once per round. While it is set, KeepAlive is skipped and each round tries
  // Register.
  bool lost = false;
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, interval, [&] { return stop_; })) {
    int64_t lease = lease_;
    // Released so that LeaseID and StopTask need not wait for etcd; a stop asked for meanwhile is
    // seen by the next wait.
    lk.unlock();
    bin::Result<void> ok;
    if (!lost) {
      auto k = client_.KeepAlive(lease);
      if (!k) ok = std::unexpected(k.error());
    }
    // After a loss, or when the lease lapsed, the member registers anew.
    int64_t fresh = 0;
    // A lapsed lease is replaced in the same round, and if that works nothing is logged. Any other
    // error sets lost first and registers in the next round.
    if (lost || (!ok && ok.error().Is(etcd::ErrLeaseLapsed))) {
      auto r = Register();
      if (r) {
        fresh = *r;
        ok = {};
        if (lease != 0) (void)client_.Revoke(lease);  // keys moved to the new one stay
      } else {
        ok = std::unexpected(r.error());
      }
    }
    if (!ok && !lost) {
      lost = true;
      if (opts_.Warn)
        opts_.Warn(fmt::format("etcd is not answering ({}): still serving shard {} of cluster {}",
                               ok.error().Text(), opts_.Shard, opts_.Cluster));
    } else if (ok && lost) {
      lost = false;
      if (opts_.Info)
        opts_.Info(fmt::format("etcd answers again: shard {} of cluster {} registered anew",
                               opts_.Shard, opts_.Cluster));
    }
    lk.lock();
    if (fresh != 0) lease_ = fresh;
  }
}

// Runs twice when Leave is followed by the destructor; the second call finds the thread no longer
// joinable.
void Registration::StopTask() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (task_.joinable()) task_.join();
}

Registration::~Registration() {
  StopTask();
}

int64_t Registration::LeaseID() {
  std::lock_guard lk(mu_);
  return lease_;
}

bin::Result<void> Registration::Leave() {
  StopTask();
  cluster::Member m{opts_.Shard, opts_.Address, cluster::MemberState::Gone, opts_.Version, since_};
  // Written without the lease first, so that revoking the lease leaves it in place.
  auto put = client_.Put(cluster::MemberKey(opts_.Cluster, opts_.Shard, opts_.Address),
                         cluster::EncodeMember(m));
  // Tried even when the put failed, since the lease has to end either way; the put's error is
  // returned ahead of this one.
  auto revoke = client_.Revoke(LeaseID());
  if (!put) return std::unexpected(put.error());
  return revoke;
}

}  // namespace zolt::membership
