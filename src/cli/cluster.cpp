/*
 * Runs one cluster subcommand against the cluster's map in etcd and returns the text to print.
 * RunClusterCommand first settles which subcommand it has and whether its arguments fit, then
 * finds the endpoints and cluster name, and then hands the work to the membership calls. A
 * ClusterFailure carries which side failed: Usage marks a command line that cannot be run, Failed
 * an error from a membership call.
 */
#include "cli/cluster.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "etcd/etcd.h"
#include "membership/admin.h"

namespace zolt::cli {

namespace {

std::unexpected<ClusterFailure> Usage(std::string m) {
  return std::unexpected(ClusterFailure{true, std::move(m)});
}
std::unexpected<ClusterFailure> Failed(const bin::Error& e) {
  return std::unexpected(ClusterFailure{false, e.Text()});
}

// An option wins over the environment variable, which wins over fallback. A variable set to
// nothing counts as unset, but an option given as empty text is returned as it is.
std::string Setting(const std::map<std::string, std::string>& values, const std::string& name,
                    const char* env, std::string_view fallback) {
  if (auto it = values.find(name); it != values.end()) return it->second;
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

std::optional<int32_t> Number(std::string_view s) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12" gives 12, while "12x" stops before the end and gives
  // nothing, as does a number too large for int32_t.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<std::string, ClusterFailure> RunClusterCommand(
    std::span<const std::string> args, const std::map<std::string, std::string>& values,
    OutputFormat format) {
  if (args.empty()) return Usage("want init, status or assign");
  const std::string& what = args[0];
  const size_t want = what == "assign" ? 3 : 1;
  // The name is tested before the count, because want is 1 for unknown words too and would
  // otherwise draw a message about arguments.
  if (what != "init" && what != "status" && what != "assign")
    return Usage(fmt::format("unknown cluster command \"{}\"; want init, status or assign", what));
  if (args.size() != want)
    return Usage(fmt::format("{} arguments for cluster {}",
                             args.size() < want ? "missing" : "too many", what));
  // The command line accepts --shards for the whole cluster command, so its use with status or
  // assign is refused here.
  if (what != "init" && values.contains("shards"))
    return Usage(fmt::format("--shards is for cluster init, not cluster {}", what));

  const std::string endpoints = Setting(values, "etcd", "MARVEK_ETCD", DefaultEtcd);
  auto eps = etcd::ParseEndpoints(endpoints);
  if (!eps) return Usage(eps.error().Text());
  const std::string name = Setting(values, "cluster", "MARVEK_CLUSTER", DefaultCluster);
  if (auto ok = membership::CheckClusterName(name); !ok) return Usage(ok.error().Text());
  etcd::Options opts;
  opts.Endpoints = std::move(*eps);
  const etcd::Client c(std::move(opts));

  if (what == "init") {
    auto it = values.find("shards");
    if (it == values.end()) return Usage("cluster init needs --shards S");
    auto s = Number(it->second);
    if (!s || *s < 1 || *s > cluster::kMaxShards)
      return Usage(
          fmt::format("--shards {}: want a number from 1 to {}", it->second, cluster::kMaxShards));
    if (auto ok = membership::Init(c, name, *s); !ok) return Failed(ok.error());
    return fmt::format("cluster {} initialised with {} shards\n", name, *s);
  }
  if (what == "assign") {
    auto shard = Number(args[1]);
    // Only the lower bound is tested here; the upper one depends on the shard count, which this
    // code has not read.
    if (!shard || *shard < 0) return Usage(fmt::format("shard \"{}\": want a number", args[1]));
    if (!cluster::ValidAddress(args[2]))
      return Usage(fmt::format("address \"{}\": want host:port", args[2]));
    if (auto ok = membership::Assign(c, name, *shard, args[2]); !ok) return Failed(ok.error());
    return fmt::format("shard {} of cluster {} assigned to {}\n", *shard, name, args[2]);
  }
  auto st = membership::Status(c, name);
  if (!st) return Failed(st.error());
  Table t({"shard", "address", "state", "version"});
  for (const membership::ShardStatus& s : *st)
    t.AddRow({Integer(uint64_t(s.Shard)), s.Address.empty() ? Cell::None() : Cell::Str(s.Address),
              Cell::Str(std::string(membership::StateText(s))),
              s.Version.empty() ? Cell::None() : Cell::Str(s.Version)});
  return t.Render(format);
}

}  // namespace zolt::cli
