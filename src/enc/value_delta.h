#pragma once
// The value stream of a data page. It lies at the start of the page's payload and grows
// towards its end: the base (the page's first value as a forward var number), then the
// groups, oldest first, each its deltas (reverse var numbers, oldest first) followed by its
// header byte. A delta is a value's offset from the base at the metric's precision. The
// headers are those of the timestamp stream. Compressors and decompressors belong to the
// worker task; the recovery and the snapshot loader use the checked constructors.

#include <cassert>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "bin/little/little.h"
#include "enc/groups.h"
#include "zolt/values.h"
#include "zolt/zolt.h"

namespace zolt::enc {

// The number conversions of one metric (see zolt/values.h for how a value becomes its
// integer): cumulative metrics store the integer unsigned, every other kind signed in
// zig-zag form. Plain data, freely copied.
class ValueConversion {
 public:
  ValueConversion(MetricType metricType, uint8_t fracDigits);

  // The stored number of a base value.
  uint64_t toUint64(double value) const;
  // The stored offset of value from baseValue.
  uint64_t calcDelta(double baseValue, double value) const;
  // The value of a stored offset from a stored base: the two integers are added first and
  // the sum divided by coef, so the value reads back exactly as it was given.
  double toFloat64(uint64_t baseNumber, uint64_t delta) const;
  // Whether value, standing as a page's base, becomes an integer the stream holds and reads
  // back as the value (values::StoredValue says which).
  bool Holds(double value) const;
  // The stored number that a stored offset from a stored base reads back as, in the form
  // toUint64 gives (zig-zag for signed metrics): the two integers added with wrap-around.
  uint64_t addDelta(uint64_t baseNumber, uint64_t delta) const;
  // Whether a stored number (in toUint64's form) reads back as value at the metric's
  // precision: it is the value's own number, or, for a value with more fractional digits
  // than the metric keeps, the value rounded down or up to the precision. A value given at
  // the precision (within the correction of a unit) reads back only as itself; from
  // values::exactFrom units up, any number that reads back as the same double will do.
  bool readsBackAs(uint64_t stored, double value) const;

  double Coef() const { return coef; }
  bool IsCumulative() const { return cumulative; }

 private:
  double coef;
  bool cumulative;
};

// Reads a value stream from the newest value to the oldest. It views the stream's bytes,
// which must stay alive and unchanged while it reads; copying it copies the cursor.
class ValueDeltaDecompressor final {
 public:
  // An exhausted reader with the conversions of the metric; RestoreFromState aims it.
  ValueDeltaDecompressor(MetricType metricType, uint8_t fracDigits);

  // Aims the reader at the stream `state` describes (see ValueDeltaCompressor::CaptureState);
  // a base that cannot be read ends the process ("bug: get base value: ..."), as do
  // unreadable bytes met later. Use Open for stored bytes.
  void RestoreFromState(const ValueDeltaCapturedState& state);

  // A reader of a stored value stream (a head page's or a sealed page's, the same form).
  // Checks the whole stream first; a reader it returns never meets unreadable bytes.
  static bin::Result<ValueDeltaDecompressor> Open(MetricType metricType, uint8_t fracDigits,
                                                  std::span<const uint8_t> stream);
  // Decodes a stored value stream into out, newest first, in one pass that also checks it:
  // refuses what Open refuses, with the same error, before the caller uses any of out.
  // Returns how many values the stream holds; only values skip to skip + out.size() - 1
  // (0 the newest) are converted and written, to out[0] on, the rest are checked and counted.
  static bin::Result<size_t> Decode(MetricType metricType, uint8_t fracDigits,
                                    std::span<const uint8_t> stream, std::span<double> out,
                                    size_t skip = 0);

  // Returns the next older value; once the stream is exhausted, {0, true}.
  zolt::NextValue NextValue();

 private:
  void startGroup(uint8_t h) {
    isRun = h < flagLiteral;
    pending = GroupLength(h);
  }
  void readDelta();
  [[gnu::cold, gnu::noinline]] uint64_t readLongDelta();

