#pragma once
// The server object: it ties recovery, the storage writer, the worker and the TCP front
// together. The main task takes the database's lock (LockDatabase), builds the server with
// New, binds its port with Listen, starts its tasks with Start, runs Serve on a task of its
// own and calls Stop at shut-down; once Start has returned the fields never change, so every
// task reads them without a lock. The event front (front.h), or with no event tasks one
// connection task per client, serves the clients through the operations below.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "atree/atree.h"
#include "bin/io/error.h"
#include "bin/io/io.h"
#include "bufreader/bufreader.h"
#include "database/front.h"
#include "database/net.h"
#include "file/lock.h"
#include "httpapi/backend.h"
#include "inbox/inbox.h"
#include "log/log.h"
#include "monitor/http.h"
#include "proto/proto.h"
#include "repl/follower.h"
#include "repl/primary.h"
#include "repl/shipping.h"
#include "stats/stats.h"
#include "storage/free_hold.h"
#include "storage/items.h"
#include "storage/page_reader.h"
#include "storage/writer.h"
#include "worker/worker.h"

namespace zolt::database {

// A list answer's connection: it counts the bytes that reached the client (api.cpp).
class StreamConn;

// A primary's port for followers, or the primary a follower follows; both need the cluster
// identity and the shared key.
struct ReplicationOptions {
  int64_t Port = 0;    // 0: no followers
  std::string Follow;  // host:port; empty: not a follower
  std::string Cluster;
  uint32_t Shard = 0;
  std::string KeyFile;  // the shared key's file
  bool SyncAck = false;
  std::chrono::milliseconds SyncTimeout{2000};
};

// The buffer of the reader over a connection's bytes: the type byte and short requests are
// read through it, longer bodies straight into their records.
inline constexpr int64_t ConnBufSize = 128;

struct Options {
  int64_t TCPPort = 0;
  std::string Dir;
  std::string DatabaseName;
  std::FILE* Logfile = nullptr;           // the server log; the program passes stdout
  inbox::ExitSignal* ExitCh = nullptr;    // fired once by the main task
  inbox::WaitGroup* WaitGroup = nullptr;  // counts the worker task
  // Bytes after which the storage writer rotates its log; tests lower it.
  int64_t RotateAfterBytes = storage::dumpSnapshotAfterNBytes;
  // The generations kept besides the newest at a rotation (storage::WriterOptions).
  int64_t KeepGenerations = 1;
  // Whether requests log their progress lines ("add job", "OK", "query done", ...);
  // refusals and failures are logged either way.
  bool RequestLog = true;
  // The monitoring listener's port (GET /metrics, GET /healthz, the HTTP API under /api/v1);
  // 0 leaves it off.
  int64_t HttpPort = 0;
  // Whether the HTTP API takes writes (adding and deleting metrics, appending and deleting
  // measures); off by default.
  bool HttpWrite = false;
  // The address both listeners bind: an IPv4 or IPv6 literal; empty for every address.
  std::string ListenAddress;
  // The event front's event tasks; 0 serves each client on a task of its own.
  int64_t EventThreads = 0;
  // The event front's blocking tasks, which serve every request but appends.
  int64_t BlockingThreads = 16;
  // Replication: a primary's port for followers, or the primary a follower follows.
  ReplicationOptions Replication;
};

class Database final : private httpapi::Backend {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Binds ":tcpPort"; clients that connect from then on wait in the backlog until Serve
  // accepts them. Fails with "net.Listen: <error>; port=<port>". With an HTTP port it also
  // binds the monitoring listener (failing with "http.Listen: <error>"). Called once by the
  // main task, before Start.
  bin::Result<void> Listen();

  // The server's figures; any task may read them.
  const stats::Stats& Stats() const { return stats; }
  // The exposition text of /metrics; safe from any task.
  std::string MetricsText() const;

  // Starts the storage writer and the worker tasks and logs "database started". Called once
  // by the main task, after Listen.
  void Start();

