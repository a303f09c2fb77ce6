// loadgen: drives a running `database` server over loopback with seeded workloads and
// prints what it measured. See Usage() for the workloads and their flags.

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "cluster/map.h"
#include "log/log.h"
#include "membership/source.h"
#include "options.h"
#include "proc.h"
#include "report.h"
#include "series.h"
#include "workloads.h"

namespace lg = zolt::loadgen;

namespace {

// Printed to stdout for help, and to stderr after the reason for a usage error. The defaults in
// parentheses repeat literals passed to args.Int and args.Text in main, so the two must be changed
// together.
constexpr std::string_view kUsage = R"(usage: loadgen WORKLOAD [flags]

Drives a running database server on this machine and prints a table (or, with --json, one
JSON object) of throughput, latency percentiles and the server's resident memory.

Workloads:
  ingest   --metrics M (1000) --measures N (10000) --conns C (4) --batch B (10000)
           M metrics (odd IDs cumulative counters, even IDs instant gauges, 2 digits), N
           measures each 900 s apart, B per append, over C connections.
  create   --metrics M (1000000) --conns C (64)
           adds M metrics (IDs from --first-id, typed as ingest types them) and no measures,
           over C connections; with "ingest --no-create --batch N" after it, the many-metrics
           load: what a server holds per metric, empty and with N measures.
  small    --clients C (64) --requests R (2000) --idle I (0)
           C connections, each appending R single measures to its own metric, while I more
           connections (each served one request first) stay open and idle.
  reads    --kind full,range,periods,current (full) --requests R (100) --conns C (1)
           --metrics M --measures N (the history the metrics hold) --current-ids K (1000)
           full lists, one-day range lists, daily period lists over the whole history, or
           the current values of K metrics per request; random metrics, R requests per kind.
  mixed    the ingest flags, plus --read-kinds full,range,current (range,current)
           --readers-per-kind K (1): readers list the metrics being ingested until it ends.
  csv      --metrics --measures --first-id --csv-out DIR: writes the data only.
  free-port          prints a TCP port that is free on this machine.
  wait --timeout-ms T (10000)   waits until the server accepts a connection.

Common flags:
  --addr HOST:PORT (127.0.0.1:12345, this machine only)   --server-pid PID (VmRSS, VmHWM)
  --shards HOST:PORT,... (a cluster of these shards, in shard order, instead of --addr)
  --etcd HOST:PORT,... --cluster NAME (default): a cluster whose map is kept in etcd
           With either, every client task routes each request to its metric's shard.
  --seed S (1)   --start UNIX (1672531200)   --interval SECONDS (900)   --first-id ID (1)
  --max-seconds S (120, per phase)   --no-create (the metrics exist already)
  --csv-out DIR (also write the generated data as CSV)   --label NAME
  --json (print JSON instead of the table)   --json-out FILE (write JSON there as well)

Exit status: 0 done, 1 failed to run, 2 bad command line, 3 done with request errors.
)";

// Ends the process with the status the usage text gives for a bad command line. Being noreturn, it
// lets callers go on without a fallback value.
[[noreturn]] void UsageError(std::string_view why) {
  fmt::print(stderr, "loadgen: {}\n\n{}", why, kUsage);
  std::exit(2);
}

// Unwraps a result or ends the program with its error text as a usage error, so it suits command
// line mistakes and not failures of a running workload, which go through `failed` and exit with 1.
// For a void result there is nothing to return, hence the compile-time branch.
template <class T>
T Must(bin::Result<T> r) {
  if (!r) UsageError(r.error().Text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Lets the kernel choose: the zeroed address leaves the port at 0, bind then assigns a free one
// and getsockname reads it back. The port is free when printed but not reserved, since the socket
// is closed before the program ends.
int FreePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  // The tests run in order and stop at the first failure, so bind never sees a bad descriptor and
  // perror reports the call that failed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("loadgen free-port");
    return 1;
  }
  // The kernel fills in the port in network byte order.
  fmt::print("{}\n", ntohs(a.sin6_port));
  ::close(fd);
  return 0;
}

// Tries to connect until one attempt succeeds, pausing 20 ms after each failure, and returns the
// exit status. The steady clock keeps the deadline unaffected by changes to the system time. The
// deadline is checked only between attempts, so a slow attempt can end after it.
int Wait(const std::string& addr, int64_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = zolt::client::Connect(addr);
    if (c) return 0;
    // Only the newest error is kept, for the message printed when time runs out.
    last = c.error().Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  zolt::log::Line(
      zolt::log::Level::Error,
      fmt::format("loadgen wait: {} did not answer within {} ms: {}", addr, timeoutMs, last),
      stderr);
  return 1;
}

