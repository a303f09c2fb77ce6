/*
 * Counts observations into histogram buckets and turns the shared counters into exposition text.
 * Observe bumps a single bucket, and the running totals the format wants are summed later in Read,
 * so that cost falls on the reader. Render walks a fixed list of series: family writes the header
 * lines, sample or histogram the value lines below them, all appended to one string. Each figure
 * is loaded on its own with relaxed order, so one text may mix slightly different moments.
 */
#include "stats/stats.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "file/file.h"

namespace zolt::stats {

// Bounds past the first maxBuckets are dropped, which leaves counts_ a slot for each bound kept
// and one for +Inf. Observe and Read rely on this and index counts_ without a check.
Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds.begin(), bounds.begin() + std::min(bounds.size(), maxBuckets)) {}

void Histogram::Observe(double v) {
  // Stops at the first bound that is not below v, as a bucket includes its own bound. In
  // batchRequests 3 passes 1 and 2 and lands in slot 2 (le 4), 4 lands there too, and 5000 passes
  // all twelve bounds into slot 12, the +Inf bucket.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A compare-and-swap loop: not every standard library has fetch_add for doubles.
  double sum = sum_.load(std::memory_order_relaxed);
  // A failed exchange reloads sum with the current total, so sum + v is computed afresh on the
  // next turn and no other task's addition is lost.
  while (!sum_.compare_exchange_weak(sum, sum + v, std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  // Goes one slot past the bounds to take in +Inf. Slots holding 2, 0 and 3 become 2, 2 and 5, so
  // the last entry is also the count of all observations.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Loaded apart from the buckets: an Observe running meanwhile may show in one and not yet in the
  // other.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// Each list must ascend, since Observe stops at the first bound that fits. The bounds of the three
// time histograms are in seconds.
Stats::Stats()
    : batchRequests{1, 2, 4, 8, 16, 32, 48, 64, 128, 256, 1024, 4096},
      syncSeconds{0.0001, 0.00025, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.1, 1},
      rotationSeconds{0.01, 0.05, 0.1, 0.5, 1, 5, 30},
      snapshotSeconds{0.01, 0.05, 0.1, 0.5, 1, 5, 30} {}

namespace {

// Appends one family: its help and type lines, then the lines `body` adds.
template <class Body>
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            Body body) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  body();
}

template <class V>
void sample(std::string& out, std::string_view name, std::string_view labels, V v) {
  // In the second format the doubled braces print as literal ones around the labels, as in
  // marvek_pages{file="data"} 7. Labels go out as given, so the caller has already quoted and
  // escaped them.
  if (labels.empty())
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, v);
  else
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, v);
}

void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  family(out, name, "histogram", help, [&] {
    // One Read serves all the lines, so the +Inf bucket and _count show the same number, as the
    // format requires.
    const Histogram::Snapshot s = h.Read();
    for (size_t i = 0; i < s.bounds.size(); ++i)
      fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, s.bounds[i],
                     s.cumulative[i]);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name,
                   s.cumulative.back());
    fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name, s.sum, name,
                   s.cumulative.back());
  });
}

template <class T>
T load(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}

