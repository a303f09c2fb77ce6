#pragma once
// The server's configuration as read from its INI file and checked. Read once by the program
// entry before anything else starts: nothing is opened, bound or printed for a configuration
// that fails here.

#include <cstdint>
#include <string>
#include <vector>

#include "bin/io/error.h"

namespace zolt::database {

struct Config {
  int64_t TcpPort = 0;
  std::string Dir;
  std::string REDODir;  // echoed at start-up only
  std::string DatabaseName;
  bool Trace = false;  // "trace = on": per-measure and per-record trace lines
  // "rotateAfterBytes": bytes after which the log is rotated and a snapshot written. A
  // testing knob: tests set it low to rotate often; it defaults to 1073741824.
  int64_t RotateAfterBytes = 1073741824;
  // "keepGenerations": the snapshots kept besides the newest at each rotation, each with its
  // log; older snapshots and logs are removed. 1 when missing.
  int64_t KeepGenerations = 1;
  // "listenAddress": the address both listeners bind; empty for every address.
  std::string ListenAddress;
  // "httpPort": the monitoring listener's port; 0 (missing) leaves it off.
  int64_t HttpPort = 0;
  // "requestLog": whether requests log their progress lines; on when missing.
  bool RequestLog = true;
  // "httpWrite": whether the HTTP API takes writes; off when missing.
  bool HttpWrite = false;
  // "eventThreads": the tasks of the event front that read and answer every connection;
  // 0 gives each client a task of its own. min(4, cores) when missing.
  int64_t EventThreads = 4;
  // "blockingThreads": the event front's tasks for the requests other than appends (lists,
  // scans of stored pages, metric changes), each serving one at a time. 16 when missing.
  int64_t BlockingThreads = 16;
  // The cluster this server serves a shard of; nothing of it runs while Etcd is empty.
  struct ClusterKeys {
    std::vector<std::string> Etcd;  // "etcd": the endpoints of the cluster's etcd
    std::string Name = "default";   // "cluster"
    int64_t Shard = -1;             // "shard"; -1 when missing
    std::string Advertise;          // "advertise", or the listening address and tcpPort
    int64_t LeaseSeconds = 5;       // "etcdLease"
  } Cluster;
  // "replicationPort": the port followers connect to; 0 (missing) leaves it off.
  int64_t ReplicationPort = 0;
  // "follow": host:port of the primary's replication port to follow; empty when missing.
  std::string Follow;
  // "replicationKeyFile": the file that holds the shared key of the shard's servers.
  std::string ReplicationKeyFile;
  // "ackMode": "sync" answers a change only after a follower synced it; async when missing.
  bool SyncAck = false;
  // "syncTimeout": milliseconds a sync change waits for a follower before changes are
  // refused; 2000 when missing.
  int64_t SyncTimeoutMs = 2000;
  // One line for each key of the file that the server does not read, in file order:
  // "unknown option '<key>' in config file is ignored" ('[<section>] <key>' for a key in a
  // section). The program prints them as warnings; they stop nothing.
  std::vector<std::string> Warnings;

  // The "starting options:" block printed at start-up, one line per option.
  std::string String() const;
};

// Reads the INI file `iniFileName` and checks its top-level keys, in this order. Fails with
// the reader's error when the file cannot be read or parsed; with "'<key>' option is required
// in config file" when tcpPort, dir or databaseName is missing or empty; and otherwise, for a
// value the server cannot run with, with "'<key>' option must be <what it must be> in config
// file, not <the value, quoted>" (and the system's reason for a dir that cannot be used):
//   tcpPort           a decimal integer from 1 to 65535
//   dir               an existing directory that this process may create files in
//   databaseName      a plain file name: no '/', not "." or ".."
//   trace             on or off (any case); off when missing
//   rotateAfterBytes  a positive decimal integer; 1073741824 when missing
//   keepGenerations   a decimal integer of at least 1; 1 when missing
//   listenAddress     an IPv4 or IPv6 literal; every address when missing
//   httpPort          a decimal integer from 1 to 65535 other than tcpPort; off when missing
//   requestLog        on or off (any case); on when missing
//   httpWrite         on or off (any case); off when missing
//   eventThreads      a decimal integer from 0 to 256; min(4, cores) when missing
//   blockingThreads   a decimal integer from 1 to 1024; 16 when missing
//   etcd              host:port[,host:port...]; the server joins no cluster when missing
//   cluster           a cluster name (1 to 64 of A-Z a-z 0-9 _ - .); "default" when missing
//   shard             a decimal integer from 0 below 4096; required with etcd
//   advertise         host:port clients reach this server at; the listening address (127.0.0.1
//                     for every address) and tcpPort when missing
//   etcdLease         the member's lease in seconds, 1 to 3600; 5 when missing
//   replicationPort   a port number other than tcpPort and httpPort; needs shard and
//                     replicationKeyFile; not with follow
//   follow            host:port; needs shard and replicationKeyFile
//   replicationKeyFile  a file name
//   ackMode           async or sync; sync needs replicationPort
//   syncTimeout       a positive integer (milliseconds); 2000 when missing
// Checking dir reads the file system but changes nothing.
bin::Result<Config> loadConfig(const std::string& iniFileName);

}  // namespace zolt::database
