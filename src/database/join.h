#pragma once
// The server's place in a cluster: with the `etcd` key set, the start-up task joins the
// cluster before the server serves (the map must give this server's shard to its address, or
// to no one, when it claims it) and leaves it at a clean stop. Used by the program's entry
// only, on its main task.

#include <memory>

#include "bin/io/error.h"
#include "database/config.h"
#include "log/log.h"
#include "membership/registration.h"

namespace zolt::database {

// Joins the cluster cfg names and logs one line saying so; returns nullptr, doing nothing,
// when cfg has no etcd. The registration's lines (a lost etcd, its return) go to logger,
// which must outlive the result. Fails with the one line that says why the server may not
// serve (refused, or etcd not answering).
bin::Result<std::unique_ptr<membership::Registration>> JoinCluster(const Config& cfg,
                                                                   const log::Logger& logger);

// Leaves the cluster (the member key written as gone, its lease revoked); a failure is logged
// as a warning to logger, the stop goes on.
void LeaveCluster(membership::Registration& member, const log::Logger& logger);

}  // namespace zolt::database
