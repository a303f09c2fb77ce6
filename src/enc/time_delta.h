#pragma once
// The timestamp stream of a data page. It lies at the end of the page's payload and grows
// towards its start: the groups of deltas, newest group first, then the anchor, four bytes
// holding the page's first timestamp (its last once the page is sealed). A group is a header
// byte followed by forward var numbers: a literal group of 1 to 128 deltas, newest first, or
// a run of one delta repeated 2 to 129 times. Compressors and decompressors belong to the
// worker task; the recovery and the snapshot loader use the checked constructors.

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "bin/little/little.h"
#include "enc/groups.h"
#include "zolt/zolt.h"

namespace zolt::enc {

inline constexpr int anchorSize = 4;

// Reads a timestamp stream from the newest timestamp to the oldest. It views the stream's
// bytes, which must stay alive and unchanged while it reads; copying it copies the cursor.
class TimeDeltaDecompressor final {
 public:
  // A reader of the stream `state` describes (see TimeDeltaCompressor::CaptureState).
  // Unreadable bytes met later end the process; use the checked openers for stored bytes.
  explicit TimeDeltaDecompressor(const TimeDeltaCapturedState& state);

  // A reader of the stored stream of a head page (the anchor holds the first timestamp).
  // Checks the whole stream first; a reader it returns never meets unreadable bytes.
  static bin::Result<TimeDeltaDecompressor> OpenHead(std::span<const uint8_t> stream);
  // A reader of the stream of a sealed page (the anchor holds the last timestamp), checked
  // the same way.
  static bin::Result<TimeDeltaDecompressor> OpenSealed(std::span<const uint8_t> stream);
  // Decodes the stream of a sealed page into out, newest first, in one pass that also checks
  // it: refuses what OpenSealed refuses, with the same error, before the caller uses any of
  // out. Returns how many timestamps the stream holds; only the first out.size() of them are
  // written, the rest are checked and counted.
  static bin::Result<size_t> DecodeSealed(std::span<const uint8_t> stream, std::span<uint32_t> out);

  // Returns the next older timestamp; once the stream is exhausted, {0, true}.
  NextTimestamp NextValue();

 private:
  void startGroup(uint8_t h) {
    isRun = h < flagLiteral;
    pending = GroupLength(h);
  }
  uint32_t readDelta();
  [[gnu::cold, gnu::noinline]] uint32_t readLongDelta();

  std::span<const uint8_t> buf;  // the stream without its newest header and newest delta
  size_t end = 0;                // where the anchor starts; deltas lie before it
  size_t pos = 0;
  uint32_t lastDelta = 0;
  uint32_t lastUnixtime = 0;
  bool isRun = false;
  int pending = 0;
  bool done = false;
  [[no_unique_address]] CopiedByMember copied;
};

// Writes the timestamp stream of a metric's head page, in two steps per timestamp: Evaluate
// computes the change into the caller's scratch without touching the stream, Append lays it
// down. The page buffer is not owned and must outlive the compressor (and any view it gave).
class TimeDeltaCompressor final {
 public:
  // An empty stream at the end of buf.
  explicit TimeDeltaCompressor(std::span<uint8_t> buf);
  // Rebuilds the compressor of an open stream stored in the last payloadSize bytes of buf;
  // unreadable bytes end the process ("bug: get last delta: ..." and the like).
  TimeDeltaCompressor(std::span<uint8_t> buf, int payloadSize);
  // The same, returning an error for bytes that do not form an open stream.
  static bin::Result<TimeDeltaCompressor> Restore(std::span<uint8_t> buf, int payloadSize);

  // What a compressor holds besides the stream's bytes: enough to rebuild it over the same
  // bytes without reading them again. Plain data.
  struct Resume {
    int Size = 0;
    uint32_t LastTimestamp = 0;
    uint32_t LastDelta = 0;
  };
  Resume Resumable() const { return Resume{Size(), lastUnixtime, lastDelta}; }
  // Rebuilds the compressor that Resumable described over buf, whose last r.Size bytes must
  // be the stream it was taken from; reads none of them.
  TimeDeltaCompressor(std::span<uint8_t> buf, const Resume& r);

  TimeDeltaCompressor(TimeDeltaCompressor&&) = default;
  TimeDeltaCompressor& operator=(TimeDeltaCompressor&&) = default;
  TimeDeltaCompressor(const TimeDeltaCompressor&) = delete;
  TimeDeltaCompressor& operator=(const TimeDeltaCompressor&) = delete;

