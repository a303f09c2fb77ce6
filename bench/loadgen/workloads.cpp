/*
 * Runs timed phases of creates, appends and reads against a server, with one thread per
 * connection, and condenses them into Phase records. A Run function checks its options, sets up
 * one Task slot per thread and starts the threads, which connect and prepare before StartGate lets
 * them go together. A thread writes to its own slot, and the slots are read after the threads have
 * been joined, so they need no lock. CPU samples enclose the work while the connections are still
 * open. WriteCSV writes the generated series to files instead of sending them.
 */
#include "workloads.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "client/client.h"
#include "client/cluster.h"
#include "proc.h"
#include "proto/proto.h"
#include "series.h"

namespace zolt::loadgen {

namespace {

using Clock = std::chrono::steady_clock;

// What one task measured.
struct Task {
  // A sample is added for failed requests too, so the latencies cover whatever was sent.
  Recorder latency;
  int64_t requests = 0;
  int64_t items = 0;
  int64_t errors = 0;
  std::string firstError;
  bool timedOut = false;
  // A task that was given a deadline has to set this before it leaves, or its work would not count
  // towards the length of the phase.
  Clock::time_point end;

  // One call adds one error, whatever the size of the request: an append that stores 3 of 10
  // measures counts once. The first text is kept and later ones are dropped.
  void Fail(std::string_view text) {
    ++errors;
    if (firstError.empty()) firstError = std::string(text);
  }
};

// Samples the server's CPU at the start and the end of a phase, when its pid is known.
class CPUMeter {
 public:
  explicit CPUMeter(int pid) : pid(pid) {}
  void Start() { before = Sample(); }
  void End() { after = Sample(); }
  // Sets p.CPU from the two samples when both were taken.
  void Book(Phase& p) const {
    // With one sample missing, the phase keeps its CPU field unset and the report leaves that part
    // out.
    if (before && after) p.CPU = CPUBetween(*before, *after);
  }

 private:
  // An unknown pid and an unreadable process both give nothing, so a failed sample does not fail
  // the run.
  std::optional<CPUSample> Sample() const {
    if (pid <= 0) return std::nullopt;
    auto s = ReadCPU(pid);
    if (!s) return std::nullopt;
    return *s;
  }

  const int pid;
  std::optional<CPUSample> before;
  std::optional<CPUSample> after;
};

// Lets every task of a run start at the same moment, after all have connected and created
// their metrics. A task whose set-up failed still arrives, so that no one waits for ever;
// then nobody starts and the run reports the set-up error.
class StartGate {
 public:
  // The extra arrival is the main thread's: with 4 tasks the latch opens at the fifth, so no task
  // starts before Open is called. The second latch counts the tasks alone.
  explicit StartGate(int tasks) : latch(tasks + 1), finished(tasks) {}

  // Called by a task when its set-up is done (or has failed, with the error). Returns the
  // deadline of its requests, or nothing when the run must not start.
  std::optional<Clock::time_point> Arrive(double maxSeconds,
                                          std::optional<std::string> setupError = {}) {
    // The error is stored before arriving, so whoever passes the latch sees it. With several
    // failures the first to take the lock supplies the text.
    if (setupError) {
      std::lock_guard<std::mutex> lock(mu);
      if (error.empty()) error = *setupError;
      failed.store(true);
    }
    latch.arrive_and_wait();
    if (failed.load()) return std::nullopt;
    // Each task reads the clock after its own release, so deadlines may differ slightly between
    // tasks.
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxSeconds));
  }

  // Called by the main task; returns the start time.
  Clock::time_point Open() {
    latch.arrive_and_wait();
    return Clock::now();
  }

  // Called by a task after its last request, its connection still open (so that the server
  // thread serving it is still there to be sampled); returns once the main task releases.
  void Finish() {
    // Counting down must come first: the main thread releases only after all tasks have counted
    // down, so waiting before that would block both sides.
    finished.count_down();
    released.wait();
  }

  // Called by the main task after Open: waits until every task has called Finish.
  void AwaitFinished() { finished.wait(); }
  void Release() { released.count_down(); }

  std::optional<std::string> Error() {
    std::lock_guard<std::mutex> lock(mu);
    // The text is meaningful only once the flag is set, and an empty set-up error still counts as
    // a failure.
    if (!failed.load()) return std::nullopt;
    return error;
  }

 private:
  std::latch latch;
  std::latch finished;
  std::latch released{1};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string error;
};

