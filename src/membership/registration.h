#pragma once
// A server's membership of a cluster: at start-up it checks the map (the cluster initialised,
// its shard in range and given to this server's address or to no one, which it then claims),
// registers its member key under a lease, and keeps the lease alive from a task of its own.
// Losing etcd while running only logs (the server goes on serving; the map is needed to
// route, not to serve); when etcd answers again the member registers anew under a new lease.
// At a clean stop the member key is left as "gone", outside the lease, and the lease revoked.
//
// Made and left by the server's start-up and stop task; its own task only talks to etcd and
// logs, and touches nothing of the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bin/io/error.h"
#include "cluster/map.h"
#include "etcd/etcd.h"

namespace zolt::membership {

struct RegistrationOptions {
  etcd::Options Etcd;
  std::string Cluster;
  int32_t Shard = 0;
  std::string Address;  // what clients dial to reach this server
  std::string Version;  // the server's version text
  int64_t LeaseSeconds = 5;
  // Where the task's lines go (a lost etcd, its return); called from the registration's task.
  std::function<void(std::string_view)> Warn;
  std::function<void(std::string_view)> Info;
};

class Registration {
 public:
  // Joins the cluster as above; fails with one clear line when the map refuses this server
  // ("shard 3 of cluster prod is assigned to 10.0.0.7:7000, not to 10.0.0.8:7000") or etcd
  // does not answer.
  static bin::Result<std::unique_ptr<Registration>> Join(RegistrationOptions opts);

  // Stops the task without leaving: the member key lapses with the lease.
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Stops the task, writes the member key as gone without the lease, then revokes the lease.
  // Returns the first failure (the server is stopping anyway: the caller logs it).
  bin::Result<void> Leave();

  // The lease the member key is under now (it changes when the member registers again).
  int64_t LeaseID();

 private:
  explicit Registration(RegistrationOptions opts);
  // Grants a lease and writes the member key under it.
  bin::Result<int64_t> Register();
  void Run();
  void StopTask();

  RegistrationOptions opts_;
  etcd::Client client_;
  int64_t since_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int64_t lease_ = 0;
  std::thread task_;
};

}  // namespace zolt::membership