  // Accepts connections for ever and hands them to the event front (one detached task per
  // connection without event tasks); never returns. Runs on a task of its own, after Start.
  [[noreturn]] void Serve();

  // Fires the exit signal and, when Start ran, waits for the worker to finish and then, at
  // most writerTimeout, for the storage writer's final batch, completing on this task a
  // rotation the writer began (the worker's snapshot and the commits before it). Called once
  // by the main task.
  void Stop(std::chrono::milliseconds writerTimeout);

 private:
  friend bin::Result<std::unique_ptr<Database>> New(Options opt);
  explicit Database(Options& opt);

  // ---- connection task and event front ----
  friend class Front;
  friend class EventLoop;
  friend struct FrontConn;
  void handleTCPConn(std::unique_ptr<TCPConn> conn);
  // Logs the end of a client's connection after `requests` requests: why is false for a
  // close by the client, or the error that ended it.
  void logEnd(const std::string& peer, int64_t requests, const bin::Result<bool>& why,
              bool peerGone) const;
  // Reads and serves one request. Returns false when the client closed the connection before
  // the request's first byte, true when the request was served; an error ends the connection.
  bin::Result<bool> processRequest(bin::Writer& conn, bufreader::BufferedReader& reader);
  // One entry of processRequest's table of request kinds, and one request being served
  // (api.cpp).
  struct Route;
  struct Exchange;
  // The table of request kinds, one entry per message type served.
  static std::span<const Route> routes();
  // The route of a message type; null for the types no route serves.
  static const Route* routeOf(uint8_t type);
  // Books a served request in the figures (failed, refused or ok) and wraps its error.
  bin::Result<void> account(Exchange& ex, bin::Result<void> served);

  // An append the event front has pushed to the worker, answered when its result arrives.
  struct PendingAppend {
    const Route* route = nullptr;
    uint32_t metricID = 0;
    inbox::ResultCh<worker::MeasuresAppendResult> ch;
  };
  // Reads an append's body (the type byte read) and adds its worker request to batch, whose
  // result wakes `waker`; fills `pending` for finishAppend. A failed read is booked and
  // returned, as serve does.
  bin::Result<void> startAppend(const Route& route, bufreader::BufferedReader& reader,
                                inbox::Waker* waker, std::vector<worker::WorkerItem>& batch,
                                PendingAppend& pending);
  // Writes the answer of an append whose result has arrived to out, logging and booking it
  // as serve does.
  bin::Result<void> finishAppend(PendingAppend& pending, bin::Writer& out);
  // Answers an append's worker result on ex.conn.
  bin::Result<void> answerAppend(Exchange& ex, const httpapi::AppendOutcome& res);
  // Gives the figures the names of the request kinds and error codes.
  void nameRequests();
  // Reads one request body with Read and answers it with the operation Handle, wrapping
  // their errors with route's names.
  template <auto Read, auto Handle>
  static bin::Result<void> serve(Database& db, bin::Writer& conn, bufreader::BufferedReader& reader,
                                 const Route& route);

  // ---- replication (replication.cpp) ----
  // Loads the shared key and, on a follower, drops a copy that a stop cut short; before
  // recovery.
  bin::Result<void> prepareReplication();
  // Makes the primary's shipping point and the writer's hook into it, or the follower's task.
  void setUpReplication(storage::WriterOptions& wo);
  // Binds the primary's replication port.
  bin::Result<void> listenReplication();

