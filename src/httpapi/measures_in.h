#pragma once
// The bodies the API's writes take: a metric's description as a JSON object, and measures
// as CSV lines or JSON lines, read piece by piece as the body arrives and sent on in batches
// of at most 65535 measures, so that a body of any length holds only one batch in memory.
// A MeasuresIn belongs to the one handler thread that reads its body.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/error.h"
#include "httpapi/backend.h"
#include "proto/proto.h"

namespace zolt::httpapi {

// Returns the metric that {"metric": ID, "type": "instant"|"cumulative", "digits": D}
// describes, or what is wrong with the text.
std::expected<proto::AddMetricReq, std::string> ParseMetricJSON(std::string_view body);

enum class MeasuresFormat { CSV, JSONLines };

// The measures format of a request's Content-Type: CSV for text/csv (and for none), JSON
// lines for application/x-ndjson, application/jsonl and application/json; nullopt for others.
std::optional<MeasuresFormat> MeasuresFormatOf(std::string_view contentType);

class MeasuresIn {
 public:
  // The most measures sent in one batch, a line's longest length and a body's largest size.
  static constexpr size_t maxBatch = 65535;
  static constexpr size_t maxLine = 4096;
  static constexpr uint64_t maxBody = uint64_t{1} << 30;

  // Sends a batch of measures, oldest first, and returns what was stored of it.
  using Send = std::function<AppendOutcome(std::vector<proto::Measure>)>;
  MeasuresIn(MeasuresFormat format, Send send);
  MeasuresIn(const MeasuresIn&) = delete;
  MeasuresIn& operator=(const MeasuresIn&) = delete;

  // Takes the next piece of the body. Returns false once reading has stopped (a refused
  // measure, a bad line, a body past maxBody): the rest of the body is not needed.
  bool Feed(std::string_view piece);
  // True when reading stopped because the body grew past maxBody.
  bool TooLarge() const { return tooLarge; }

  // What a body came to. Stopped says why reading stopped early: Code is the refusal's wire
  // code (0 for a bad line or a body too large), Line the body's line (from 1) where it
  // stopped, Message the reason in words.
  struct Result {
    int64_t Stored = 0;
    bool Stopped = false;
    uint16_t Code = 0;
    uint64_t Line = 0;
    std::string Message;
  };
  // Reads the last line (one without a line end), sends the last batch and returns the
  // result. Called once, after the last Feed.
  Result Finish();

 private:
  // Reads one whole line; false once reading has stopped.
  bool line(std::string_view l);
  // Read one non-empty line: its measure, or none for a CSV header.
  bin::Result<std::optional<proto::Measure>> csvLine(std::string_view l);
  bin::Result<std::optional<proto::Measure>> jsonLine(std::string_view l);
  // Sends the batch; false when part of it was refused.
  bool send();
  void stop(uint16_t code, uint64_t at, std::string message);

  const MeasuresFormat format;
  const Send sender;
  std::string partial;  // the start of a line whose end has not arrived
  std::vector<proto::Measure> batch;
  std::vector<uint64_t> lines;  // the line of each measure in batch
  uint64_t lineNo = 0;
  uint64_t bodyBytes = 0;
  bool seenFirst = false;  // whether a CSV header may still come
  size_t timeColumn = 0;
  size_t valueColumn = 1;
  bool tooLarge = false;
  Result result;
};

}  // namespace zolt::httpapi