// Calls StartGate::Finish when a task leaves, on every path. Declared after the task's
// connection, so that it runs before the connection closes.
class FinishGuard {
 public:
  explicit FinishGuard(StartGate& g) : g(g) {}
  // This also runs when Arrive refused the start. Without it, AwaitFinished would wait for ever on
  // a task that has already left.
  ~FinishGuard() { g.Finish(); }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  StartGate& g;
};

// Runs a phase's tasks from the common start to their end, sampling the server's CPU over
// exactly that span; the tasks' threads must have been started on gate. Returns the start.
Clock::time_point RunGate(StartGate& gate, CPUMeter& cpu, std::vector<std::jthread>& threads) {
  // The order matters. The second CPU sample comes before Release, because released tasks close
  // their connections and server threads that then end would be missing from the sample. Clearing
  // the vector joins the threads, so the caller may read the tasks afterwards. A failed set-up
  // takes the same path and ends at once.
  const Clock::time_point start = gate.Open();
  cpu.Start();
  gate.AwaitFinished();
  cpu.End();
  gate.Release();
  threads.clear();
  return start;
}

Phase Collect(std::string name, std::string unit, std::vector<Task>& tasks,
              Clock::time_point start) {
  Phase p;
  p.Name = std::move(name);
  p.ItemUnit = std::move(unit);
  p.Conns = static_cast<int>(tasks.size());
  Recorder all;
  // Beginning at the start time keeps the duration from going negative when no task reports a
  // later end.
  Clock::time_point end = start;
  for (Task& t : tasks) {
    p.Requests += t.requests;
    p.Items += t.items;
    p.Errors += t.errors;
    p.TimedOut = p.TimedOut || t.timedOut;
    // The phase's first error is the one of the lowest-numbered task that has any, not the
    // earliest in time.
    if (p.FirstError.empty()) p.FirstError = t.firstError;
    end = std::max(end, t.end);
    all.Merge(std::move(t.latency));
  }
  // The slowest task decides the duration, so the rates include the time in which other
  // connections had already run out of work.
  p.Seconds = std::chrono::duration<double>(end - start).count();
  // Percentiles are taken over the merged samples; averaging the percentiles of single tasks would
  // give a different and misleading number.
  p.Latency = Summarize(all.Samples());
  return p;
}

// Runs the phase whose tasks' threads were started on gate and collects what they measured,
// with the server's CPU over the phase; an error when a task's set-up failed.
bin::Result<Phase> RunPhase(const Target& t, StartGate& gate, std::vector<std::jthread>& threads,
                            std::vector<Task>& tasks, std::string name, std::string unit) {
  CPUMeter cpu(t.ServerPid);
  const Clock::time_point start = RunGate(gate, cpu, threads);
  // Checked after RunGate, which has joined the threads; returning sooner would destroy the tasks
  // and the gate while threads still refer to them.
  if (auto e = gate.Error()) return bin::Fail(*e);
  Phase p = Collect(std::move(name), std::move(unit), tasks, start);
  cpu.Book(p);
  return p;
}

