/*
 * Builds a membership registration from the configuration and hands its ownership to the caller,
 * who later passes it back by reference to leave the cluster.
 */
#include "database/join.h"

#include <fmt/format.h>

#include "version/version.h"

namespace zolt::database {

bin::Result<std::unique_ptr<membership::Registration>> JoinCluster(const Config& cfg,
                                                                   const log::Logger& logger) {
  const Config::ClusterKeys& c = cfg.Cluster;
  // This is a successful result holding a null pointer, so a caller has to test for the error
  // first and then for null before it uses or leaves the membership.
  if (c.Etcd.empty()) return nullptr;
  membership::RegistrationOptions o;
  o.Etcd.Endpoints = c.Etcd;
  o.Cluster = c.Name;
  o.Shard = static_cast<int32_t>(c.Shard);
  o.Address = c.Advertise;
  o.Version = std::string(version::Version());
  o.LeaseSeconds = c.LeaseSeconds;
  o.Warn = [&logger](std::string_view line) { logger.Print(log::Level::Warn, line); };
  o.Info = [&logger](std::string_view line) { logger.Print(log::Level::Info, line); };
  auto member = membership::Registration::Join(std::move(o));
  // The joined line below is logged only after this test, so it never appears for a refused join.
  if (!member) return std::unexpected(member.error());
  logger.Printf(log::Level::Info, "joined cluster {} as shard {} at {} (etcd lease {}s)", c.Name,
                c.Shard, c.Advertise, c.LeaseSeconds);
  return member;
}

void LeaveCluster(membership::Registration& member, const log::Logger& logger) {
  if (auto ok = member.Leave(); !ok)
    logger.Printf(log::Level::Warn, "leaving the cluster: {}", ok.error().Text());
}

}  // namespace zolt::database