// Splits a comma-separated list, keeping order and duplicates: "full,range" yields full, leaves
// "range", then yields range and leaves nothing. A trailing comma adds no kind, while an empty
// piece before a comma goes to ParseReadKind. An empty list is a usage error.
std::vector<lg::ReadKind> ReadKinds(std::string_view list) {
  std::vector<lg::ReadKind> kinds;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    kinds.push_back(Must(lg::ParseReadKind(list.substr(0, comma))));
    // Without a comma the piece above was the whole rest, as substr accepts npos as a length, so
    // the list becomes empty and the loop ends.
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  if (kinds.empty()) UsageError("no read kind");
  return kinds;
}

// Completes the report and turns it into the exit status. Memory is read here, after the workload
// has run, and a failure to read it goes into the report without changing the status. A JSON file
// that cannot be written gives 1, ahead of the 3 for request errors.
int Finish(lg::Report& report, int64_t serverPid, bool json, const std::string& jsonOut) {
  if (serverPid > 0) {
    auto m = lg::ReadServerMemory(static_cast<int>(serverPid));
    if (m)
      report.Memory = *m;
    else
      report.MemoryError = m.error().Text();
  }
  const std::string js = lg::ToJSON(report);
  if (json)
    fmt::print("{}\n", js);
  else
    fmt::print("{}", lg::ToTable(report));
  // Pushes the result out before the file is tried, so it is already printed if that step fails.
  std::fflush(stdout);
  if (!jsonOut.empty()) {
    FILE* f = std::fopen(jsonOut.c_str(), "w");
    // fclose is part of the test because buffered bytes may be written only then, so a full disk
    // can first show up there.
    if (f == nullptr || std::fputs((js + "\n").c_str(), f) < 0 || std::fclose(f) != 0) {
      zolt::log::Line(zolt::log::Level::Error, fmt::format("loadgen: cannot write {}", jsonOut),
                      stderr);
      return 1;
    }
  }
  // A single phase with errors is enough for status 3; the report has been printed by then.
  for (const lg::Phase& p : report.Phases)
    if (p.Errors > 0) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before argv[1] is read as the workload.
  if (argc < 2) UsageError("no workload");
  const std::string_view workload = argv[1];
  if (workload == "-h" || workload == "--help" || workload == "help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  std::vector<std::string_view> words(argv + 2, argv + argc);
  // The names listed here are the ones read with Switch below; a new switch has to be added in
  // both places.
  lg::Args args = Must(lg::Args::Parse(words, {"json", "no-create"}));

  lg::Target target;
  target.Address = args.Text("addr", "127.0.0.1:12345");
  // Runs even when --shards or --etcd is given, so the default or given --addr has to pass in each
  // case.
  if (auto r = lg::CheckLoopback(target.Address); !r) UsageError(r.error().Text());
  // A cluster: its map, for every client task to route by.
  const std::string shards = args.Text("shards", "");
  const std::string etcd = args.Text("etcd", "");
  const std::string clusterName = args.Text("cluster", "default");
  // Owns the map source, while target.Cluster holds only a plain pointer to it. It therefore has
  // to live in main until the last workload call has returned.
  std::unique_ptr<zolt::cluster::MapSource> source;
  if (!shards.empty() && !etcd.empty()) UsageError("--shards and --etcd exclude each other");
  if (!shards.empty()) {
    std::vector<std::string> addresses;
    for (size_t from = 0;;) {
      // Clamping npos to the string's size makes the last piece end like the others. For "a:1,b:2"
      // the first comma is at 3 and gives "a:1"; from 4 the search finds none, so 7 ends "b:2" and
      // the loop stops. The order of the pieces is the shard order.
      const size_t comma = std::min(shards.find(',', from), shards.size());
      addresses.push_back(shards.substr(from, comma - from));
      if (auto r = lg::CheckLoopback(addresses.back()); !r) UsageError(r.error().Text());
      if (comma == shards.size()) break;
      from = comma + 1;
    }
    source = std::make_unique<zolt::cluster::StaticMapSource>(
        zolt::cluster::StaticMapSource::FromAddresses(addresses));
  } else if (!etcd.empty()) {
    source = Must(zolt::membership::OpenMapSource(etcd, clusterName));
  }
  // Stays null when neither --shards nor --etcd was given.
  target.Cluster = source.get();

  // This workload and wait are handled before the common flags are read, so neither needs a seed,
  // a start time or a report.
  if (workload == "free-port") {
    Must(args.CheckAllUsed());
    return FreePort();
  }
  if (workload == "wait") {
    const int64_t timeout = Must(args.Int("timeout-ms", 10000, 1, 600000));
    Must(args.CheckAllUsed());
    return Wait(target.Address, timeout);
  }

  // The arguments of Int are the flag's name, its default and the lowest and highest value taken.
  // The limits are what make the casts here and below lossless: a start time of at most UINT32_MAX
  // fits uint32_t, and a pid of at most INT32_MAX fits int.
  target.Seed = static_cast<uint64_t>(Must(args.Int("seed", 1, 0, INT64_MAX)));
  target.Start = static_cast<uint32_t>(Must(args.Int("start", lg::DefaultStart, 1, UINT32_MAX)));
  target.Interval =
      static_cast<uint32_t>(Must(args.Int("interval", lg::DefaultInterval, 1, 86400)));
  target.MaxSeconds = static_cast<double>(Must(args.Int("max-seconds", 120, 1, 3600)));
  const int64_t serverPid = Must(args.Int("server-pid", 0, 0, INT32_MAX));
  target.ServerPid = static_cast<int>(serverPid);
  const bool json = args.Switch("json");
  const std::string jsonOut = args.Text("json-out", "");
  const std::string csvOut = args.Text("csv-out", "");
  const uint32_t firstID = static_cast<uint32_t>(Must(args.Int("first-id", 1, 1, UINT32_MAX)));
  // The switch is negative and the option positive: giving --no-create makes this false.
  const bool create = !args.Switch("no-create");

  lg::Report report;
  report.Workload = std::string(workload);
  report.Label = args.Text("label", workload);
  // At most one of the two cluster flags can be set here, as giving both was refused above, so the
  // order of these tests does not matter.
  report.Params = {{"addr", !shards.empty() ? "shards " + shards
                            : !etcd.empty() ? "etcd " + etcd + " cluster " + clusterName
                                            : target.Address},
                   {"seed", static_cast<int64_t>(target.Seed)},
                   {"first_id", static_cast<int64_t>(firstID)}};

  // Shared by ingest and mixed. Besides reading the flags it appends four entries to
  // report.Params, so it must be called once per run, and before CheckAllUsed.
  auto ingestOptions = [&](int64_t defConns) {
    lg::IngestOptions o;
    o.Set.FirstID = firstID;
    o.Set.Metrics = static_cast<int>(Must(args.Int("metrics", 1000, 1, 10000000)));
    o.Set.Measures = static_cast<int>(Must(args.Int("measures", 10000, 1, 100000000)));
    o.Conns = static_cast<int>(Must(args.Int("conns", defConns, 1, 1024)));
    o.Batch = static_cast<int>(Must(args.Int("batch", 10000, 1, 65535)));
    o.Create = create;
    report.Params.push_back({"metrics", o.Set.Metrics});
    report.Params.push_back({"measures", o.Set.Measures});
    report.Params.push_back({"conns", o.Conns});
    report.Params.push_back({"batch", o.Batch});
    return o;
  };
  // Does nothing without --csv-out. The rows are generated from the same target and set that the
  // run is given, not read back from the server. A failed write ends the program with status 1,
  // before the workload starts.
  auto writeCSV = [&](const lg::MetricSet& set) {
    if (csvOut.empty()) return;
    if (auto r = lg::WriteCSV(target, set, csvOut, report.Label); !r) {
      zolt::log::Line(zolt::log::Level::Error, fmt::format("loadgen: {}", r.error().Text()),
                      stderr);
      std::exit(1);
    }
  };
  // Logs the error and returns 1 so that a branch can return it directly. Finish is then skipped,
  // so no report is printed, not even for phases that had already ended.
  auto failed = [](const bin::Error& e) {
    zolt::log::Line(zolt::log::Level::Error, fmt::format("loadgen: {}", e.Text()), stderr);
    return 1;
  };

  if (workload == "ingest") {
    const lg::IngestOptions o = ingestOptions(4);
    // Here as in the other branches, the check follows the last flag read and precedes any work,
    // so a bad command line ends the run before any data is written or sent. A new flag must be
    // read above it.
    Must(args.CheckAllUsed());
    writeCSV(o.Set);
    auto p = lg::RunIngest(target, o);
    if (!p) return failed(p.error());
    report.Phases.push_back(*p);
  } else if (workload == "create") {
    // Only the first ID and the number of metrics are set, since this workload adds no measures.
    lg::MetricSet set;
    set.FirstID = firstID;
    set.Metrics = static_cast<int>(Must(args.Int("metrics", 1000000, 1, 10000000)));
    const int conns = static_cast<int>(Must(args.Int("conns", 64, 1, 1024)));
    Must(args.CheckAllUsed());
    report.Params.push_back({"metrics", set.Metrics});
    report.Params.push_back({"conns", conns});
    auto p = lg::RunCreate(target, set, conns);
    if (!p) return failed(p.error());
    report.Phases.push_back(*p);
  } else if (workload == "small") {
    lg::SmallAppendOptions o;
    o.FirstID = firstID;
    o.Clients = static_cast<int>(Must(args.Int("clients", 64, 1, 4096)));
    o.Requests = static_cast<int>(Must(args.Int("requests", 2000, 1, 100000000)));
    o.Create = create;
    o.Idle = static_cast<int>(Must(args.Int("idle", 0, 0, 100000)));
    Must(args.CheckAllUsed());
    report.Params.push_back({"clients", o.Clients});
    report.Params.push_back({"requests", o.Requests});
    if (o.Idle > 0) report.Params.push_back({"idle", o.Idle});
    // Each client appends to a metric of its own, one measure per request, so the defaults of 64
    // clients and 2000 requests describe 64 metrics with 2000 measures each.
    writeCSV(lg::MetricSet{o.FirstID, o.Clients, o.Requests});
    auto p = lg::RunSmallAppends(target, o);
    if (!p) return failed(p.error());
    report.Phases.push_back(*p);
  } else if (workload == "reads") {
    lg::ReadOptions o;
    o.Set.FirstID = firstID;
    // These two describe the history the server already holds; they must match the earlier ingest,
    // as this branch creates nothing.
    o.Set.Metrics = static_cast<int>(Must(args.Int("metrics", 1000, 1, 10000000)));
    o.Set.Measures = static_cast<int>(Must(args.Int("measures", 10000, 1, 100000000)));
    o.Conns = static_cast<int>(Must(args.Int("conns", 1, 1, 1024)));
    o.Requests = static_cast<int>(Must(args.Int("requests", 100, 1, 100000000)));
    o.CurrentIDs = static_cast<int>(Must(args.Int("current-ids", 1000, 1, 65535)));
    const std::vector<lg::ReadKind> kinds = ReadKinds(args.Text("kind", "full"));
    Must(args.CheckAllUsed());
    report.Params.push_back({"metrics", o.Set.Metrics});
    report.Params.push_back({"measures", o.Set.Measures});
    report.Params.push_back({"conns", o.Conns});
    report.Params.push_back({"requests", o.Requests});
    // The kinds run one after another in the order given, each as a phase of its own, with only
    // Kind changed between them. A kind named twice runs twice.
    for (lg::ReadKind k : kinds) {
      o.Kind = k;
      auto p = lg::RunReads(target, o);
      if (!p) return failed(p.error());
      report.Phases.push_back(*p);
    }
  } else if (workload == "mixed") {
    const lg::IngestOptions o = ingestOptions(4);
    const std::vector<lg::ReadKind> kinds = ReadKinds(args.Text("read-kinds", "range,current"));
    const int perKind = static_cast<int>(Must(args.Int("readers-per-kind", 1, 1, 256)));
    Must(args.CheckAllUsed());
    report.Params.push_back({"readers_per_kind", perKind});
    writeCSV(o.Set);
    auto p = lg::RunMixed(target, o, kinds, perKind);
    if (!p) return failed(p.error());
    // RunMixed returns its whole list of phases, so it replaces the still empty list instead of
    // adding one phase.
    report.Phases = std::move(*p);
  } else if (workload == "csv") {
    lg::MetricSet set;
    set.FirstID = firstID;
    set.Metrics = static_cast<int>(Must(args.Int("metrics", 1000, 1, 10000000)));
    set.Measures = static_cast<int>(Must(args.Int("measures", 10000, 1, 100000000)));
    Must(args.CheckAllUsed());
    // Needed here because writeCSV returns silently without a directory, and the run would end
    // with status 0 having written nothing.
    if (csvOut.empty()) UsageError("csv needs --csv-out DIR");
    writeCSV(set);
    // Leaves without Finish: no server was driven, so there is nothing to report.
    return 0;
  } else {
    // Reached only after the common flags have been read, so a bad value in one of them is
    // reported before an unknown workload.
    UsageError(fmt::format("unknown workload {:?}", workload));
  }
  return Finish(report, serverPid, json, jsonOut);
}