// Returns a connection to the server, or a client of the cluster that routes by metric ID.
std::unique_ptr<client::Client> Dial(const Target& t, std::string& err) {
  // A cluster takes precedence over the address. On failure err is set and the result is null,
  // which the callers pass to the gate as a set-up error.
  if (t.Cluster != nullptr) {
    auto c = client::Cluster::Open(*t.Cluster);
    if (!c) {
      err = c.error().Text();
      return nullptr;
    }
    return std::move(*c);
  }
  auto c = client::Connect(t.Address);
  if (!c) {
    err = c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

// An empty result means success; otherwise it holds the text to report.
std::optional<std::string> AddMetric(client::Client& c, uint32_t id) {
  auto r = c.AddMetric(proto::AddMetricReq{id, MetricTypeOf(id), FracDigits});
  if (r) return std::nullopt;
  return fmt::format("add metric {}: {}", id, r.error().Text());
}

int64_t Nanos(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Runs one timed append and books it. Returns false when the connection is unusable.
bool TimedAppend(client::Client& c, const proto::AppendMeasuresReq& req, Task& task) {
  const Clock::time_point t0 = Clock::now();
  auto res = c.AppendMeasures(req);
  // The clock is read before anything is booked, so the bookkeeping stays out of the measured
  // time.
  task.latency.Add(Nanos(Clock::now() - t0));
  ++task.requests;
  if (!res) {
    task.Fail(fmt::format("append to {}: {}", req.MetricID, res.error().Text()));
    // An error sent by the server is a complete answer, so the loop may go on with the same
    // connection. Other errors end it.
    return res.error().ServerError() != nullptr;
  }
  task.items += res->WrittenCount;
  // A partly stored append is booked as one error, while the measures that were stored still count
  // as items. The connection remains usable.
  if (res->WrittenCount != static_cast<int>(req.Measures.size()) || res->ErrorCode != 0) {
    task.Fail(fmt::format("append to {}: {} of {} measures stored, error code {}", req.MetricID,
                          res->WrittenCount, req.Measures.size(), res->ErrorCode));
  }
  return true;
}

// One ingest connection: its metrics, their series, and its loop.
void IngestTask(const Target& t, const IngestOptions& o, int index, StartGate& gate, Task& task,
                std::atomic<int>* ingestersLeft = nullptr, std::atomic<bool>* stop = nullptr) {
  std::string err;
  auto conn = Dial(t, err);
  FinishGuard finish(gate);
  // The last ingester to leave stops the readers that run beside the ingest.
  struct LastOut {
    // This object is declared after the finish guard and so is destroyed before it. The order is
    // essential: the guard blocks until the main thread has seen all tasks finish, and the readers
    // do not finish until stop is set, so the reverse order would hold everyone up until the
    // readers reach their own limits.
    std::atomic<int>* left;
    std::atomic<bool>* stop;
    ~LastOut() {
      // fetch_sub returns the count before the subtraction, so 1 identifies the last one out. This
      // also happens after a failed set-up or a lost connection.
      if (left != nullptr && left->fetch_sub(1) == 1) stop->store(true);
    }
  } lastOut{ingestersLeft, stop};
  std::vector<Series> series;
  // Metrics are dealt out in strides: with 10 metrics and 4 connections, index 1 takes the offsets
  // 1, 5 and 9. No two tasks share a metric, which keeps each series in order.
  for (int m = index; conn && m < o.Set.Metrics; m += o.Conns)
    series.emplace_back(t.Seed, o.Set.FirstID + static_cast<uint32_t>(m), t.Start, t.Interval);
  std::optional<std::string> setupError;
  if (!conn) setupError = err;
  // Metrics are created before the gate, so this work is not part of the timed phase. The first
  // failure ends the loop.
  for (size_t k = 0; !setupError && o.Create && k < series.size(); ++k)
    setupError = AddMetric(*conn, series[k].MetricID());

  const auto deadline = gate.Arrive(t.MaxSeconds, setupError);
  if (!deadline) return;
  proto::AppendMeasuresReq req;
  req.Measures.reserve(static_cast<size_t>(o.Batch));
  // An upper bound on the number of appends, so that the vector need not grow while requests are
  // being timed.
  task.latency.Reserve(series.size() * static_cast<size_t>(o.Set.Measures / o.Batch + 1));
  // Rounded up: 1000 measures in batches of 300 take (1000 + 299) / 300 = 4 rounds, and the last
  // one sends the remaining 100.
  const int rounds = (o.Set.Measures + o.Batch - 1) / o.Batch;
  for (int r = 0; r < rounds; ++r) {
    const int count = std::min(o.Batch, o.Set.Measures - r * o.Batch);
    // Each round visits all metrics of this connection before the next batch of any, so
    // consecutive appends go to different metrics when there are several.
    for (Series& s : series) {
      // The deadline is tested between requests; one that is under way is completed, so a phase
      // can last a little longer than the limit.
      if (Clock::now() >= *deadline) {
        task.timedOut = true;
        task.end = Clock::now();
        return;
      }
      req.MetricID = s.MetricID();
      req.Measures.resize(static_cast<size_t>(count));
      s.Fill(req.Measures);
      if (!TimedAppend(*conn, req, task)) {
        task.end = Clock::now();
        return;
      }
    }
  }
  task.end = Clock::now();
}

bin::Result<void> CheckSet(const MetricSet& s) {
  if (s.Metrics <= 0) return bin::Fail("no metrics");
  // The sum is formed in 64 bits because it would wrap in 32. The last ID counts, not the one
  // after it: a first ID of 4294967295 is accepted with one metric and refused with two.
  if (static_cast<uint64_t>(s.FirstID) + static_cast<uint64_t>(s.Metrics) - 1 > UINT32_MAX)
    return bin::Fail("metric IDs beyond 2^32-1");
  return {};
}

// Returns the local calendar date of a Unix time, moved by addDays days.
proto::TimeBound LocalDate(uint32_t unix, int addDays) {
  time_t tt = static_cast<time_t>(unix);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // mktime brings an overflowing day back into range, so 31 January plus one day becomes 1
  // February. Noon keeps a clock change from pushing the result onto a neighbouring date, and -1
  // leaves it to the library to find out whether summer time applies.
  tm.tm_mday += addDays;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  time_t moved = std::mktime(&tm);
  localtime_r(&moved, &tm);
  return proto::TimeBound{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The requests of one reader; records are counted, not kept.
class ReadOp {
 public:
  ReadOp(const Target& t, const ReadOptions& o, uint64_t stream)
      : t(t), o(o), rng(StreamSeed(t.Seed, stream)) {
    // The time covered by one series in seconds: 96 measures at 900 s make 86400, one day. The
    // lower bounds of 1 here and for days keep the subtraction below from wrapping and give Below
    // a non-zero argument.
    const uint64_t span = static_cast<uint64_t>(std::max(o.Set.Measures, 1)) * t.Interval;
    days = std::max<uint64_t>(1, span / 86400);
    const uint32_t last = t.Start + static_cast<uint32_t>(span - t.Interval);
    periodsSince = LocalDate(t.Start, 0);
    // The date after that of the last measure, so that the last day lies before the upper bound.
    periodsUntil = LocalDate(last, 1);
    if (o.Kind == ReadKind::Current) {
      all.resize(static_cast<size_t>(o.Set.Metrics));
      std::iota(all.begin(), all.end(), o.Set.FirstID);
    }
  }

  // Sends one request and reads its whole answer. Returns the records received.
  client::Result<size_t> Do(client::Client& c) {
    // The ID is drawn for every kind, even for Current, which does not use it. Adding or moving a
    // draw changes which requests a given seed produces.
    const uint32_t id = o.Set.FirstID + static_cast<uint32_t>(rng.Below(o.Set.Metrics));
    const bool cumulative = MetricTypeOf(id) == Cumulative;
    switch (o.Kind) {
      case ReadKind::Full:
        if (cumulative) return Count(c.ListAllCumulativeMeasures(id));
        return Count(c.ListAllInstantMeasures(id));
      case ReadKind::Range: {
        // Windows are one day long and start whole days after the first measure. A span of 200000
        // s gives 2 days, so the offset is 0 or 86400 and the incomplete third day is not chosen.
        const uint32_t since = t.Start + static_cast<uint32_t>(rng.Below(days) * 86400);
        const uint32_t until = since + 86400;
        if (cumulative) return Count(c.ListCumulativeMeasures({id, since, until}));
        return Count(c.ListInstantMeasures({id, since, until}));
      }
      case ReadKind::Periods:
        if (cumulative)
          return Count(c.ListCumulativePeriods({id, periodsSince, periodsUntil, GroupByDay, 0}));
        return Count(c.ListInstantPeriods({id, periodsSince, periodsUntil, GroupByDay,
                                           AggregateMin | AggregateMax | AggregateAvg, 0}));
      case ReadKind::Current:
        return Count(c.ListCurrentValues(PickIDs()));
    }
    return 0;
  }

 private:
  template <class T>
  static client::Result<size_t> Count(client::Result<std::vector<T>> r) {
    // Brings the differently typed answers down to a count; the records themselves are freed on
    // return.
    if (!r) return std::unexpected(r.error());
    return r->size();
  }

  // Returns CurrentIDs distinct metrics of the set in random order (all when fewer).
  std::span<const uint32_t> PickIDs() {
    const size_t n = std::min(all.size(), static_cast<size_t>(o.CurrentIDs));
    // A partial shuffle: place i is swapped with a random place from i onwards, so no ID is picked
    // twice. With 5 IDs and i = 2, Below(3) selects one of the places 2 to 4. The list remains a
    // permutation and needs no reset between calls. The returned span points into it, so the next
    // call changes what it shows.
    for (size_t i = 0; i < n; ++i) std::swap(all[i], all[i + rng.Below(all.size() - i)]);
    return std::span<const uint32_t>(all.data(), n);
  }

  // Both are references, so the target and the options must outlive this object.
  const Target& t;
  const ReadOptions& o;
  Rng rng;
  uint64_t days = 1;
  proto::TimeBound periodsSince;
  proto::TimeBound periodsUntil;
  std::vector<uint32_t> all;
};

// One reader connection: up to requests reads, fewer when stop is set or at the deadline.
void ReadTask(const Target& t, const ReadOptions& o, uint64_t stream, int requests, StartGate& gate,
              const std::atomic<bool>* stop, Task& task) {
  std::string err;
  auto conn = Dial(t, err);
  FinishGuard finish(gate);
  std::optional<std::string> setupError;
  if (!conn) setupError = err;
  // Built before the gate, because filling the ID list of a large set takes time that should not
  // be measured.
  ReadOp op(t, o, stream);
  const auto deadline = gate.Arrive(t.MaxSeconds, setupError);
  if (!deadline) return;
  // The cap matters in the mixed run, where requests is a very large limit and not an expected
  // count; reserving for all of it would waste memory in each reader.
  task.latency.Reserve(static_cast<size_t>(std::min(requests, 1 << 20)));
  for (int i = 0; i < requests; ++i) {
    // Relaxed order is enough, since the flag announces no other data. Seeing it late costs at
    // most some extra reads.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    if (Clock::now() >= *deadline) {
      task.timedOut = true;
      break;
    }
    const Clock::time_point t0 = Clock::now();
    auto r = op.Do(*conn);
    task.latency.Add(Nanos(Clock::now() - t0));
    ++task.requests;
    if (!r) {
      task.Fail(r.error().Text());
      // A refusal by the server is booked and reading goes on with the next request; any other
      // error ends this reader.
      if (r.error().ServerError() == nullptr) break;
      continue;
    }
    task.items += static_cast<int64_t>(*r);
  }
  task.end = Clock::now();
}

uint64_t ReaderStream(ReadKind k, int index) {
  // Metric IDs fill 32 bits and serve as stream numbers themselves, so bit 40 keeps the readers'
  // streams apart from them. Kind and index have separate bits below it: kind 1 with index 2 gives
  // 2^40 + 2^32 + 2.
  return (uint64_t{1} << 40) | (static_cast<uint64_t>(k) << 32) | static_cast<uint64_t>(index);
}

bin::Result<void> CheckIngest(const IngestOptions& o) {
  if (auto r = CheckSet(o.Set); !r) return r;
  if (o.Conns < 1) return bin::Fail("no connections");
  // The test for less than 1 has to come first, since a negative batch would turn into a huge
  // number in the cast. It also protects the divisions by the batch size in IngestTask.
  if (o.Batch < 1 || static_cast<size_t>(o.Batch) > client::MaxRequestItems)
    return bin::Fail(fmt::format("batch must lie in [1, {}]", client::MaxRequestItems));
  if (o.Set.Measures < 1) return bin::Fail("no measures");
  return {};
}

}  // namespace

std::string ReadPhaseName(ReadKind k) {
  switch (k) {
    case ReadKind::Full:
      return "read-full";
    case ReadKind::Range:
      return "read-range";
    case ReadKind::Periods:
      return "read-periods";
    case ReadKind::Current:
      return "read-current";
  }
  // Reached just for a value outside the enumeration.
  return "read";
}

bin::Result<ReadKind> ParseReadKind(std::string_view s) {
  if (s == "full") return ReadKind::Full;
  if (s == "range") return ReadKind::Range;
  if (s == "periods") return ReadKind::Periods;
  if (s == "current") return ReadKind::Current;
  return bin::Fail(fmt::format("unknown read kind {:?} (full, range, periods, current)", s));
}

bin::Result<Phase> RunIngest(const Target& t, const IngestOptions& o) {
  if (auto r = CheckIngest(o); !r) return bin::Fail(r.error());
  // More connections than metrics would leave some with nothing to send.
  const int conns = std::min(o.Conns, o.Set.Metrics);
  std::vector<Task> tasks(static_cast<size_t>(conns));
  StartGate gate(conns);
  IngestOptions opts = o;
  // IngestTask uses this count as its stride, so it must equal the number of threads, or some
  // metrics would be left out.
  opts.Conns = conns;
  // The threads refer to the tasks, the options and the gate above; RunPhase joins them before
  // these locals go.
  std::vector<std::jthread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&, i] { IngestTask(t, opts, i, gate, tasks[i]); });
  return RunPhase(t, gate, threads, tasks, "ingest", "measures");
}

bin::Result<Phase> RunCreate(const Target& t, const MetricSet& set, int conns) {
  if (auto r = CheckSet(set); !r) return bin::Fail(r.error());
  if (conns < 1) return bin::Fail("no connections");
  conns = std::min(conns, set.Metrics);
  std::vector<Task> tasks(static_cast<size_t>(conns));
  StartGate gate(conns);
  std::vector<std::jthread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      Task& task = tasks[i];
      std::string err;
      auto conn = Dial(t, err);
      FinishGuard finish(gate);
      std::optional<std::string> setupError;
      if (!conn) setupError = err;
      const auto deadline = gate.Arrive(t.MaxSeconds, setupError);
      if (!deadline) return;
      task.latency.Reserve(static_cast<size_t>(set.Metrics / conns + 1));
      // The same stride as in the ingest, but here creating a metric is itself the timed request
      // and so happens after the gate.
      for (int m = i; m < set.Metrics; m += conns) {
        if (Clock::now() >= *deadline) {
          task.timedOut = true;
          break;
        }
        const uint32_t id = set.FirstID + static_cast<uint32_t>(m);
        const Clock::time_point t0 = Clock::now();
        const std::optional<std::string> e = AddMetric(*conn, id);
        task.latency.Add(Nanos(Clock::now() - t0));
        ++task.requests;
        // AddMetric returns text alone, which does not tell a refusal from a broken connection, so
        // any error ends this task.
        if (e) {
          task.Fail(*e);
          break;
        }
        ++task.items;
      }
      task.end = Clock::now();
    });
  }
  return RunPhase(t, gate, threads, tasks, "create", "metrics");
}

