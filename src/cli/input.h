#pragma once
// The input of an append: its bytes read through a buffer of its own, counted (for the
// progress line) with the line breaks passed (for the line numbers of errors); the sink the
// readers hand each measure to; and the choice between CSV and JSON from the first byte that
// is not blank. An Input belongs to one task at a time.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "bin/io/error.h"
#include "proto/proto.h"

namespace zolt::cli {

// Takes each measure a reader finds, with the number of the line it was read from (counted
// from 1); returns false to stop the reading there.
using MeasureSink = std::function<bool(const proto::Measure& measure, size_t line)>;

enum class InputFormat { CSV, JSON };

class Input {
 public:
  // Reads from in, which the caller keeps open while the Input lives and closes after. A
  // stream with a descriptor is read through it (a pipe's bytes are taken as they come), so
  // nothing may have been read through the stream's own buffer before.
  explicit Input(std::FILE* in) : in(in) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Returns the next byte without taking it, or EOF at the end or after a read failure.
  int Peek() {
    if (pos == len && !fill()) return EOF;
    return static_cast<unsigned char>(buf[pos]);
  }
  // Takes the next byte and returns it, or EOF.
  int Get() {
    const int c = Peek();
    if (c == EOF) return EOF;
    ++pos;
    ++consumed;
    if (c == '\n') ++lineBreaks;
    return c;
  }
  // Returns the bytes taken so far and the line breaks among them.
  uint64_t Consumed() const { return consumed; }
  size_t LineBreaks() const { return lineBreaks; }
  // Returns the read failure met, if any ("read: <reason>").
  const std::optional<bin::Error>& Failure() const { return failure; }

  // Takes the blanks (spaces, tabs, line breaks) at the front and returns the format the
  // next byte begins: JSON for '[' or '{', CSV for anything else and for an empty input.
  InputFormat SkipBlanksAndDetect();

 private:
  bool fill();

  std::FILE* const in;
  char buf[64 * 1024];
  size_t pos = 0;
  size_t len = 0;
  uint64_t consumed = 0;
  size_t lineBreaks = 0;
  std::optional<bin::Error> failure;
};

// Returns the number of bytes left to read from in when it is a regular file (its size less
// the offset it is read from), none for a pipe, a terminal or a socket.
std::optional<uint64_t> InputSize(std::FILE* in);

}  // namespace zolt::cli
