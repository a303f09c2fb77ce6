// Reads JSON measures the way marvek's append does: the blanks at the front taken, then the
// JSON reader, with a sink that stops after a number of measures. The reader must not crash
// or hold more than a bounded part of the input, each measure must come with a line that
// exists and never goes back, and an error must name a line of the input.
//
// Input: byte 0 chooses the zone (bit 2) and after how many measures the sink stops (bits
// 3-7, 0 for never); the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/input.h"
#include "cli/measures_json.h"

namespace {

using namespace zolt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';

  std::FILE* f = ::fmemopen(text.data(), text.size(), "r");
  if (!f) return 0;
  cli::Input in(f);
  in.SkipBlanksAndDetect();
  const cli::Zone zone = mode & 4 ? cli::Zone::UTC : cli::Zone::Local;
  const size_t stopAfter = mode >> 3;

  size_t taken = 0, lastLine = 0;
  const cli::MeasureSink sink = [&](const proto::Measure&, size_t line) {
    if (line == 0 || line > lines) fail("a measure's line is not in the input");
    if (line < lastLine) fail("a measure's line goes back");
    lastLine = line;
    return stopAfter == 0 || ++taken < stopAfter;
  };
  auto r = cli::ReadJsonMeasures(in, zone, sink);
  std::fclose(f);
  if (!r) {
    size_t at = 0;
    if (std::sscanf(r.error().Text().c_str(), "line %zu: ", &at) != 1)
      fail("an error does not name its line");
    if (at == 0 || at > lines) fail("an error names a line that is not in the input");
  }
  return 0;
}
