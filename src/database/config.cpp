/*
 * Loads the INI file into a Config, checking each value as it is read and stopping at the first
 * one that fails. loadConfig reads the basic keys itself, then calls clusterKeys and
 * loadReplication on the same Config. That order matters: clusterKeys builds a default address
 * from the listen address and TCP port, and loadReplication compares its port with the earlier
 * ports and needs the shard. A second pass over the file collects unknown keys, which become
 * warnings and not errors.
 */
#include "database/config.h"

#include <INIReader.h>
#include <fmt/format.h>

#include <ini.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>

#include "cluster/map.h"
#include "database/helpers.h"
#include "database/net.h"
#include "etcd/etcd.h"
#include "file/dir.h"

namespace zolt::database {

namespace {

// Go-style integer text: an optional sign and decimal digits, nothing else.
bool parseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign must be refused here; the loop below would run zero times and yield 0.
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Keeps v at or below 2^63, the magnitude of INT64_MIN, by testing before the multiplication.
    // With v = 922337203685477580 the digit 8 passes, giving exactly 2^63, while 9 lowers the
    // limit to 922337203685477579 and is refused.
    if (v > ((uint64_t{1} << 63) - d) / 10) return false;
    v = v * 10 + d;
  }
  // The magnitude 2^63 is valid only with a minus sign. The negation below is done on the unsigned
  // value, since negating that magnitude as int64_t would overflow. The output is written only on
  // success, so a failed parse leaves the caller's value alone.
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Lets a system message follow a colon in the middle of a line: "Permission denied" becomes
// "permission denied". Only an ASCII capital is changed.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The top-level keys the server reads; the INI reader matches them in any case.
constexpr std::array<std::string_view, 18> knownKeys = {
    "tcpPort",         "dir",           "redoDir",
    "databaseName",    "trace",         "rotateAfterBytes",
    "keepGenerations", "listenAddress", "httpPort",
    "requestLog",      "httpWrite",     "etcd",
    "cluster",         "shard",         "advertise",
    "etcdLease",       "eventThreads",  "blockingThreads"};
// The keys of replication.
constexpr std::array<std::string_view, 5> replicationKeys = {
    "replicationPort", "follow", "replicationKeyFile", "ackMode", "syncTimeout"};

bool known(const char* section, const char* name) {
  // Keys count as known only outside a section, so "dir" under a [section] header is reported as
  // unknown.
  if (section[0] != '\0') return false;
  // The lengths are compared first because strncasecmp looks at k.size() characters only; without
  // that test "dirs" would match "dir".
  const auto in = [name](std::span<const std::string_view> keys) {
    for (std::string_view k : keys)
      if (k.size() == std::strlen(name) && strncasecmp(k.data(), name, k.size()) == 0) return true;
    return false;
  };
  return in(knownKeys) || in(replicationKeys);
}

// Collects a warning for each key the server does not read, in file order.
int collectUnknown(void* user, const char* section, const char* name, const char* /*value*/) {
  auto* warnings = static_cast<std::vector<std::string>*>(user);
  // The parser takes a nonzero return as success; returning 0 would mark the line as an error. An
  // unknown key that occurs twice gives two warnings.
  if (name == nullptr || known(section, name)) return 1;
  const std::string key =
      section[0] == '\0' ? std::string(name) : fmt::format("[{}] {}", section, name);
  warnings->push_back(fmt::format("unknown option '{}' in config file is ignored", key));
  return 1;
}

bin::Error required(std::string_view key) {
  return bin::Error(fmt::format("'{}' option is required in config file", key));
}

// Only builds the error, which callers wrap in bin::Fail. The `what` text must fit after "must
// be", as in "'trace' option must be on or off in config file, not ...".
bin::Error mustBe(std::string_view key, std::string_view what, std::string_view value) {
  return bin::Error(
      fmt::format("'{}' option must be {} in config file, not {}", key, what, Quote(value)));
}

// Fails unless dir names a directory in which this process may create files; the error ends
// with the system's reason.
bin::Result<void> checkDir(const std::string& dir) {
  auto ok = file::CheckWritableDir(dir);
  if (ok) return {};
  return bin::Fail(bin::Error(mustBe("dir", "a writable directory", dir).Text() + ": " +
                              lowerFirst(ok.error().Text())));
}

// An on/off key (in any case), `otherwise` when missing.
bin::Result<bool> onOff(const INIReader& reader, const char* key, bool otherwise) {
  // Only a missing key gives `otherwise`. A present value such as "yes" is an error, so a typing
  // mistake does not silently turn into the default.
  if (!reader.HasValue("", key)) return otherwise;
  const std::string v = reader.Get("", key, "");
  if (strcasecmp(v.c_str(), "on") == 0) return true;
  if (strcasecmp(v.c_str(), "off") == 0) return false;
  return bin::Fail(mustBe(key, "on or off", v));
}

// A name that stays one entry of the directory it is joined to.
bool plainFileName(std::string_view name) {
  // A '/' would lead into another directory, "." and ".." name directories themselves, and a NUL
  // would cut the name short once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The keys of the cluster the server joins: etcd, cluster, shard, advertise, etcdLease.
bin::Result<void> clusterKeys(const INIReader& reader, Config& cfg) {
  // The values are checked even when etcd is missing, so a bad shard or lease fails the load in
  // every setup; etcd only adds the demand that a shard be given.
  Config::ClusterKeys& c = cfg.Cluster;
  if (reader.HasValue("", "cluster")) {
    c.Name = reader.Get("", "cluster", "");
    if (!cluster::ValidClusterName(c.Name))
      return bin::Fail(mustBe("cluster", "1 to 64 of A-Z a-z 0-9 _ - .", c.Name));
  }
  if (reader.HasValue("", "shard")) {
    const std::string v = reader.Get("", "shard", "");
    // parseInt stores into c.Shard before the range tests run, so they see the new value.
    // kMaxShards itself is out of range, hence the minus 1 in the message.
    if (!parseInt(v, &c.Shard) || c.Shard < 0 || c.Shard >= cluster::kMaxShards)
      return bin::Fail(
          mustBe("shard", fmt::format("an integer from 0 to {}", cluster::kMaxShards - 1), v));
  }
  if (reader.HasValue("", "etcdLease")) {
    const std::string v = reader.Get("", "etcdLease", "");
    if (!parseInt(v, &c.LeaseSeconds) || c.LeaseSeconds < 1 || c.LeaseSeconds > 3600)
      return bin::Fail(mustBe("etcdLease", "a number of seconds from 1 to 3600", v));
  }
  if (reader.HasValue("", "advertise")) {
    c.Advertise = reader.Get("", "advertise", "");
    if (!cluster::ValidAddress(c.Advertise))
      return bin::Fail(mustBe("advertise", "host:port", c.Advertise));
  } else {
    const std::string& host = cfg.ListenAddress;
    const bool any = host.empty() || host == "0.0.0.0" || host == "::";
    const bool v6 = !any && host.find(':') != std::string::npos;
    c.Advertise = fmt::format("{}{}{}:{}", v6 ? "[" : "", any ? "127.0.0.1" : host, v6 ? "]" : "",
                              cfg.TcpPort);
  }
  if (!reader.HasValue("", "etcd")) return {};
  const std::string v = reader.Get("", "etcd", "");
  auto eps = etcd::ParseEndpoints(v);
  if (!eps) return bin::Fail(mustBe("etcd", "host:port[,host:port...]", v));
  c.Etcd = std::move(*eps);
  // A given shard was refused above when negative, so a value below 0 here means that the key is
  // missing.
  if (c.Shard < 0)
    return bin::Fail(bin::Error("'shard' option is required with 'etcd' in config file"));
  return {};
}

// The replication keys; they need the cluster identity (the cluster keys, read first).
bin::Result<void> loadReplication(const INIReader& reader, Config& cfg) {
  if (reader.HasValue("", "replicationPort")) {
    const std::string port = reader.Get("", "replicationPort", "");
    // TcpPort and HttpPort must already be loaded for these comparisons to mean anything.
    if (!parseInt(port, &cfg.ReplicationPort) || cfg.ReplicationPort < 1 ||
        cfg.ReplicationPort > 65535 || cfg.ReplicationPort == cfg.TcpPort ||
        cfg.ReplicationPort == cfg.HttpPort)
      return bin::Fail(mustBe("replicationPort",
                              "a port number from 1 to 65535 other than tcpPort and httpPort",
                              port));
  }
  cfg.Follow = reader.Get("", "follow", "");
  if (reader.HasValue("", "follow")) {
    // The last colon separates the port, so "[::1]:7000" keeps the colons of its host. A colon at
    // position 0 means there is no host, and "host:" fails because parseInt refuses empty text.
    const size_t colon = cfg.Follow.rfind(':');
    int64_t p = 0;
    if (colon == std::string::npos || colon == 0 || !parseInt(cfg.Follow.substr(colon + 1), &p) ||
        p < 1 || p > 65535)
      return bin::Fail(mustBe("follow", "host:port", cfg.Follow));
    // A port of 0 stands for a missing replicationPort, since a given one is at least 1.
    if (cfg.ReplicationPort != 0)
      return bin::Fail(
          bin::Error("'follow' and 'replicationPort' options exclude each other in "
                     "config file"));
  }
  cfg.ReplicationKeyFile = reader.Get("", "replicationKeyFile", "");
  if (reader.HasValue("", "ackMode")) {
    const std::string mode = reader.Get("", "ackMode", "");
    // Both words match in any case. Only sync changes the Config; async is accepted and leaves
    // SyncAck as it was.
    if (strcasecmp(mode.c_str(), "sync") == 0)
      cfg.SyncAck = true;
    else if (strcasecmp(mode.c_str(), "async") != 0)
      return bin::Fail(mustBe("ackMode", "async or sync", mode));
  }
  if (reader.HasValue("", "syncTimeout")) {
    const std::string t = reader.Get("", "syncTimeout", "");
    if (!parseInt(t, &cfg.SyncTimeoutMs) || cfg.SyncTimeoutMs <= 0)
      return bin::Fail(mustBe("syncTimeout", "a positive integer (milliseconds)", t));
  }
  // With neither key set, replication is off, and the shard and key file are not demanded. Asking
  // for sync acknowledgement is still an error here, while a syncTimeout has merely been checked
  // and kept.
  if (cfg.ReplicationPort == 0 && cfg.Follow.empty()) {
    if (cfg.SyncAck)
      return bin::Fail(bin::Error("'ackMode' option sync needs 'replicationPort' in config file"));
    return {};
  }
  if (cfg.Cluster.Shard < 0) return bin::Fail(required("shard"));
  // Only the presence of the name is tested; the key file is not opened here.
  if (cfg.ReplicationKeyFile.empty()) return bin::Fail(required("replicationKeyFile"));
  return {};
}

}  // namespace

// Shows these four options only; the ports, thread counts, cluster and replication settings do not
// appear in the text.
std::string Config::String() const {
  return fmt::format(
      "starting options:\ntcpPort      = {}\ndir          = {}\nredoDir      = {}\n"
      "databaseName = {}\n",
      TcpPort, Dir, REDODir, DatabaseName);
}

bin::Result<Config> loadConfig(const std::string& iniFileName) {
  // The reader reports an unreadable file only as -1; open it first for the cause.
  std::FILE* probe = std::fopen(iniFileName.c_str(), "r");
  if (probe == nullptr)
    return bin::Fail(fmt::format("open {}: {}", iniFileName, lowerFirst(std::strerror(errno))));
  std::fclose(probe);

  INIReader reader(iniFileName);
  // Still possible after the successful probe, because the reader opens the file again by name and
  // it may have gone in between.
  if (reader.ParseError() == -1)
    return bin::Fail(fmt::format("open {}: cannot read file", iniFileName));
  if (reader.ParseError() == -2) return bin::Fail(fmt::format("{}: out of memory", iniFileName));
  // A positive result is the number of the first line that did not parse.
  if (reader.ParseError() > 0)
    return bin::Fail(fmt::format("{}: syntax error on line {}", iniFileName, reader.ParseError()));

  Config cfg;
  if (!reader.HasValue("", "tcpPort")) return bin::Fail(required("tcpPort"));
  // Numbers are fetched as text and given to parseInt, because the reader's own integer getter
  // falls back to a default on bad input, which would hide the mistake.
  const std::string port = reader.Get("", "tcpPort", "");
  if (!parseInt(port, &cfg.TcpPort) || cfg.TcpPort < 1 || cfg.TcpPort > 65535)
    return bin::Fail(mustBe("tcpPort", "a port number from 1 to 65535", port));

  cfg.Dir = reader.Get("", "dir", "");
  if (cfg.Dir.empty()) return bin::Fail(required("dir"));
  // Tested while loading, so a missing or read-only directory stops the load with the system's
  // reason.
  if (auto d = checkDir(cfg.Dir); !d) return bin::Fail(d.error());
  // This key is optional: when it is missing the string stays empty.
  cfg.REDODir = reader.Get("", "redoDir", "");
  cfg.DatabaseName = reader.Get("", "databaseName", "");
  if (cfg.DatabaseName.empty()) return bin::Fail(required("databaseName"));
  if (!plainFileName(cfg.DatabaseName))
    return bin::Fail(
        mustBe("databaseName", "a plain file name (no '/', not '.' or '..')", cfg.DatabaseName));

  // The test on t asks whether reading failed, not whether the option is on: "off" is a successful
  // result that holds false.
  if (auto t = onOff(reader, "trace", false); !t)
    return bin::Fail(t.error());
  else
    cfg.Trace = *t;
  // Here and for the optional numbers below, a missing key skips the block and keeps the value the
  // Config already has.
  if (reader.HasValue("", "rotateAfterBytes")) {
    const std::string rotate = reader.Get("", "rotateAfterBytes", "");
    if (!parseInt(rotate, &cfg.RotateAfterBytes) || cfg.RotateAfterBytes <= 0)
      return bin::Fail(mustBe("rotateAfterBytes", "a positive integer", rotate));
  }
  if (reader.HasValue("", "keepGenerations")) {
    const std::string keep = reader.Get("", "keepGenerations", "");
    if (!parseInt(keep, &cfg.KeepGenerations) || cfg.KeepGenerations < 1)
      return bin::Fail(mustBe("keepGenerations", "an integer of at least 1", keep));
  }
  cfg.ListenAddress = reader.Get("", "listenAddress", "");
  // Only the form is checked; the parsed result is dropped and the text kept, which clusterKeys
  // later reads as a host.
  if (!ParseAddress(cfg.ListenAddress))
    return bin::Fail(mustBe("listenAddress", "an IPv4 or IPv6 address", cfg.ListenAddress));
  if (reader.HasValue("", "httpPort")) {
    const std::string http = reader.Get("", "httpPort", "");
    if (!parseInt(http, &cfg.HttpPort) || cfg.HttpPort < 1 || cfg.HttpPort > 65535 ||
        cfg.HttpPort == cfg.TcpPort)
      return bin::Fail(
          mustBe("httpPort", "a port number from 1 to 65535 other than tcpPort", http));
  }
  if (auto r = onOff(reader, "requestLog", true); !r)
    return bin::Fail(r.error());
  else
    cfg.RequestLog = *r;
  if (auto w = onOff(reader, "httpWrite", false); !w)
    return bin::Fail(w.error());
  else
    cfg.HttpWrite = *w;
  // The default is one event thread per hardware thread, held between 1 and 4: 2 gives 2 and 16
  // gives 4. hardware_concurrency may return 0 when the count is unknown, which becomes 1.
  cfg.EventThreads =
      std::min<int64_t>(4, std::max<int64_t>(1, std::thread::hardware_concurrency()));
  if (reader.HasValue("", "eventThreads")) {
    const std::string v = reader.Get("", "eventThreads", "");
    // An explicit value replaces the default and may go beyond its bounds, down to 0 or up to 256.
    if (!parseInt(v, &cfg.EventThreads) || cfg.EventThreads < 0 || cfg.EventThreads > 256)
      return bin::Fail(mustBe("eventThreads", "an integer from 0 to 256", v));
  }
  if (reader.HasValue("", "blockingThreads")) {
    const std::string v = reader.Get("", "blockingThreads", "");
    if (!parseInt(v, &cfg.BlockingThreads) || cfg.BlockingThreads < 1 || cfg.BlockingThreads > 1024)
      return bin::Fail(mustBe("blockingThreads", "an integer from 1 to 1024", v));
  }
  if (auto c = clusterKeys(reader, cfg); !c) return bin::Fail(c.error());
  if (auto r = loadReplication(reader, cfg); !r) return bin::Fail(r.error());
  // The file parsed above, so it parses again; the reader keeps no list of its keys.
  ini_parse(iniFileName.c_str(), collectUnknown, &cfg.Warnings);
  // Unknown keys do not fail the load; they travel in cfg.Warnings, and nothing is printed here.
  return cfg;
}

}  // namespace zolt::database