// Sockets held open for a phase, closed when it goes.
struct IdleSockets {
  std::vector<int> fds;
  IdleSockets() = default;
  // Copying is ruled out because two owners would close the same descriptors twice.
  IdleSockets(const IdleSockets&) = delete;
  IdleSockets& operator=(const IdleSockets&) = delete;
  ~IdleSockets() {
    for (int fd : fds) ::close(fd);
  }
};

// Opens n connections to t and has each served one request (a metric lookup), so that the
// server has taken every one of them before the phase starts.
bin::Result<void> OpenIdle(const Target& t, int n, uint32_t id, IdleSockets& out) {
  const size_t colon = t.Address.rfind(':');
  if (colon == std::string::npos) return bin::Fail("address without a port: " + t.Address);
  std::string host = t.Address.substr(0, colon);
  // inet_pton takes numeric addresses and resolves no names, so the local names are replaced
  // first.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(t.Address.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return bin::Fail("idle connections need an IPv4 address: " + t.Address);
  // The request is a type byte followed by the ID with its lowest byte first: 0x01020304 is sent
  // as 04 03 02 01.
  const uint8_t req[5] = {proto::TypeGetMetric, static_cast<uint8_t>(id),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 24)};
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return bin::Fail(fmt::format("idle connection {}: socket: {}", i, std::strerror(errno)));
    // Stored before connecting, so that the owner closes the socket on the error paths as well.
    out.fds.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
      return bin::Fail(fmt::format("idle connection {}: connect: {}", i, std::strerror(errno)));
    // With MSG_NOSIGNAL a connection closed by the other side gives an error here instead of a
    // signal that would end the process.
    if (::send(fd, req, sizeof(req), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req)))
      return bin::Fail(fmt::format("idle connection {}: send: {}", i, std::strerror(errno)));
  }
  // The replies: a metric value (7 bytes) or an error (3 bytes).
  for (int i = 0; i < n; ++i) {
    uint8_t reply[7];
    // The first byte decides how long the reply is, so one byte is requested at first and the
    // target is then raised to 7 or 3. A stream may deliver a reply in pieces, hence the loop.
    size_t want = 1;
    for (size_t got = 0; got < want;) {
      const ssize_t r = ::recv(out.fds[static_cast<size_t>(i)], reply + got, want - got, 0);
      if (r <= 0) return bin::Fail(fmt::format("idle connection {}: no reply", i));
      got += static_cast<size_t>(r);
      if (got == 1) want = reply[0] == proto::RespValue ? 7 : 3;
    }
  }
  return {};
}