// A label value with backslash, quote and line end escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // The added backslash goes out first and the character itself follows below. A line end is
    // replaced altogether, because a raw one would cut the sample line in two.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Render(const Stats& s, const Process& p) {
  std::string out;
  out.reserve(8192);
  // Indexed by the value of Outcome, so the order here must follow its enumerators.
  static constexpr std::string_view outcomeNames[outcomes] = {"ok", "refused", "failed"};
  family(out, "marvek_requests_total", "counter", "Requests served, by type and outcome.", [&] {
    for (size_t t = 0; t < s.requests.size(); ++t) {
      // A type without a name gets no series. A named one gets all three outcomes, even those
      // still at 0.
      if (s.requestNames[t].empty()) continue;
      for (size_t o = 0; o < outcomes; ++o)
        sample(out, "marvek_requests_total",
               fmt::format("type=\"{}\",outcome=\"{}\"", s.requestNames[t], outcomeNames[o]),
               load(s.requests[t][o]));
    }
  });
  family(out, "marvek_refusals_total", "counter", "Requests refused, by error.", [&] {
    // Starts at 1: slot 0, where Refusal also counts codes of 64 and above, gets no series.
    for (size_t c = 1; c < s.refusals.size(); ++c) {
      if (s.refusalNames[c].empty()) continue;
      sample(out, "marvek_refusals_total", fmt::format("error=\"{}\"", s.refusalNames[c]),
             load(s.refusals[c]));
    }
  });
  family(out, "marvek_measures_appended_total", "counter", "Measures stored by appends.",
         [&] { sample(out, "marvek_measures_appended_total", "", load(s.measuresAppended)); });
  family(out, "marvek_connections_open", "gauge", "Client connections open now.",
         [&] { sample(out, "marvek_connections_open", "", load(s.connectionsOpen)); });
  family(out, "marvek_connections_total", "counter", "Client connections accepted.",
         [&] { sample(out, "marvek_connections_total", "", load(s.connectionsTotal)); });
  family(out, "marvek_written_bytes_total", "counter", "Bytes written, by file.", [&] {
    sample(out, "marvek_written_bytes_total", "file=\"log\"", load(s.logBytes));
    sample(out, "marvek_written_bytes_total", "file=\"data\"", load(s.dataBytes));
    sample(out, "marvek_written_bytes_total", "file=\"index\"", load(s.indexBytes));
  });
  histogram(out, "marvek_batch_requests", "Changes per log packet (group commit).",
            s.batchRequests);
  histogram(out, "marvek_log_sync_seconds", "Time of the log's sync per packet.", s.syncSeconds);
  family(out, "marvek_rotations_total", "counter", "Log rotations.",
         [&] { sample(out, "marvek_rotations_total", "", load(s.rotations)); });
  histogram(out, "marvek_rotation_seconds", "Time of a log rotation, snapshot included.",
            s.rotationSeconds);
  family(out, "marvek_snapshots_total", "counter", "Snapshots written.",
         [&] { sample(out, "marvek_snapshots_total", "", load(s.snapshots)); });
  histogram(out, "marvek_snapshot_seconds", "Time to write a snapshot.", s.snapshotSeconds);
  family(out, "marvek_metrics", "gauge", "Metrics held.",
         [&] { sample(out, "marvek_metrics", "", load(s.metrics)); });
  family(out, "marvek_pages", "gauge", "Pages of the data and index files.", [&] {
    sample(out, "marvek_pages", "file=\"data\"", load(s.dataPages));
    sample(out, "marvek_pages", "file=\"index\"", load(s.indexPages));
  });
  family(out, "marvek_free_pages", "gauge", "Pages in the free lists.", [&] {
    sample(out, "marvek_free_pages", "file=\"data\"", load(s.freeDataPages));
    sample(out, "marvek_free_pages", "file=\"index\"", load(s.freeIndexPages));
  });
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory of the server.",
         [&] { sample(out, "process_resident_memory_bytes", "", p.residentBytes); });
  family(out, "process_start_time_seconds", "gauge", "Start of the server, Unix seconds.",
         [&] { sample(out, "process_start_time_seconds", "", p.startTime); });
  family(out, "marvek_uptime_seconds", "gauge", "Seconds since the server started.",
         [&] { sample(out, "marvek_uptime_seconds", "", p.uptime); });
  family(out, "marvek_build_info", "gauge", "The server's version and source revision.", [&] {
    // The value is a constant 1; the information is in the labels.
    sample(out, "marvek_build_info",
           fmt::format("version=\"{}\",revision=\"{}\"", labelValue(p.version),
                       labelValue(p.revision)),
           1);
  });
  return out;
}

int64_t ResidentBytes() {
  auto f = file::File::Open("/proc/self/statm", O_RDONLY, 0);
  if (!f) return -1;
  std::array<uint8_t, 128> buf{};
  bin::IoResult r = f->ReadSome(buf);
  // A failed read and an empty one both count as unknown.
  if (r.err || r.n <= 0) return -1;
  // statm: size resident shared ... in pages.
  const char* p = reinterpret_cast<const char*>(buf.data());
  const char* end = p + r.n;
  // The resident count is the second field, so parsing starts just after the first space;
  // from_chars skips no blanks itself and stops at the next one.
  const char* sp = std::find(p, end, ' ');
  if (sp == end) return -1;
  int64_t pages = 0;
  if (std::from_chars(sp + 1, end, pages).ec != std::errc()) return -1;
  // With 4096-byte pages, a line starting "12000 3500 800" gives 3500 * 4096 = 14336000 bytes.
  return pages * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace zolt::stats