  std::span<const uint8_t> buf;  // the stream without its newest header and newest delta
  ValueConversion conv;
  size_t pos = 0;    // read position, moving down from the end of buf
  size_t bound = 0;  // length of the base; reading stops there
  uint64_t baseNumber = 0;
  double lastValue = 0;
  bool isRun = false;
  int pending = 0;
  bool done = true;
  [[no_unique_address]] CopiedByMember copied;
};

// Writes the value stream of a metric's head page, in two steps per value: Evaluate
// computes the change into the caller's scratch without touching the stream, Append lays it
// down. The page buffer is not owned and must outlive the compressor (and any view it gave).
class ValueDeltaCompressor final {
 public:
  // An empty stream at the start of buf.
  ValueDeltaCompressor(MetricType metricType, uint8_t fracDigits, std::span<uint8_t> buf);
  // Rebuilds the compressor of a stream stored in the first payloadSize bytes of buf;
  // unreadable bytes end the process ("bug: get base value: ...", "bug: get last delta: ...").
  ValueDeltaCompressor(MetricType metricType, uint8_t fracDigits, std::span<uint8_t> buf,
                       int payloadSize);
  // The same, returning an error for bytes that do not form a value stream.
  static bin::Result<ValueDeltaCompressor> Restore(MetricType metricType, uint8_t fracDigits,
                                                   std::span<uint8_t> buf, int payloadSize);

  // What a compressor holds besides the stream's bytes and the metric's kind: enough to
  // rebuild it over the same bytes without reading them again. Plain data.
  struct Resume {
    int Size = 0;
    uint64_t BaseNumber = 0;
    uint64_t LastDelta = 0;
  };
  Resume Resumable() const { return Resume{pos, baseNumber, lastDelta}; }
  // Rebuilds the compressor that Resumable described over buf, whose first r.Size bytes
  // must be the stream it was taken from; reads none of them.
  ValueDeltaCompressor(MetricType metricType, uint8_t fracDigits, std::span<uint8_t> buf,
                       const Resume& r);

  ValueDeltaCompressor(ValueDeltaCompressor&&) = default;
  ValueDeltaCompressor& operator=(ValueDeltaCompressor&&) = default;
  ValueDeltaCompressor(const ValueDeltaCompressor&) = delete;
  ValueDeltaCompressor& operator=(const ValueDeltaCompressor&) = delete;

  // Whether the stream can take value where Evaluate put it (delta is the report's Delta) and
  // read it back as the value at the metric's precision: the value Holds as a base, and in a
  // stream that has a base already, base and offset add up to a number that readsBackAs the
  // value. False for what would be stored as another number (an offset outside the
  // stream's integers, or one whose rounding moves the value). Reads the stream's state
  // only; the caller refuses the value before it appends anything.
  bool Holds(double value, uint64_t delta) const {
    if (!conv.Holds(value)) return false;
    return pos <= 0 || conv.readsBackAs(conv.addDelta(baseNumber, delta), value);
  }
  // Whether value can open an empty stream, as a new page's base; the stream's state plays
  // no part.
  bool HoldsAsBase(double value) const { return conv.Holds(value); }

