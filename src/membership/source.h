#pragma once
// The cluster map read from etcd: a MapSource over the keys under the cluster's prefix.

#include <memory>
#include <string_view>

#include "bin/io/error.h"
#include "cluster/map.h"
#include "etcd/etcd.h"

namespace zolt::membership {

// Returns a source of cluster's map read from etcd at endpoints ("host:port[,host:port]"):
// Load() is one range read of the cluster's prefix; Watch() keeps a task of the source's
// own on a watch of the prefix, reloads the map on each change, and calls onChange with
// it (it reconnects with a backoff while etcd is away, and stops when the source is
// destroyed). Fails when etcd does not answer.
bin::Result<std::unique_ptr<cluster::MapSource>> OpenMapSource(std::string_view endpoints,
                                                               std::string_view cluster);

// The same over etcd options already made.
bin::Result<std::unique_ptr<cluster::MapSource>> OpenMapSource(etcd::Options opts,
                                                               std::string_view cluster);

// Returns cluster's map as one range read of its prefix through client.
bin::Result<cluster::ShardMap> LoadMap(const etcd::Client& client, std::string_view cluster);

}  // namespace zolt::membership
