/*
 * Builds the map of a cluster from its stored keys, writes the key and value texts, and picks the
 * shard of a metric. MapFromKeys makes two passes over the keys: the configuration gives the shard
 * count, then each shard and member key is checked against that count and stored. The Encode
 * functions write the JSON that MapFromKeys reads back, so a member name or state text changed on
 * one side must change on the other. StaticMapSource holds a ready map behind a mutex and hands
 * out copies of it.
 */
#include "cluster/map.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zolt::cluster {

namespace {

using nlohmann::json;

// Each step can be undone modulo 2^64, so distinct IDs keep distinct keys. The constants and
// shifts decide the shard of every stored metric: changing one would send metrics to other shards.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Returns the shard number that text holds in four decimal digits, or -1 when it holds none.
int32_t ParseShardNumber(std::string_view text) {
  if (text.size() != 4) return -1;
  int32_t n = 0;
  // The base is 10, so "0012" gives 12. On "12a4" parsing stops at the 'a', short of the end, and
  // the check below refuses it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return n;
}

bin::Error KeyError(std::string_view key, std::string_view why) {
  return bin::Error(fmt::format("cluster map: key {}: {}", key, why));
}

// Returns the parsed object of value, or an error naming key.
bin::Result<json> ParseObject(std::string_view key, std::string_view value) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  json j = json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(KeyError(key, "not a JSON object"));
  return j;
}

// Returns the string member name of j ("" when absent), or an error when it is not a string.
bin::Result<std::string> StringField(const json& j, const char* name, std::string_view key) {
  auto it = j.find(name);
  if (it == j.end()) return std::string();
  if (!it->is_string())
    return std::unexpected(KeyError(key, fmt::format("{} is not a string", name)));
  return it->get<std::string>();
}

// Returns the integer member name of j. Unlike in StringField, an absent member is an error, and
// so is a number written as 3.0, which JSON parsing keeps as floating point.
bin::Result<int64_t> IntField(const json& j, const char* name, std::string_view key) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer())
    return std::unexpected(KeyError(key, fmt::format("{} is not an integer", name)));
  return it->get<int64_t>();
}

}  // namespace

