#pragma once
// The `marvek cluster` commands: init, status and assign, run against the cluster's map in
// etcd. Runs on the program's one task.

#include <expected>
#include <map>
#include <span>
#include <string>

#include "cli/output.h"

namespace zolt::cli {

// The etcd endpoints and cluster name when neither an option nor the environment gives them.
inline constexpr std::string_view DefaultEtcd = "127.0.0.1:2379";
inline constexpr std::string_view DefaultCluster = "default";

// Why a cluster command did not run: a command line that cannot be run (usage), or a failure.
struct ClusterFailure {
  bool Usage = false;
  std::string Message;
};

// Runs `cluster <args...>` with its options (shards, etcd, cluster; the etcd endpoints from
// MARVEK_ETCD and the name from MARVEK_CLUSTER when the options are missing) and returns what
// it prints: a line for init and assign, the map's table in format for status.
std::expected<std::string, ClusterFailure> RunClusterCommand(
    std::span<const std::string> args, const std::map<std::string, std::string>& values,
    OutputFormat format);

}  // namespace zolt::cli