  // Applies the Evaluate result for this value (delta is the report's Delta); the stream
  // must not have changed since.
  void Append(int rewindOffset, std::span<const uint8_t> change, double value, uint64_t delta);
  // Remembers the committed stream; later appends leave the bytes it views alone.
  void CaptureState();
  int CommitedSize() const;
  // A reader of the committed stream with this compressor's conversions, newest first, by
  // value; nullopt when the committed stream holds no value. The page buffer must outlive
  // the reader.
  std::optional<ValueDeltaDecompressor> CreateDecompressor() const;
  // Writes into tmp (at least tmpValueSize bytes) the change that appending value makes, in
  // its stored order.
  ValueEvaluationReport Evaluate(std::span<uint8_t> tmp, double value) const;
  void ForgetCapturedState() { state.reset(); }
  // The newest value as the stream reads it back; 0 for an empty stream.
  double LastValue() const;
  // Starts an empty stream in newbuf. A held capture keeps describing the previous page,
  // whose buffer must stay alive and unchanged until ForgetCapturedState.
  void ReplaceBuffer(std::span<uint8_t> newbuf);
  // Goes on in newbuf, which must hold a copy of this stream at its start (a grown copy of
  // the buffer). A held capture keeps describing the previous buffer, which must stay alive
  // and unchanged until ForgetCapturedState.
  void MoveTo(std::span<uint8_t> newbuf) { buf = newbuf; }
  int Size() const { return pos; }
  // The stream's bytes after its first offset bytes; a view into the buffer.
  std::span<const uint8_t> Tail(int offset) const;
  // Writes the committed stream, exactly CommitedSize() bytes, as it lay in the buffer when
  // it was captured.
  bin::Result<void> WriteCommitedTo(bin::Writer& w) const;

 private:
  ValueDeltaCapturedState takeState() const;