bin::Result<Phase> RunSmallAppends(const Target& t, const SmallAppendOptions& o) {
  // The clients are checked as if they were metrics, since each one appends to its own: this
  // refuses a count below 1 and IDs that would run past the range.
  if (auto r = CheckSet(MetricSet{o.FirstID, o.Clients, 0}); !r) return bin::Fail(r.error());
  if (o.Requests < 1) return bin::Fail("no requests");
  IdleSockets idle;
  std::optional<IdleConns> idleCost;
  // The readings enclose OpenIdle, which returns once all replies are in, so the second one
  // includes what the server set up for these connections. A failed reading leaves its field at 0.
  if (o.Idle > 0) {
    IdleConns cost{.Count = o.Idle};
    if (t.ServerPid > 0)
      if (auto m = ReadServerMemory(t.ServerPid)) cost.RssBeforeKiB = m->RssKiB;
    if (auto r = OpenIdle(t, o.Idle, o.FirstID, idle); !r) return bin::Fail(r.error());
    if (t.ServerPid > 0)
      if (auto m = ReadServerMemory(t.ServerPid)) cost.RssAfterKiB = m->RssKiB;
    idleCost = cost;
  }
  std::vector<Task> tasks(static_cast<size_t>(o.Clients));
  StartGate gate(o.Clients);
  std::vector<std::jthread> threads;
  for (int i = 0; i < o.Clients; ++i) {
    threads.emplace_back([&, i] {
      Task& task = tasks[i];
      const uint32_t id = o.FirstID + static_cast<uint32_t>(i);
      std::string err;
      auto conn = Dial(t, err);
      FinishGuard finish(gate);
      std::optional<std::string> setupError;
      if (!conn) setupError = err;
      if (!setupError && o.Create) setupError = AddMetric(*conn, id);
      Series series(t.Seed, id, t.Start, t.Interval);
      // One request with a single measure is reused; the loop replaces the measure and so
      // allocates nothing between timings.
      proto::AppendMeasuresReq req{id, {proto::Measure{}}};
      const auto deadline = gate.Arrive(t.MaxSeconds, setupError);
      if (!deadline) return;
      task.latency.Reserve(static_cast<size_t>(o.Requests));
      for (int n = 0; n < o.Requests; ++n) {
        if (Clock::now() >= *deadline) {
          task.timedOut = true;
          break;
        }
        req.Measures[0] = series.Next();
        // After a refusal by the server the loop goes on with the next measure; the refused one is
        // not sent again.
        if (!TimedAppend(*conn, req, task)) break;
      }
      task.end = Clock::now();
    });
  }
  auto p = RunPhase(t, gate, threads, tasks, "small-appends", "measures");
  if (p) p->Idle = idleCost;
  return p;
}

