#pragma once
// The server's own figures for monitoring: counters, gauges and histograms that the tasks
// bump on their way (one relaxed atomic add, no lock, nothing allocated), and their text in
// the Prometheus exposition format, put together only when someone asks. The server owns one
// Stats; every task may update it and any task may render it.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::stats {

// A histogram over fixed upper bounds (ascending; the +Inf bucket is implied). Observe is
// safe from any task and costs a short scan of the bounds and two relaxed adds.
class Histogram {
 public:
  explicit Histogram(std::initializer_list<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf bucket (= count)
    double sum = 0;
  };
  // The counts as the exposition shows them; safe from any task.
  Snapshot Read() const;

 private:
  static constexpr size_t maxBuckets = 24;
  std::vector<double> bounds_;
  std::array<std::atomic<uint64_t>, maxBuckets + 1> counts_{};
  std::atomic<double> sum_{0};
};

// How a request ended.
enum class Outcome : uint8_t { Ok, Refused, Failed };
inline constexpr size_t outcomes = 3;

struct Stats {
  Stats();

  // ---- the connection tasks ----
  // Requests by message type and outcome; the names of the types served (set once at start).
  std::array<std::array<std::atomic<uint64_t>, outcomes>, 256> requests{};
  std::array<std::string_view, 256> requestNames{};
  // Refusals by error code (codes from 0 to 63).
  std::array<std::atomic<uint64_t>, 64> refusals{};
  std::array<std::string_view, 64> refusalNames{};
  std::atomic<uint64_t> measuresAppended{0};
  std::atomic<int64_t> connectionsOpen{0};
  std::atomic<uint64_t> connectionsTotal{0};

  // ---- the storage writer ----
  std::atomic<uint64_t> logBytes{0};    // bytes written to the logs
  std::atomic<uint64_t> dataBytes{0};   // bytes of data pages written
  std::atomic<uint64_t> indexBytes{0};  // bytes of index pages written
  Histogram batchRequests;              // items per log packet
  Histogram syncSeconds;                // the log's sync, per packet
  std::atomic<uint64_t> rotations{0};
  Histogram rotationSeconds;
  std::atomic<int64_t> freeDataPages{0};   // in the data free list
  std::atomic<int64_t> freeIndexPages{0};  // in the index free list
  std::atomic<int64_t> dataPages{0};       // pages the data file has
  std::atomic<int64_t> indexPages{0};      // pages the index file has
  std::atomic<int64_t> logNumber{0};       // the number of the log being written
  std::atomic<int64_t> logSize{0};         // its size in bytes

  // ---- the worker ----
  std::atomic<int64_t> metrics{0};  // metrics held
  std::atomic<uint64_t> snapshots{0};
  std::atomic<int64_t> snapshotNumber{0};  // the newest snapshot; 0 before the first
  Histogram snapshotSeconds;

  void Request(uint8_t type, Outcome o) {
    requests[type][static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
  }
  void Refusal(uint16_t code) {
    refusals[code < refusals.size() ? code : 0].fetch_add(1, std::memory_order_relaxed);
  }
};

// What the exposition shows beside the counters: the process's figures at the moment of
// rendering.
struct Process {
  std::string_view version;
  std::string_view revision;
  double startTime = 0;       // Unix seconds
  double uptime = 0;          // seconds
  int64_t residentBytes = 0;  // -1 when unknown
};

// The text of every series, in the Prometheus text exposition format (version 0.0.4).
std::string Render(const Stats& s, const Process& p);

// The resident memory of this process in bytes (from /proc/self/statm), -1 when unknown.
int64_t ResidentBytes();

}  // namespace zolt::stats
