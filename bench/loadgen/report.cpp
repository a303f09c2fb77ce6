/*
 * Renders a finished Report in two forms, JSON and an aligned table, from the same fields. Both
 * walk the parameters and phases in the order in which the report holds them and leave out
 * optional parts that are not set. Rates and ratios are derived here while printing, and each
 * division is guarded so that an empty phase prints 0 or drops the line. The JSON is assembled by
 * hand from format strings, so commas and braces have to balance across the pieces.
 */
#include "report.h"

#include <fmt/format.h>

#include <cmath>

#include "cli/output.h"

namespace zolt::loadgen {

using cli::JSONString;

namespace {

// A finite number with up to three decimals; JSON has no NaN or infinity.
std::string Num(double v) {
  if (!std::isfinite(v)) return "null";
  // Three fixed decimals guarantee a point, so stripping zeros cannot eat into the whole part:
  // 100.000 becomes "100." and then "100", and 12.500 becomes "12.5".
  std::string s = fmt::format("{:.3f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string LatencyJSON(const LatencySummary& l) {
  // Doubled braces are literal ones to fmt; the single pairs are the places for values.
  return fmt::format(R"({{"count":{},"mean":{},"p50":{},"p99":{},"p999":{},"max":{}}})", l.Count,
                     Num(l.MeanUs), Num(l.P50Us), Num(l.P99Us), Num(l.P999Us), Num(l.MaxUs));
}

std::string PhaseJSON(const Phase& p) {
  // The object stays open here: the optional members below each begin with their own comma, and
  // the closing brace is added last.
  std::string s = fmt::format(
      R"({{"name":{},"conns":{},"requests":{},"items":{},"item_unit":{},"errors":{},)"
      R"("seconds":{},"items_per_s":{},"requests_per_s":{},"timed_out":{},"latency_us":{})",
      JSONString(p.Name), p.Conns, p.Requests, p.Items, JSONString(p.ItemUnit), p.Errors,
      Num(p.Seconds), Num(p.ItemsPerSecond()), Num(p.RequestsPerSecond()),
      p.TimedOut ? "true" : "false", LatencyJSON(p.Latency));
  if (p.Requests > 0 && p.ItemUnit == "records")
    s += fmt::format(R"(,"records_per_request":{})",
                     Num(static_cast<double>(p.Items) / static_cast<double>(p.Requests)));
  if (p.CPU) {
    // Microseconds of server CPU per request: 0.5 s over 10000 requests gives 50.
    const double perRequest =
        p.Requests > 0 ? p.CPU->Seconds * 1e6 / static_cast<double>(p.Requests) : 0;
    // The part of the phase for which the busiest thread was running; a value near 1 means that it
    // kept one core occupied throughout.
    const double share = p.Seconds > 0 ? p.CPU->BusiestSeconds / p.Seconds : 0;
    s += fmt::format(
        R"(,"server_cpu":{{"seconds":{},"per_request_us":{},"busiest_thread_seconds":{},)"
        R"("busiest_thread_share":{},"busiest_tid":{}}})",
        Num(p.CPU->Seconds), Num(perRequest), Num(p.CPU->BusiestSeconds), Num(share),
        p.CPU->BusiestTid);
  }
  if (p.Idle) {
    // Growth of the server's resident size spread over the connections: from 20000 to 36000 KiB
    // with 1000 connections is 16 KiB each. The result is negative when the server shrank
    // meanwhile.
    const double each =
        p.Idle->Count > 0
            ? static_cast<double>(p.Idle->RssAfterKiB - p.Idle->RssBeforeKiB) / p.Idle->Count
            : 0;
    s += fmt::format(
        R"(,"idle":{{"conns":{},"rss_before_kib":{},"rss_after_kib":{},"kib_per_conn":{}}})",
        p.Idle->Count, p.Idle->RssBeforeKiB, p.Idle->RssAfterKiB, Num(each));
  }
  if (!p.FirstError.empty()) s += fmt::format(R"(,"first_error":{})", JSONString(p.FirstError));
  s += "}";
  return s;
}

std::string ParamText(const ParamValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

}  // namespace

double Phase::ItemsPerSecond() const {
  // A phase without duration would otherwise yield infinity or NaN.
  return Seconds > 0 ? static_cast<double>(Items) / Seconds : 0;
}

double Phase::RequestsPerSecond() const {
  return Seconds > 0 ? static_cast<double>(Requests) / Seconds : 0;
}

std::string ToJSON(const Report& r) {
  std::string s = fmt::format(R"({{"workload":{},"label":{},"params":{{)", JSONString(r.Workload),
                              JSONString(r.Label));
  for (size_t i = 0; i < r.Params.size(); ++i) {
    const auto& [key, value] = r.Params[i];
    if (i > 0) s += ",";
    s += JSONString(key) + ":";
    // Integers are written bare and texts quoted, so a script gets back the type that the
    // parameter was stored with.
    if (const auto* v = std::get_if<int64_t>(&value))
      s += std::to_string(*v);
    else
      s += JSONString(std::get<std::string>(value));
  }
  s += R"(},"phases":[)";
  for (size_t i = 0; i < r.Phases.size(); ++i) {
    if (i > 0) s += ",";
    s += PhaseJSON(r.Phases[i]);
  }
  // The key is present even without a reading, with null as its value; the reason follows as a
  // separate member when there is one.
  s += "],\"server_memory\":";
  if (r.Memory)
    s += fmt::format(R"({{"pid":{},"rss_kib":{},"hwm_kib":{}}})", r.Memory->Pid, r.Memory->RssKiB,
                     r.Memory->HwmKiB);
  else
    s += "null";
  if (!r.MemoryError.empty()) s += ",\"server_memory_error\":" + JSONString(r.MemoryError);
  s += "}";
  return s;
}

std::string ToTable(const Report& r) {
  std::string s = fmt::format("loadgen {}", r.Workload);
  // A label equal to the workload's name would just repeat the word before it.
  if (!r.Label.empty() && r.Label != r.Workload) s += fmt::format(" [{}]", r.Label);
  for (const auto& [key, value] : r.Params) s += fmt::format(" {}={}", key, ParamText(value));
  s += "\n";
  // The column widths here must match those of the row format below, or the headings drift from
  // their numbers.
  s += fmt::format("{:<16} {:>5} {:>9} {:>10} {:>7} {:>8} {:>12} {:>10} {:>9} {:>9} {:>9} {:>9}\n",
                   "phase", "conns", "requests", "items", "errors", "seconds", "items/s", "req/s",
                   "p50 us", "p99 us", "p99.9 us", "max us");
  for (const Phase& p : r.Phases) {
    s += fmt::format(
        "{:<16} {:>5} {:>9} {:>10} {:>7} {:>8.3f} {:>12.1f} {:>10.1f} {:>9.1f} {:>9.1f} {:>9.1f} "
        "{:>9.1f}{}\n",
        p.Name, p.Conns, p.Requests, p.Items, p.Errors, p.Seconds, p.ItemsPerSecond(),
        p.RequestsPerSecond(), p.Latency.P50Us, p.Latency.P99Us, p.Latency.P999Us, p.Latency.MaxUs,
        p.TimedOut ? "  (time limit)" : "");
    // The lines under a row start with an empty 16-wide field, which indents them past the phase
    // name. Cores are CPU seconds per second of the phase: 3 s used in 2 s print as 1.50 cores.
    if (p.CPU && p.Seconds > 0)
      s += fmt::format(
          "{:<16} server CPU: {:.3f} s ({:.2f} cores, {:.1f} us per request); busiest thread {} at "
          "{:.0f}%\n",
          "", p.CPU->Seconds, p.CPU->Seconds / p.Seconds,
          p.Requests > 0 ? p.CPU->Seconds * 1e6 / static_cast<double>(p.Requests) : 0.0,
          p.CPU->BusiestTid, 100 * p.CPU->BusiestSeconds / p.Seconds);
    if (p.ItemUnit == "records" && p.Requests > 0)
      s += fmt::format("{:<16} records per request: {:.1f}\n", "",
                       static_cast<double>(p.Items) / static_cast<double>(p.Requests));
    if (p.Idle)
      s += fmt::format(
          "{:<16} {} idle connections: server VmRSS {:.1f} -> {:.1f} MiB ({:.1f} KiB each)\n", "",
          p.Idle->Count, p.Idle->RssBeforeKiB / 1024.0, p.Idle->RssAfterKiB / 1024.0,
          p.Idle->Count > 0
              ? static_cast<double>(p.Idle->RssAfterKiB - p.Idle->RssBeforeKiB) / p.Idle->Count
              : 0.0);
    if (!p.FirstError.empty()) s += fmt::format("{:<16} first error: {}\n", "", p.FirstError);
  }
  // With neither a reading nor an error, the table has no memory line at all.
  if (r.Memory)
    s += fmt::format("server memory (pid {}): VmRSS {:.1f} MiB, VmHWM {:.1f} MiB\n", r.Memory->Pid,
                     r.Memory->RssKiB / 1024.0, r.Memory->HwmKiB / 1024.0);
  else if (!r.MemoryError.empty())
    s += fmt::format("server memory: {}\n", r.MemoryError);
  return s;
}

}  // namespace zolt::loadgen
