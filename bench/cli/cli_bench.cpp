// Measures per second through the readers of append's input, from a text in memory: CSV and
// JSON (as a list prints them), with Unix and ISO times; and the cost of one progress update.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/input.h"
#include "cli/measures_csv.h"
#include "cli/measures_json.h"
#include "cli/progress.h"
#include "cli/times.h"

namespace zolt::cli {
namespace {

constexpr int kMeasures = 100000;
constexpr uint32_t kFirst = 1709251200;

std::string Text(bool json, bool unixTimes) {
  std::string s = json ? "[\n" : "time,value\n";
  for (int i = 0; i < kMeasures; ++i) {
    const uint32_t ts = kFirst + 10 * static_cast<uint32_t>(i);
    const std::string t =
        unixTimes ? std::to_string(ts) : FormatTime(ts, Zone::UTC, TimeStyle::ISO);
    const std::string v = std::to_string(i % 1000) + ".25";
    if (json)
      s += "  {\"time\": " + (unixTimes ? t : "\"" + t + "\"") + ", \"value\": " + v + "}" +
           (i + 1 < kMeasures ? ",\n" : "\n");
    else
      s += t + "," + v + "\n";
  }
  return json ? s + "]\n" : s;
}

void Read(benchmark::State& state, bool json, bool unixTimes) {
  std::string text = Text(json, unixTimes);
  size_t got = 0;
  const MeasureSink sink = [&](const proto::Measure&, size_t) {
    ++got;
    return true;
  };
  for (auto _ : state) {
    std::FILE* f = ::fmemopen(text.data(), text.size(), "r");
    Input in(f);
    in.SkipBlanksAndDetect();
    got = 0;
    auto r = json ? ReadJsonMeasures(in, Zone::UTC, sink) : ReadCsvMeasures(in, Zone::UTC, sink);
    std::fclose(f);
    if (!r || got != kMeasures) state.SkipWithError("the input did not read whole");
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_CsvUnixTimes(benchmark::State& state) {
  Read(state, false, true);
}
void BM_CsvIsoTimes(benchmark::State& state) {
  Read(state, false, false);
}
void BM_JsonUnixTimes(benchmark::State& state) {
  Read(state, true, true);
}
void BM_JsonIsoTimes(benchmark::State& state) {
  Read(state, true, false);
}
BENCHMARK(BM_CsvUnixTimes);
BENCHMARK(BM_CsvIsoTimes);
BENCHMARK(BM_JsonUnixTimes);
BENCHMARK(BM_JsonIsoTimes);

// An update between two drawings: one clock read and a compare.
void BM_ProgressUpdate(benchmark::State& state) {
  const Console console = SystemConsole();
  std::FILE* devnull = std::fopen("/dev/null", "w");
  Progress p(devnull, true, console, "measures", 1000);
  uint64_t n = 0;
  for (auto _ : state) p.Update(++n, 1);
  p.Finish();
  std::fclose(devnull);
}
BENCHMARK(BM_ProgressUpdate);

}  // namespace
}  // namespace zolt::cli
