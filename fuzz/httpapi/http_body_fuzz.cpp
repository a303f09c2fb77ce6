// Treats arbitrary bytes as what a client sends the HTTP API: a body of measures (CSV or JSON
// lines) arriving in pieces, a metric's description, and a record stream read back into
// rows. Reading must never fail but by its result: every batch holds at most 65535 measures,
// the stored count is what the batches took, and a stop names a line of the body.
//
// Input: byte 0 picks the measures format (bit 0) and the piece size (the rest, plus 1); the
// other bytes are the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "httpapi/measures_in.h"
#include "httpapi/text.h"

namespace {

using namespace zolt;
using namespace zolt::httpapi;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const MeasuresFormat format = (data[0] & 1) ? MeasuresFormat::JSONLines : MeasuresFormat::CSV;
  const size_t piece = static_cast<size_t>(data[0] >> 1) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  int64_t taken = 0;
  uint64_t lines = static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  // Refuses every third batch's last measure, as the worker refuses an expired one.
  int batches = 0;
  MeasuresIn in(format, [&](std::vector<proto::Measure> ms) {
    if (ms.empty() || ms.size() > MeasuresIn::maxBatch) fail("batch size");
    const bool refuse = ++batches % 3 == 0;
    const int64_t n = static_cast<int64_t>(ms.size()) - (refuse ? 1 : 0);
    taken += n;
    return AppendOutcome{refuse ? proto::ErrExpiredMeasure : uint16_t{0}, n};
  });
  for (size_t at = 0; at < body.size(); at += piece)
    if (!in.Feed(body.substr(at, piece))) break;
  const MeasuresIn::Result r = in.Finish();
  if (r.Stored != taken) fail("stored count");
  if (r.Stopped && (r.Line == 0 || r.Line > lines)) fail("stop line");
  if (r.Stopped && r.Message.empty()) fail("stop message");
  if (!r.Stopped && r.Code != 0) fail("code without a stop");

  (void)ParseMetricJSON(body);

  RecordText records(12, [](std::span<const uint8_t> rec) {
    if (rec.size() != 12) fail("record size");
    return true;
  });
  for (size_t at = 0; at < body.size(); at += piece) {
    const auto part = std::span(data + 1 + at, std::min(piece, body.size() - at));
    const bin::IoResult w = records.Write(part);
    if (!w.err && w.n != static_cast<int64_t>(part.size())) fail("short write without error");
    if (w.err) break;
  }
  return 0;
}
