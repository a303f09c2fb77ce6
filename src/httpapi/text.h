#pragma once
// The text of an API answer: rows of named columns as a JSON array of objects (one object a
// line, as `marvek --json` prints them) or as CSV with a header line, built into a buffer that
// goes to the client whenever it has grown past a chunk's size; and RecordText, which reads a
// list's record stream (transform/responder.h) and turns each record into a row as it
// arrives. Both belong to the one handler thread that answers the request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/io/io.h"

namespace zolt::httpapi {

enum class Format { JSON, CSV };

// Where an answer's bytes go; false when the client can no longer take them.
using Sink = std::function<bool(std::string_view bytes)>;

class Rows {
 public:
  // columns name the fields of every row; sink must outlive the rows. With single, the
  // answer is one row: a JSON object rather than an array.
  Rows(Format format, std::vector<std::string> columns, Sink sink, bool single = false);
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Each row: Begin, then one call per column in order, then End.
  void Begin();
  // Returns the buffer, after the field's separator and key, for the caller to append a
  // JSON number ("12", "-0.50") to.
  std::string& Number();
  void Text(std::string_view s);
  // A text that needs no escaping (a time, a name) appended by the caller between the two
  // calls: BeginText returns the buffer after the field's opening.
  std::string& BeginText();
  void EndText();
  void Null();
  // Ends the row; sends what the buffer holds once it has grown past the chunk size.
  // Returns false once the client can no longer take the answer.
  bool End();

  // Ends the answer ("[]" for a JSON answer without rows) and sends what is left; false when
  // the client did not take it.
  bool Finish();
  // Rows so far.
  uint64_t Count() const { return count; }

 private:
  void key();

  const Format format;
  const bool single;
  const std::vector<std::string> columns;
  // The JSON keys, quoted and followed by ": ".
  std::vector<std::string> keys;
  const Sink sink;
  std::string buf;
  size_t column = 0;
  uint64_t count = 0;
  bool failed = false;
};

// Reads a record stream written to it (in pieces of any size) and hands each record of
// recordSize bytes to onRecord, which returns false to stop the stream (the write then
// fails). The stream's end byte ends it: Ended() tells whether it arrived. A stream that is
// not a record stream fails the write.
class RecordText final : public bin::Writer {
 public:
  RecordText(size_t recordSize, std::function<bool(std::span<const uint8_t>)> onRecord);

  bin::IoResult Write(std::span<const uint8_t> p) override;
  bool Ended() const { return state == State::Ended; }

 private:
  enum class State { Header, Records, Ended };

  const size_t recordSize;
  const std::function<bool(std::span<const uint8_t>)> onRecord;
  State state = State::Header;
  // The bytes of a header or record split across writes.
  std::vector<uint8_t> part;
  uint32_t left = 0;  // records still to come in the current chunk
};

}  // namespace zolt::httpapi