bin::Result<Phase> RunReads(const Target& t, const ReadOptions& o) {
  if (auto r = CheckSet(o.Set); !r) return bin::Fail(r.error());
  if (o.Conns < 1 || o.Requests < 1) return bin::Fail("no connections or no requests");
  // With no more connections than requests, each connection has at least one to send.
  const int conns = std::min(o.Conns, o.Requests);
  std::vector<Task> tasks(static_cast<size_t>(conns));
  StartGate gate(conns);
  std::vector<std::jthread> threads;
  for (int i = 0; i < conns; ++i) {
    // The remainder goes to the first connections: 10 requests over 4 connections are split 3, 3,
    // 2, 2.
    const int requests = o.Requests / conns + (i < o.Requests % conns ? 1 : 0);
    threads.emplace_back([&, i, requests] {
      ReadTask(t, o, ReaderStream(o.Kind, i), requests, gate, nullptr, tasks[i]);
    });
  }
  return RunPhase(t, gate, threads, tasks, ReadPhaseName(o.Kind), "records");
}

bin::Result<std::vector<Phase>> RunMixed(const Target& t, const IngestOptions& ingest,
                                         const std::vector<ReadKind>& reads, int readersPerKind) {
  if (auto r = CheckIngest(ingest); !r) return bin::Fail(r.error());
  if (readersPerKind < 1 || reads.empty()) return bin::Fail("no readers");
  const int conns = std::min(ingest.Conns, ingest.Set.Metrics);
  IngestOptions opts = ingest;
  opts.Conns = conns;
  std::vector<ReadOptions> readOpts;
  // The list is complete before any thread starts, because readers keep references to its elements
  // and a growing vector would move them.
  for (ReadKind k : reads) readOpts.push_back(ReadOptions{ingest.Set, k, 1, 1, 1000});
  const int readers = static_cast<int>(reads.size()) * readersPerKind;
  std::vector<Task> ingestTasks(static_cast<size_t>(conns));
  std::vector<Task> readTasks(static_cast<size_t>(readers));
  // Ingesters and readers share one gate, so reads begin together with the appends. The count must
  // match the threads started below, or the gate would not open.
  StartGate gate(conns + readers);
  std::atomic<bool> stop{false};
  std::atomic<int> ingestersLeft{conns};
  // A reader stops when the ingest has ended; this cap only bounds a reader that the
  // ingest would otherwise never stop.
  constexpr int kMaxReads = 10000000;
  std::vector<std::jthread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back(
        [&, i] { IngestTask(t, opts, i, gate, ingestTasks[i], &ingestersLeft, &stop); });
  }
  for (int r = 0; r < readers; ++r) {
    // Kinds alternate over the readers: with 2 kinds, readers 0 to 3 get the kinds 0, 1, 0, 1. The
    // stream number uses r itself, so readers of one kind still draw different requests.
    const size_t kind = static_cast<size_t>(r) % reads.size();
    threads.emplace_back([&, r, kind] {
      ReadTask(t, readOpts[kind], ReaderStream(reads[kind], r), kMaxReads, gate, &stop,
               readTasks[r]);
    });
  }
  CPUMeter cpu(t.ServerPid);
  // RunGate is used directly because this one run is split into several phases, all with the same
  // start.
  const Clock::time_point start = RunGate(gate, cpu, threads);
  if (auto e = gate.Error()) return bin::Fail(*e);

  // The server's CPU is shared by all tasks: it is booked on the ingest phase.
  std::vector<Phase> phases;
  phases.push_back(Collect("ingest", "measures", ingestTasks, start));
  cpu.Book(phases.back());
  for (size_t k = 0; k < reads.size(); ++k) {
    std::vector<Task> ofKind;
    // The stride mirrors how kinds were assigned: with 3 kinds and 2 readers each, kind 1 owns the
    // slots 1 and 4.
    for (size_t r = k; r < readTasks.size(); r += reads.size())
      ofKind.push_back(std::move(readTasks[r]));
    phases.push_back(Collect(ReadPhaseName(reads[k]), "records", ofKind, start));
  }
  return phases;
}