  // ---- operations; error codes are the wire codes, 0 for success ----
  // The refusal of every change on this server now (NotPrimary on a follower, NotReplicated on
  // a sync primary without a follower), 0 when changes are taken.
  uint16_t changeRefused() const;
  uint16_t AddMetric(const proto::AddMetricReq& req);
  bin::Result<void> GetMetric(Exchange& ex, const proto::GetMetricReq& req);
  uint16_t DeleteMetric(const proto::DeleteMetricReq& req);
  bin::Result<void> AppendMeasures(Exchange& ex, proto::AppendMeasuresReq&& req);
  uint16_t DeleteMeasures(const proto::DeleteMeasuresReq& req);
  bin::Result<void> ListAllInstantMeasures(Exchange& ex,
                                           const proto::ListAllInstantMetricMeasuresReq& req);
  bin::Result<void> ListAllCumulativeMeasures(Exchange& ex,
                                              const proto::ListAllCumulativeMeasuresReq& req);
  bin::Result<void> ListInstantMeasures(Exchange& ex, const proto::ListInstantMeasuresReq& req);
  bin::Result<void> ListCumulativeMeasures(Exchange& ex,
                                           const proto::ListCumulativeMeasuresReq& req);
  bin::Result<void> ListInstantPeriods(Exchange& ex, const proto::ListInstantPeriodsReq& req);
  bin::Result<void> ListCumulativePeriods(Exchange& ex, const proto::ListCumulativePeriodsReq& req);
  bin::Result<void> ListCurrentValues(Exchange& ex, const proto::ListCurrentValuesReq& req);
  bin::Result<void> ListMetricPage(Exchange& ex, const proto::ListMetricsReq& req);
  bin::Result<void> GetStatus(Exchange& ex, const proto::GetStatusReq& req);

  // ---- the operations both the binary connection tasks and the HTTP API run ----
  // Returns the metric's type and digits, or ErrNoMetric.
  std::expected<httpapi::MetricDesc, uint16_t> describeMetric(uint32_t id);
  // Appends the measures and counts those stored.
  httpapi::AppendOutcome appendMeasures(uint32_t id, std::vector<proto::Measure> measures);
  // The outcome of an append the worker answered, its measures counted.
  httpapi::AppendOutcome appendOutcome(const worker::MeasuresAppendResult& res);
  // Write the record stream of a list to dst (which must outlive the call), or return the
  // refusal answered instead (httpapi::ListOutcome).
  httpapi::ListOutcome listMeasures(uint32_t id, zolt::MetricType type,
                                    const httpapi::MeasuresQuery& q, bin::Writer& dst);
  httpapi::ListOutcome listPeriods(uint32_t id, zolt::MetricType type,
                                   const httpapi::PeriodsQuery& q, bin::Writer& dst);
  void listCurrentValues(std::vector<uint32_t> ids, bin::Writer& dst);
  // Answers a list's outcome on the binary connection: the refusal's error reply, or the
  // damage met mid-stream as the error that closes the connection.
  static bin::Result<void> answerList(Exchange& ex, const httpapi::ListOutcome& o);

  // The two scan steps: ask the worker, continue on the stored pages when it says so, then
  // end the stream, or return the refusal. The writer, built over conn, must outlive the call.
  // With reference the range scan also feeds the newest measure older than since, last.
  httpapi::ListOutcome rangeScan(uint32_t metricID, zolt::MetricType metricType, uint32_t since,
                                 uint32_t until, bool reference, StreamConn& conn,
                                 atree::PeriodsWriter& writer);
  httpapi::ListOutcome fullScan(uint32_t metricID, zolt::MetricType metricType, StreamConn& conn,
                                atree::PeriodsWriter& writer);
  // Feeds the stored measures that r selects into the writer, releases the scan's read lock
  // and ends the stream. Damage met before anything reached the client is returned as
  // ErrUnexpected; once the stream has begun, as the Failure that ends it without its end.
  // `scan` is the worker's name of the scan, given back when its stored pages are read.
  httpapi::ListOutcome continueScan(uint32_t metricID, uint64_t scan,
                                    bin::Result<storage::ScanRange> r, StreamConn& conn,
                                    atree::PeriodsWriter& writer);