int32_t ShardOf(uint32_t id, int32_t shards) {
  uint64_t key = Mix(id);
  // b is the last shard the key jumped to and j the next one; the loop ends when j passes the last
  // shard. ID 0 mixes to key 0, which steps to 1, so j becomes 2^31 and b stays 0: metric 0 is in
  // shard 0 for any shard count.
  int64_t b = -1;
  int64_t j = 0;
  while (j < shards) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // (key >> 33) + 1 is at most 2^31, so the quotient is at least 1 and j grows on each round. j
    // can far exceed 32 bits, hence the 64-bit type.
    j = static_cast<int64_t>(static_cast<double>(b + 1) * (static_cast<double>(1LL << 31) /
                                                           static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

bool ValidClusterName(std::string_view name) {
  // With '/' outside the accepted characters, a name stays one segment of the key, and the keys of
  // cluster "a" never share a prefix with those of "ab".
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

bool ValidAddress(std::string_view address) {
  // The last colon splits the text, so "[::1]:80" has host "[::1]" and port "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = address.substr(0, colon);
  if (host.find('/') != std::string_view::npos) return false;
  std::string_view port = address.substr(colon + 1);
  unsigned p = 0;
  // An unsigned parse takes no sign, and a number too large for it sets ec. Comparing end refuses
  // trailing text such as "80x".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && p >= 1 &&
         p <= 65535;
}

std::string Prefix(std::string_view cluster) {
  return fmt::format("marvek/{}/", cluster);
}
std::string ConfigKey(std::string_view cluster) {
  return Prefix(cluster) + "config";
}
std::string ShardKey(std::string_view cluster, int32_t shard) {
  // Padding to four digits matches ParseShardNumber, which takes exactly four: shard 7 becomes
  // "shards/0007", and the highest number, 4095, still fits.
  return fmt::format("{}shards/{:04d}", Prefix(cluster), shard);
}
std::string MembersPrefix(std::string_view cluster, int32_t shard) {
  return fmt::format("{}members/{:04d}/", Prefix(cluster), shard);
}
std::string MemberKey(std::string_view cluster, int32_t shard, std::string_view address) {
  return MembersPrefix(cluster, shard) + std::string(address);
}

std::string_view MemberStateText(MemberState s) {
  return s == MemberState::Serving ? "serving" : "gone";
}

std::string_view ShardStateText(ShardState s) {
  switch (s) {
    case ShardState::Unassigned:
      return "unassigned";
    case ShardState::Up:
      return "up";
    case ShardState::Down:
      return "down";
  }
  return "unknown";
}

const std::string& ShardMap::AddressOf(int32_t shard) const {
  // The result is a reference, so the empty answer needs storage that outlives the call.
  static const std::string kNone;
  if (shard < 0 || shard >= static_cast<int32_t>(Entries.size())) return kNone;
  return Entries[static_cast<size_t>(shard)].Address;
}

// The pointer leads into Members and is valid until that vector changes or the map is destroyed.
const Member* ShardMap::FindMember(int32_t shard, std::string_view address) const {
  for (const Member& m : Members)
    if (m.Shard == shard && m.Address == address) return &m;
  return nullptr;
}

// Only a member at the assigned address counts: a shard assigned to "a:1" whose one serving member
// is at "b:1" is Down.
ShardState ShardMap::StateOf(int32_t shard) const {
  const std::string& address = AddressOf(shard);
  if (address.empty()) return ShardState::Unassigned;
  const Member* m = FindMember(shard, address);
  return m != nullptr && m->State == MemberState::Serving ? ShardState::Up : ShardState::Down;
}

bin::Result<ShardMap> MapFromKeys(std::string_view cluster, std::span<const KeyValue> keys,
                                  int64_t revision) {
  ShardMap m;
  m.Cluster = std::string(cluster);
  m.Revision = revision;
  const std::string prefix = Prefix(cluster);
  // The configuration first: it bounds the shard numbers of the other keys.
  for (const KeyValue& kv : keys) {
    if (kv.Key != ConfigKey(cluster)) continue;
    auto j = ParseObject(kv.Key, kv.Value);
    if (!j) return std::unexpected(j.error());
    auto shards = IntField(*j, "shards", kv.Key);
    if (!shards) return std::unexpected(shards.error());
    if (*shards < 1 || *shards > kMaxShards)
      return std::unexpected(
          KeyError(kv.Key, fmt::format("shards {} is not in 1..{}", *shards, kMaxShards)));
    m.Shards = static_cast<int32_t>(*shards);
  }
  // Without a configuration key Shards is still 0, so Entries is empty and any well-formed shard
  // or member key fails the range check below.
  m.Entries.resize(static_cast<size_t>(m.Shards));
  for (const KeyValue& kv : keys) {
    std::string_view key = kv.Key;
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    const bool isShard = rest.starts_with("shards/");
    const bool isMember = rest.starts_with("members/");
    if (!isShard && !isMember) continue;
    rest.remove_prefix(isShard ? 7 : 8);
    const int32_t shard = ParseShardNumber(rest.substr(0, 4));
    // After the prefix a shard key is just the four digits. A member key such as "0003/a:1" needs
    // the digits, a slash and at least one character of address, hence the minimum of 6.
    if (shard < 0 || (isShard && rest.size() != 4) ||
        (isMember && (rest.size() < 6 || rest[4] != '/')))
      return std::unexpected(KeyError(key, "malformed key"));
    if (shard >= m.Shards)
      return std::unexpected(
          KeyError(key, fmt::format("shard {} is beyond the {} shards", shard, m.Shards)));
    auto j = ParseObject(key, kv.Value);
    if (!j) return std::unexpected(j.error());
    auto address = StringField(*j, "address", key);
    if (!address) return std::unexpected(address.error());
    // An empty address is let through because it marks an unassigned shard. For a member it fails
    // the comparison with the key below, whose address part is never empty.
    if (!address->empty() && !ValidAddress(*address))
      return std::unexpected(
          KeyError(key, fmt::format("address \"{}\" is not host:port", *address)));
    if (isShard) {
      m.Entries[static_cast<size_t>(shard)].Address = *address;
      continue;
    }
    Member mem;
    mem.Shard = shard;
    mem.Address = *address;
    if (mem.Address != rest.substr(5))
      return std::unexpected(KeyError(key, "address differs from the key"));
    // An absent state reads as "" and ends in the unknown-state error, so a member must state it.
    // version and since may be absent.
    auto state = StringField(*j, "state", key);
    if (!state) return std::unexpected(state.error());
    if (*state == "serving") {
      mem.State = MemberState::Serving;
    } else if (*state == "gone") {
      mem.State = MemberState::Gone;
    } else {
      return std::unexpected(KeyError(key, fmt::format("unknown state \"{}\"", *state)));
    }
    auto version = StringField(*j, "version", key);
    if (!version) return std::unexpected(version.error());
    mem.Version = *version;
    if (j->contains("since")) {
      auto since = IntField(*j, "since", key);
      if (!since) return std::unexpected(since.error());
      mem.Since = *since;
    }
    m.Members.push_back(std::move(mem));
  }
  // Sorting makes the map independent of the order the keys came in, so two reads of the same keys
  // compare equal.
  std::sort(m.Members.begin(), m.Members.end(), [](const Member& a, const Member& b) {
    return a.Shard != b.Shard ? a.Shard < b.Shard : a.Address < b.Address;
  });
  return m;
}

std::string EncodeConfig(int32_t shards) {
  return json{{"shards", shards}}.dump();
}

std::string EncodeShard(const ShardEntry& e) {
  return json{{"address", e.Address}}.dump();
}

std::string EncodeMember(const Member& m) {
  return json{{"address", m.Address},
              {"shard", m.Shard},
              {"state", std::string(MemberStateText(m.State))},
              {"version", m.Version},
              {"since", m.Since}}
      .dump();
}

ShardMap StaticMapSource::FromAddresses(std::span<const std::string> addresses) {
  ShardMap m;
  m.Cluster = "static";
  m.Shards = static_cast<int32_t>(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    m.Entries.push_back(ShardEntry{addresses[i]});
    m.Members.push_back(Member{static_cast<int32_t>(i), addresses[i], MemberState::Serving, "", 0});
  }
  return m;
}

bin::Result<ShardMap> StaticMapSource::Load() {
  std::lock_guard lock(mu_);
  return map_;
}

// The callback is not given the current map here; it first runs at the next Set.
void StaticMapSource::Watch(std::function<void(const ShardMap&)> onChange) {
  std::lock_guard lock(mu_);
  watchers_.push_back(std::move(onChange));
}

void StaticMapSource::Set(ShardMap m) {
  std::vector<std::function<void(const ShardMap&)>> watchers;
  {
    std::lock_guard lock(mu_);
    map_ = m;
    // The watchers are copied so that they run outside the lock and a slow one does not hold up
    // Load. They get the parameter m, because another Set may replace map_ meanwhile.
    watchers = watchers_;
  }
  for (auto& w : watchers) w(m);
}

}  // namespace zolt::cluster