bin::Result<void> WriteCSV(const Target& t, const MetricSet& set, const std::string& dir,
                           const std::string& label) {
  if (auto r = CheckSet(set); !r) return r;
  // An existing directory is accepted, and files of the same label in it are overwritten.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return bin::Fail(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  const std::string metricsPath = fmt::format("{}/{}.metrics.csv", dir, label);
  const std::string measuresPath = fmt::format("{}/{}.measures.csv", dir, label);
  auto open = [](const std::string& path) {
    // The deleter closes the file on every return path; unique_ptr does not call it for a null
    // pointer.
    return std::unique_ptr<FILE, int (*)(FILE*)>(std::fopen(path.c_str(), "w"), &std::fclose);
  };
  auto metrics = open(metricsPath);
  if (!metrics) return bin::Fail(fmt::format("create {}: {}", metricsPath, std::strerror(errno)));
  auto measures = open(measuresPath);
  if (!measures) return bin::Fail(fmt::format("create {}: {}", measuresPath, std::strerror(errno)));

  fmt::print(metrics.get(), "metric_id,type,frac_digits\n");
  fmt::print(measures.get(), "metric_id,timestamp,value\n");
  fmt::memory_buffer buf;
  for (int m = 0; m < set.Metrics; ++m) {
    const uint32_t id = set.FirstID + static_cast<uint32_t>(m);
    fmt::print(metrics.get(), "{},{},{}\n", id,
               MetricTypeOf(id) == Cumulative ? "cumulative" : "instant", FracDigits);
    // Built from the same seed, start and interval as in the ingest, so the rows equal the
    // measures that a load of this set sends.
    Series s(t.Seed, id, t.Start, t.Interval);
    for (int i = 0; i < set.Measures; ++i) {
      const proto::Measure x = s.Next();
      // Two decimals lose nothing, since values are whole hundredths.
      fmt::format_to(std::back_inserter(buf), "{},{},{:.2f}\n", id, x.Timestamp, x.Value);
      // Rows gather in memory and are written whenever they exceed 1 MiB, which bounds memory use
      // however large the set is.
      if (buf.size() > (1 << 20)) {
        std::fwrite(buf.data(), 1, buf.size(), measures.get());
        buf.clear();
      }
    }
  }
  // Writes the rows left since the last full buffer.
  std::fwrite(buf.data(), 1, buf.size(), measures.get());
  // Flushing here brings out write errors such as a full disk while they can still be returned, as
  // the result of the later fclose is dropped. ferror also reports failures of the earlier writes,
  // whose results are not tested.
  if (std::fflush(metrics.get()) != 0 || std::fflush(measures.get()) != 0 ||
      std::ferror(metrics.get()) || std::ferror(measures.get()))
    return bin::Fail(fmt::format("write {}: failed", dir));
  return {};
}

}  // namespace zolt::loadgen