  // Applies the Evaluate result for this timestamp; the stream must not have changed since.
  void Append(int rewindOffset, std::span<const uint8_t> change, uint32_t timestamp);
  // Remembers the committed stream; later appends leave the bytes it views alone.
  void CaptureState();
  int CommitedSize() const;
  // A reader of the committed stream, newest first, by value; nullopt when it holds no
  // timestamp. The page buffer must outlive the reader.
  std::optional<TimeDeltaDecompressor> CreateDecompressor() const;
  // Writes into tmp (at least tmpTimeSize bytes) the change that appending timestamp makes,
  // in the reverse of its order in the buffer.
  TimeEvaluationReport Evaluate(std::span<uint8_t> tmp, uint32_t timestamp) const;
  void ForgetCapturedState() { state.reset(); }
  uint32_t LastTimestamp() const { return lastUnixtime; }
  // Starts an empty stream in newbuf. A held capture keeps describing the previous page,
  // whose buffer must stay alive and unchanged until ForgetCapturedState.
  void ReplaceBuffer(std::span<uint8_t> newbuf);
  // Goes on in newbuf, which must hold a copy of this stream at its end (a grown copy of
  // the buffer). A held capture keeps describing the previous buffer, which must stay alive
  // and unchanged until ForgetCapturedState.
  void MoveTo(std::span<uint8_t> newbuf) {
    const int size = Size();
    buf = newbuf;
    pos = static_cast<int>(newbuf.size()) - size;
  }
  // The committed stream's anchor: the page's first timestamp; 0 when it holds none.
  uint32_t CommitedAnchor() const;
  // Seals the stream: the anchor takes the last timestamp; returns the first.
  uint32_t ReplaceSinceWithUntil();
  int Size() const { return static_cast<int>(buf.size()) - pos; }
  // The stream's bytes except the offset bytes at its fixed end; a view into the buffer.
  std::span<const uint8_t> Tail(int offset) const;
  // Writes the committed stream, exactly CommitedSize() bytes, as it lay in the buffer when
  // it was captured (anchor included, even if the page has been sealed since).
  bin::Result<void> WriteCommitedTo(bin::Writer& w) const;

 private:
  TimeDeltaCapturedState takeState() const;

  std::span<uint8_t> buf;
  int pos = 0;
  uint32_t lastUnixtime = 0;
  uint32_t lastDelta = 0;
  std::optional<TimeDeltaCapturedState> state;
  [[no_unique_address]] CopiedByMember copied;
};

// ---- hot paths ----------------------------------------------------------------------------

// Away from the anchor the number is decoded in place; near it, and for bytes that run
// out, the codec's checked reader takes over.
[[gnu::always_inline]] inline uint32_t TimeDeltaDecompressor::readDelta() {
  if (end - pos >= static_cast<size_t>(bin::little::MaxVarUint64Len)) [[likely]] {
    const uint8_t* p = buf.data() + pos;
    uint64_t d = 0;
    for (int i = 0; i < 8; ++i) {
      const uint8_t c = p[i];
      d |= uint64_t{c & 0x7Fu} << (7 * i);
      if (c & 0x80) {
        pos += static_cast<size_t>(i + 1);
        return static_cast<uint32_t>(d);
      }
    }
    pos += 9;
    return static_cast<uint32_t>(d | uint64_t{p[8]} << 56);
  }
  return readLongDelta();
}

[[gnu::always_inline]] inline NextTimestamp TimeDeltaDecompressor::NextValue() {
  if (done) return {0, true};
  const uint32_t t = lastUnixtime;
  if (lastDelta == 0) {
    done = true;
    return {t, false};
  }
  lastUnixtime -= lastDelta;
  if (--pending <= 0) {
    if (pos < end) {
      startGroup(buf[pos++]);
      lastDelta = readDelta();
    } else {
      lastDelta = 0;
    }
  } else if (!isRun) {
    lastDelta = readDelta();
  }
  return {t, false};
}

[[gnu::always_inline]] inline TimeEvaluationReport TimeDeltaCompressor::Evaluate(
    std::span<uint8_t> tmp, uint32_t timestamp) const {
  assert(tmp.size() >= static_cast<size_t>(tmpTimeSize));
  uint8_t* out = tmp.data();
  const int used = static_cast<int>(buf.size()) - pos;
  int n;
  int rewind = 0;
  if (used == 0) {
    bin::little::PutUint32(tmp, timestamp);
    n = anchorSize;
  } else {
    const uint32_t d = timestamp - lastUnixtime;
    const uint8_t h = buf[pos];
    if (lastDelta == 0) {
      n = PutReverseVar(out, d);
      out[n++] = flagLiteral;
    } else if (h < flagLiteral) {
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
  const int offset = used - rewind;
  return TimeEvaluationReport{offset + n, offset, rewind, n};
}

[[gnu::always_inline]] inline void TimeDeltaCompressor::Append(int rewindOffset,
                                                               std::span<const uint8_t> change,
                                                               uint32_t timestamp) {
  const int n = static_cast<int>(change.size());
  if (static_cast<size_t>(pos) == buf.size()) {
    uint8_t* anchor = buf.data() + buf.size() - anchorSize;
    for (int i = 0; i < anchorSize; ++i) anchor[i] = change[i];
  } else {
    uint8_t* at = buf.data() + pos + rewindOffset - 1;
    for (int i = 0; i < n; ++i) at[-i] = change[i];
    lastDelta = timestamp - lastUnixtime;
  }
  pos += rewindOffset - n;
  lastUnixtime = timestamp;
}

}  // namespace zolt::enc
