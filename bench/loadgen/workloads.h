#pragma once
// The workloads: each opens its connections, creates what it needs, starts every task at
// once and returns the timed phases. Every request loop stops by itself, at its count or at
// the time limit, whichever comes first. Called from the main task; the tasks it starts end
// before it returns.

#include <cstdint>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "cluster/map.h"
#include "report.h"

namespace zolt::loadgen {

// Where and how long to load, and which data.
struct Target {
  std::string Address;  // "127.0.0.1:12345"
  uint64_t Seed = 1;
  uint32_t Start = 0;     // first timestamp of every series
  uint32_t Interval = 0;  // seconds between measures
  double MaxSeconds = 0;  // time limit of each phase
  int ServerPid = 0;      // when set, each phase reports the server's CPU time
  // A cluster instead of one server (Address is then unused): the map each client task
  // routes by, through a client::Cluster of its own. Kept alive by the caller.
  cluster::MapSource* Cluster = nullptr;
};

// A run of consecutive metric IDs, each holding (or receiving) Measures measures.
struct MetricSet {
  uint32_t FirstID = 1;
  int Metrics = 0;
  int Measures = 0;
};

struct IngestOptions {
  MetricSet Set;
  int Conns = 1;
  int Batch = 1;  // measures per append
  bool Create = true;
};

struct SmallAppendOptions {
  uint32_t FirstID = 1;  // client i appends to metric FirstID + i
  int Clients = 1;
  int Requests = 1;  // per client
  bool Create = true;
  // Connections opened before the phase, each served one request, then held idle until the
  // phase ends; with the server's pid the phase reports their resident cost.
  int Idle = 0;
};

enum class ReadKind { Full, Range, Periods, Current };

struct ReadOptions {
  MetricSet Set;  // the metrics to read and the history they hold
  ReadKind Kind = ReadKind::Full;
  int Conns = 1;
  int Requests = 1;       // in all, shared among the connections
  int CurrentIDs = 1000;  // metrics per current-value request
};

// Returns the phase name of a read kind ("read-full", ...).
std::string ReadPhaseName(ReadKind k);
// Parses "full", "range", "periods" or "current".
bin::Result<ReadKind> ParseReadKind(std::string_view s);

// Appends Measures measures to each of the set's metrics over Conns connections, Batch per
// request; connection c serves the metrics c, c + Conns, ... in rounds of one request each.
bin::Result<Phase> RunIngest(const Target& t, const IngestOptions& o);

// Adds the set's metrics (none of their measures) over conns connections; connection c adds
// the metrics c, c + conns, ..., one request each.
bin::Result<Phase> RunCreate(const Target& t, const MetricSet& set, int conns);

// Clients connections, each appending Requests single measures to its own metric.
bin::Result<Phase> RunSmallAppends(const Target& t, const SmallAppendOptions& o);

// Requests reads of random metrics of the set.
bin::Result<Phase> RunReads(const Target& t, const ReadOptions& o);

// Ingests as RunIngest while one reader per kind in reads lists the set being ingested,
// until the ingest ends. Returns the ingest phase followed by one phase per read kind.
bin::Result<std::vector<Phase>> RunMixed(const Target& t, const IngestOptions& ingest,
                                         const std::vector<ReadKind>& reads, int readersPerKind);

// Writes dir/<label>.metrics.csv ("metric_id,type,frac_digits") and dir/<label>.measures.csv
// ("metric_id,timestamp,value", values with 2 decimals) for the set's metrics, the data that
// a run with the same seed sends. The directory is created when missing.
bin::Result<void> WriteCSV(const Target& t, const MetricSet& set, const std::string& dir,
                           const std::string& label);

}  // namespace zolt::loadgen
