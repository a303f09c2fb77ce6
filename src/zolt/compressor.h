#pragma once
// The contract between the worker and the two stream compressors. The worker and the
// snapshot writer use the compressors only through these interfaces; all of them belong to
// the worker task.

#include <cstdint>
#include <memory>
#include <span>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "zolt/zolt.h"

namespace zolt {

struct NextTimestamp {
  uint32_t value = 0;
  bool done = false;
};

struct NextValue {
  double value = 0;
  bool done = false;
};

// Reads a timestamp stream newest first; once exhausted every call returns {0, true}.
class TimestampDecompressor {
 public:
  virtual ~TimestampDecompressor() = default;
  virtual NextTimestamp NextValue() = 0;
};

// Reads a value stream newest first; once exhausted every call returns {0, true}.
class ValueDecompressor {
 public:
  virtual ~ValueDecompressor() = default;
  virtual zolt::NextValue NextValue() = 0;
};

class TimestampCompressor {
 public:
  virtual ~TimestampCompressor() = default;
  // Applies the result of the last Evaluate for this timestamp.
  virtual void Append(int rewindOffset, std::span<const uint8_t> change, uint32_t timestamp) = 0;
  // Remembers the committed state before a batch of appends goes to storage.
  virtual void CaptureState() = 0;
  // Size of the committed stream: the captured one while a capture is held, else the current.
  virtual int CommitedSize() const = 0;
  // A reader of the committed stream, newest first; nullptr when the committed stream holds
  // no timestamp. The page buffer must outlive the decompressor.
  virtual std::unique_ptr<TimestampDecompressor> CreateDecompressor() const = 0;
  // Computes into tmp (at least 7 bytes) what appending timestamp would write.
  virtual TimeEvaluationReport Evaluate(std::span<uint8_t> tmp, uint32_t timestamp) const = 0;
  virtual void ForgetCapturedState() = 0;
  // Last appended timestamp; 0 for an empty stream.
  virtual uint32_t LastTimestamp() const = 0;
  // Starts an empty stream in a new page buffer, which must outlive the compressor.
  virtual void ReplaceBuffer(std::span<uint8_t> newbuf) = 0;
  // Seals the stream: puts the last timestamp where the first is kept; returns the first.
  virtual uint32_t ReplaceSinceWithUntil() = 0;
  virtual int Size() const = 0;
  // The stream's bytes except the `offset` bytes at its fixed end (a view).
  virtual std::span<const uint8_t> Tail(int offset) const = 0;
  // Writes exactly CommitedSize() bytes of the committed stream.
  virtual bin::Result<void> WriteCommitedTo(bin::Writer& w) const = 0;
};

class ValueCompressor {
 public:
  virtual ~ValueCompressor() = default;
  virtual void Append(int rewindOffset, std::span<const uint8_t> change, double value,
                      uint64_t delta) = 0;
  virtual void CaptureState() = 0;
  virtual int CommitedSize() const = 0;
  // A reader of the committed stream with the metric's conversions, newest first; nullptr
  // when the committed stream holds no value. The page buffer must outlive the decompressor.
  virtual std::unique_ptr<ValueDecompressor> CreateDecompressor(MetricType metricType,
                                                                uint8_t fracDigits) const = 0;
  // Computes into tmp (at least 19 bytes) what appending value would write.
  virtual ValueEvaluationReport Evaluate(std::span<uint8_t> tmp, double value) const = 0;
  virtual void ForgetCapturedState() = 0;
  // The newest value as the stream reads it back (at the metric's precision); 0 when empty.
  virtual double LastValue() const = 0;
  virtual void ReplaceBuffer(std::span<uint8_t> newbuf) = 0;
  virtual int Size() const = 0;
  virtual std::span<const uint8_t> Tail(int offset) const = 0;
  virtual bin::Result<void> WriteCommitedTo(bin::Writer& w) const = 0;
};

}  // namespace zolt