  std::span<uint8_t> buf;
  ValueConversion conv;
  MetricType metricType;
  uint8_t fracDigits;
  int pos = 0;
  double baseValue = 0;     // the base as the stream reads it back
  uint64_t baseNumber = 0;  // the base as stored
  uint64_t lastDelta = 0;
  std::optional<ValueDeltaCapturedState> state;
  [[no_unique_address]] CopiedByMember copied;
};

// ---- hot paths ----------------------------------------------------------------------------

inline uint64_t ValueConversion::toUint64(double value) const {
  const double x = value * coef;
  const double y = values::Corrected(cumulative, x, x < 0 ? -x : x);
  if (cumulative) return values::TruncToUint64(y);
  return bin::little::EncodeZigZag(values::TruncToInt64(y));
}

// The offset carries the rounding error of the value itself, so the correction follows the
// value's magnitude, not the offset's.
inline uint64_t ValueConversion::calcDelta(double baseValue, double value) const {
  const double y = values::Corrected(cumulative, (value - baseValue) * coef,
                                     (value < 0 ? -value : value) * coef);
  if (cumulative) return values::TruncToUint64(y);
  return bin::little::EncodeZigZag(values::TruncToInt64(y));
}

inline bool ValueConversion::Holds(double value) const {
  return values::StoredValueAt(cumulative, coef, value).has_value();
}

inline uint64_t ValueConversion::addDelta(uint64_t baseNumber, uint64_t delta) const {
  if (cumulative) return baseNumber + delta;
  const uint64_t sum = static_cast<uint64_t>(bin::little::DecodeZigZag(baseNumber)) +
                       static_cast<uint64_t>(bin::little::DecodeZigZag(delta));
  return bin::little::EncodeZigZag(static_cast<int64_t>(sum));
}

inline bool ValueConversion::readsBackAs(uint64_t stored, double value) const {
  const uint64_t own = toUint64(value);
  if (stored == own) return true;
  const double x = value * coef;
  const double magnitude = x < 0 ? -x : x;
  if (magnitude >= values::exactFrom) return toFloat64(stored, 0) == value;
  // Given at the precision: only its own number.
  if (std::abs(x - std::round(x)) <= values::Correction(magnitude)) return false;
  // More digits than the metric keeps: the value rounded down or up. Below 2^48 units both
  // are exact integers.
  const double down = std::floor(x);
  if (cumulative)
    return (down >= 0 && stored == static_cast<uint64_t>(down)) ||
           stored == static_cast<uint64_t>(down + 1);
  const int64_t s = bin::little::DecodeZigZag(stored);
  return s == static_cast<int64_t>(down) || s == static_cast<int64_t>(down) + 1;
}

inline double ValueConversion::toFloat64(uint64_t baseNumber, uint64_t delta) const {
  if (cumulative) return static_cast<double>(baseNumber + delta) / coef;
  const uint64_t sum = static_cast<uint64_t>(bin::little::DecodeZigZag(baseNumber)) +
                       static_cast<uint64_t>(bin::little::DecodeZigZag(delta));
  return static_cast<double>(static_cast<int64_t>(sum)) / coef;
}

// Away from the base the number is decoded in place; near it, and for bytes that run out,
// the codec's checked reader takes over.
[[gnu::always_inline]] inline void ValueDeltaDecompressor::readDelta() {
  uint64_t d;
  if (pos - bound >= bin::little::MaxVarUint64Len) [[likely]] {
    const uint8_t* p = buf.data() + pos;
    d = 0;
    int i = 0;
    for (; i < 8; ++i) {
      const uint8_t c = p[-1 - i];
      d |= uint64_t{c & 0x7Fu} << (7 * i);
      if (c & 0x80) break;
    }
    if (i == 8) {
      d |= uint64_t{p[-9]} << 56;
      pos -= 9;
    } else {
      pos -= static_cast<size_t>(i + 1);
    }
  } else {
    d = readLongDelta();
  }
  lastValue = conv.toFloat64(baseNumber, d);
}

[[gnu::always_inline]] inline zolt::NextValue ValueDeltaDecompressor::NextValue() {
  if (done) return {0, true};
  const double v = lastValue;
  if (--pending <= 0) {
    if (bound < pos) {
      startGroup(buf[--pos]);
      readDelta();
    } else {
      done = true;
    }
  } else if (!isRun) {
    readDelta();
  }
  return {v, false};
}

[[gnu::always_inline]] inline ValueEvaluationReport ValueDeltaCompressor::Evaluate(
    std::span<uint8_t> tmp, double value) const {
  assert(tmp.size() >= static_cast<size_t>(maxValueChangeSize));
  uint8_t* out = tmp.data();
  int n;
  int rewind = 0;
  uint64_t d = 0;
  if (pos <= 0) {
    n = bin::little::EncodeVarUint64(out, conv.toUint64(value));
    out[n++] = flagLiteral;  // the delta 0 in reverse form
    out[n++] = flagLiteral;
  } else {
    d = conv.calcDelta(baseValue, value);
    const uint8_t h = buf[static_cast<size_t>(pos) - 1];
    if (h < flagLiteral) {
      if (d == lastDelta && h < maxRunHeader) {
        out[0] = static_cast<uint8_t>(h + 1);
        n = 1;
        rewind = 1;
      } else {
        n = PutReverseVar(out, d);
        out[n++] = flagLiteral;
      }
    } else if (d == lastDelta) {
      if (h == flagLiteral) {
        out[0] = 0;
        n = 1;
        rewind = 1;
      } else {
        out[0] = static_cast<uint8_t>(h - 1);
        const int k = PutReverseVar(out + 1, d);
        out[1 + k] = 0;
        n = k + 2;
        rewind = 1 + k;
      }
    } else if (h < maxLiteralHeader) {
      n = PutReverseVar(out, d);
      out[n++] = static_cast<uint8_t>(h + 1);
      rewind = 1;
    } else {
      n = PutReverseVar(out, d);
      out[n++] = flagLiteral;
    }
  }
  const int offset = pos - rewind;
  return ValueEvaluationReport{offset + n, offset, rewind, n, d};
}

[[gnu::always_inline]] inline void ValueDeltaCompressor::Append(int rewindOffset,
                                                                std::span<const uint8_t> change,
                                                                double value, uint64_t delta) {
  if (pos <= 0) {
    baseNumber = conv.toUint64(value);
    baseValue = conv.toFloat64(baseNumber, 0);
  } else {
    lastDelta = delta;
  }
  uint8_t* at = buf.data() + pos - rewindOffset;
  const size_t n = change.size();
  for (size_t i = 0; i < n; ++i) at[i] = change[i];
  pos += static_cast<int>(n) - rewindOffset;
}

}  // namespace zolt::enc