  // ---- httpapi::Backend (http_api.cpp): the HTTP API's calls, on its threads ----
  std::expected<httpapi::MetricDesc, uint16_t> DescribeMetric(uint32_t id) override;
  std::expected<std::vector<httpapi::MetricEntry>, uint16_t> ListMetrics(uint32_t start,
                                                                         uint32_t limit) override;
  uint16_t CreateMetric(const proto::AddMetricReq& req) override;
  uint16_t RemoveMetric(uint32_t id) override;
  uint16_t RemoveMeasures(uint32_t id, uint32_t since) override;
  httpapi::AppendOutcome Append(uint32_t id, std::vector<proto::Measure> measures) override;
  httpapi::ListOutcome Measures(uint32_t id, zolt::MetricType type, const httpapi::MeasuresQuery& q,
                                bin::Writer& dst) override;
  httpapi::ListOutcome Periods(uint32_t id, zolt::MetricType type, const httpapi::PeriodsQuery& q,
                               bin::Writer& dst) override;
  httpapi::ListOutcome CurrentValues(std::vector<uint32_t> ids, bin::Writer& dst) override;
  // The status the binary status request answers (api.cpp); also the HTTP API's.
  proto::ServerStatus Status() override;
  bool Stopping() const override;

  const std::string dir;
  const std::string databaseName;
  const int64_t tcpPort;
  std::FILE* const logfile;
  const log::Logger logger;
  const bool requestLog;
  const int64_t httpPort;
  const bool httpWrite;
  const std::string listenAddress;
  const int64_t eventThreads;
  const int64_t blockingThreads;
  const std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
  // Bumped by every task on its way, read by the monitoring listener.
  stats::Stats stats;
  inbox::ExitSignal& exitCh;
  inbox::WaitGroup& waitGroup;
  // Owned here so that it outlives both of its users; only the writer and the worker use it.
  // Shared by the worker and the storage writer: freed pages that scans may still read.
  storage::FreeHold freeHold;
  std::unique_ptr<storage::StorageInbox> storageInbox;
  std::unique_ptr<worker::WorkerInbox> workerInbox;
  std::unique_ptr<storage::Writer> storage;
  // Read-only handles on the data and index files, shared by the connection tasks and the
  // worker.
  std::unique_ptr<storage::PageReader> pages;
  std::unique_ptr<worker::Worker> worker;

  // Set by Listen, used by Serve.
  std::unique_ptr<TCPListener> listener;
  // Made by Serve; lives as long as the process.
  std::unique_ptr<Front> front;
  std::unique_ptr<monitor::HttpServer> http;
  // Set by Stop before the HTTP listener stops, so that its streams end.
  std::atomic<bool> httpStopping = false;
  // Start-up and shut-down bookkeeping of the main task.
  bool tasksStarted = false;
  std::thread writerThread;
  std::thread workerThread;
  // Replication: the primary's meeting point with the writer and its listener, or the
  // follower's task (which then owns the files; the writer is made but never started).
  std::unique_ptr<repl::Shipping> shipping;
  std::unique_ptr<repl::Primary> primary;
  std::unique_ptr<repl::Follower> follower;
  std::thread replThread;
  const ReplicationOptions replication;
  std::vector<uint8_t> replicationKey;
};

// Checks the options (TCPPort, Dir, DatabaseName, Logfile, ExitCh, WaitGroup, in that order;
// "<Name> option is required"), recovers the database files and builds the inboxes, the
// storage writer and the worker. Nothing runs until Start.
bin::Result<std::unique_ptr<Database>> New(Options opt);

// Takes the lock that keeps a second server off the database databaseName in dir: the lock
// file "<databaseName>.lock" there, created when missing, which then holds this process's
// ID (where it can be written: the lock does not depend on it). The lock goes with the returned
// Lock, or with the process however it ends. While another process holds it, fails with "database
// <name, quoted> in <dir> is in use by another server (pid <its ID>)" (the ID left out when the
// file does not hold one) and changes no file.
bin::Result<file::Lock> LockDatabase(const std::string& dir, const std::string& databaseName);

}  // namespace zolt::database
