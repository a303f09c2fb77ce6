/*
 * Reads and writes timestamp streams stored newest first: groups of a header byte and deltas, then
 * an anchor. In a head stream the anchor is the first timestamp, and the newest is the anchor plus
 * all deltas; sealing replaces it with the last timestamp, from which a reader subtracts its way
 * back. The compressor keeps its stream at the end of its buffer, and a captured state fixes what
 * readers and writers see as committed. Opening or restoring a stored stream walks it in full
 * first, while decoding a sealed one tries a single fast pass before that.
 */
#include "enc/time_delta.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "log/log.h"

namespace zolt::enc {

namespace little = bin::little;

namespace {

// What a walk over a whole stored stream finds.
struct timeShape {
  uint64_t sum = 0;         // all deltas, runs counted in full
  uint8_t h = 0;            // newest header; meaningful when firstLen > 0
  uint32_t firstDelta = 0;  // newest delta
  int firstLen = 0;         // bytes of the newest delta; 0 for an anchor-only stream
};

// Checks that s is groups of readable deltas followed by the anchor. A delta must lie
// before the anchor, in its shortest form, and be 1 to 2^32 - 1.
bin::Result<timeShape> walkTimeStream(std::span<const uint8_t> s) {
  if (s.size() < static_cast<size_t>(anchorSize))
    return bin::Fail(fmt::format("time stream: {} bytes cannot hold the anchor", s.size()));
  const size_t end = s.size() - anchorSize;
  timeShape shape;
  size_t p = 0;
  while (p < end) {
    const uint8_t h = s[p++];
    const bool run = h < flagLiteral;
    // A run stores its delta once, so count is what is read and times is what is added: header 3
    // means one read counted 5 times, header 0x82 means three reads counted once each.
    const int count = run ? 1 : GroupLength(h);
    const uint64_t times = run ? static_cast<uint64_t>(GroupLength(h)) : 1;
    for (int i = 0; i < count; ++i) {
      // The span stops at the anchor, so a number that would run into it fails instead of taking
      // anchor bytes as digits.
      auto d = little::GetVarUint64(s.subspan(p, end - p));
      if (!d.has_value()) {
        if (shape.firstLen == 0) return bin::Fail(d.error().Wrap("get last delta"));
        return bin::Fail(d.error().Wrap(fmt::format("time stream: delta at byte {}", p)));
      }
      if (d->value == 0 || d->value > UINT32_MAX)
        return bin::Fail(fmt::format("time stream: delta {} at byte {} out of range", d->value, p));
      // takeState and CommitedSize work out a delta's length from its value, so a padded delta
      // would put them at the wrong byte.
      if (d->n != little::CountVarUint64(d->value))
        return bin::Fail(
            fmt::format("time stream: delta at byte {} is not in its shortest form", p));
      if (shape.firstLen == 0) {
        shape.h = h;
        shape.firstDelta = static_cast<uint32_t>(d->value);
        shape.firstLen = d->n;
      }
      // Summed in 64 bits because one run alone can add 129 times 2^32 - 1; the callers hold the
      // total against the 32-bit range afterwards.
      shape.sum += d->value * times;
      p += static_cast<size_t>(d->n);
    }
  }
  return shape;
}

uint32_t loadAnchor(std::span<const uint8_t> s) {
  return little::LoadUint32(s.data() + s.size() - anchorSize);
}

// The state of a stored stream whose newest timestamp is `newest`.
TimeDeltaCapturedState stateOf(std::span<const uint8_t> s, const timeShape& shape,
                               uint32_t newest) {
  TimeDeltaCapturedState st;
  st.LastUnixtime = newest;
  st.Anchor = loadAnchor(s);
  // A stream of one timestamp has no header or delta to take out, so its payload is the anchor
  // alone.
  if (shape.firstLen == 0) {
    st.Payload = s;
    return st;
  }
  st.H = shape.h;
  st.LastDelta = shape.firstDelta;
  // Skips the newest header and delta, which the state holds as values; any further deltas of that
  // group stay at the front of the payload. For the bytes 03 8A and the anchor, a run of delta 10,
  // only the anchor is left.
  st.Payload = s.subspan(1 + static_cast<size_t>(shape.firstLen));
  return st;
}

}  // namespace

// ---- decompressor -------------------------------------------------------------------------

TimeDeltaDecompressor::TimeDeltaDecompressor(const TimeDeltaCapturedState& state)
    : buf(state.Payload),
      end(state.Payload.size() > anchorSize ? state.Payload.size() - anchorSize : 0) {
  // An empty payload is the state of a stream without timestamps, so the reader is finished before
  // its first value.
  if (buf.empty()) {
    done = true;
    return;
  }
  lastUnixtime = state.LastUnixtime;
  // A delta of 0 stands for a stream of one timestamp, so no group is opened. The value is free
  // for this because a stored delta is at least 1.
  if (state.LastDelta != 0) {
    lastDelta = state.LastDelta;
    startGroup(state.H);
  }
}

uint32_t TimeDeltaDecompressor::readLongDelta() {
  auto d = little::GetVarUint64(buf.subspan(pos, end - pos));
  // There is no error to return from here, so an unreadable delta ends the process. The narrowing
  // below relies on the walk, which holds deltas to 2^32 - 1.
  if (!d.has_value()) log::Fatal(d.error().Text());
  pos += static_cast<size_t>(d->n);
  return static_cast<uint32_t>(d->value);
}

bin::Result<TimeDeltaDecompressor> TimeDeltaDecompressor::OpenHead(
    std::span<const uint8_t> stream) {
  auto shape = walkTimeStream(stream);
  if (!shape.has_value()) return bin::Fail(shape.error());
  // The anchor is the first timestamp here: with anchor 1000 and deltas 10 and 5 the reader starts
  // at 1015 and ends at 1000.
  const uint64_t newest = uint64_t{loadAnchor(stream)} + shape->sum;
  if (newest > UINT32_MAX)
    return bin::Fail(fmt::format("time stream: deltas {} carry the first timestamp {} past 2^32",
                                 shape->sum, loadAnchor(stream)));
  return TimeDeltaDecompressor(stateOf(stream, *shape, static_cast<uint32_t>(newest)));
}

bin::Result<TimeDeltaDecompressor> TimeDeltaDecompressor::OpenSealed(
    std::span<const uint8_t> stream) {
  auto shape = walkTimeStream(stream);
  if (!shape.has_value()) return bin::Fail(shape.error());
  // The anchor is the last timestamp here, so the deltas may not exceed it; a sum equal to it is
  // allowed and ends at timestamp 0.
  const uint32_t last = loadAnchor(stream);
  if (shape->sum > last)
    return bin::Fail(
        fmt::format("time stream: deltas {} exceed the last timestamp {}", shape->sum, last));
  return TimeDeltaDecompressor(stateOf(stream, *shape, last));
}

namespace {

// Reads the delta at p, which must end before `end`: 1 to 2^32 - 1 in its shortest form, so
// at most five bytes. False for anything else, which the careful walk then reports.
[[gnu::always_inline]] inline bool readSealedDelta(const uint8_t* s, size_t end, size_t& p,
                                                   uint32_t& d) {
  // The low seven bits come first and the high bit marks the last byte: 2C 82 gives 44 + 2 * 128 =
  // 300. A last byte without value bits that follows another byte is padding and is refused.
  uint64_t v = 0;
  // The subtraction cannot wrap, because p never passes end.
  if (end - p >= 5) [[likely]] {
    // All five bytes lie before the anchor: no bound to check on the way.
    const uint8_t* q = s + p;
#pragma GCC unroll 5
    for (size_t i = 0; i < 5; ++i) {
      const uint8_t c = q[i];
      v |= uint64_t{c & 0x7Fu} << (7 * i);
      if (c & 0x80) {
        if ((i > 0 && (c & 0x7F) == 0) || v == 0 || v > UINT32_MAX) return false;
        p += i + 1;
        d = static_cast<uint32_t>(v);
        return true;
      }
    }
    return false;
  }
  // The same decoding close to the anchor, where fewer than five bytes are left and each read
  // needs its own bound.
  for (size_t i = 0; i < 5; ++i) {
    if (p + i >= end) return false;
    const uint8_t c = s[p + i];
    v |= uint64_t{c & 0x7Fu} << (7 * i);
    if (c & 0x80) {
      if ((i > 0 && (c & 0x7F) == 0) || v == 0 || v > UINT32_MAX) return false;
      p += i + 1;
      d = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// The one checked pass of DecodeSealed over a stream it reads without a doubt; nullopt where
// the stream needs the careful walk (it is damaged, as far as this pass can tell).
std::optional<size_t> decodeSealedFast(std::span<const uint8_t> s, uint32_t* out, size_t room) {
  if (s.size() < static_cast<size_t>(anchorSize)) return std::nullopt;
  const uint8_t* b = s.data();
  const size_t end = s.size() - anchorSize;
  uint32_t t = little::LoadUint32(b + end);
  if (room > 0) out[0] = t;
  // Counts every timestamp, the anchor's included, even those beyond room, so the caller learns
  // the full number when out is too small.
  size_t n = 1;
  size_t p = 0;
  while (p < end) {
    const uint8_t h = b[p++];
    uint32_t d;
    if (!readSealedDelta(b, end, p, d)) return std::nullopt;
    if (h < flagLiteral) {
      const size_t len = static_cast<size_t>(h) + 2;
      // Tested for the whole run before anything is subtracted, since t is unsigned and would
      // wrap: header 3 with delta 10 needs t to be at least 50.
      if (uint64_t{d} * len > t) return std::nullopt;  // the deltas pass the last timestamp
      // When the whole run fits, the loop needs no test for each element; otherwise the other
      // branch stores only what fits and still brings t down to the end of the run.
      if (n + len <= room) {
        uint32_t* o = out + n;
        for (size_t k = 0; k < len; ++k) {
          t -= d;
          o[k] = t;
        }
      } else {
        for (size_t k = 0; k < len; ++k) {
          t -= d;
          if (n + k < room) out[n + k] = t;
        }
      }
      n += len;
      continue;
    }
    // The group's first delta has been read already, so the loop subtracts first and reads another
    // only while one is left.
    for (int left = (h & 0x7F) + 1;;) {
      if (d > t) return std::nullopt;
      t -= d;
      if (n < room) out[n] = t;
      ++n;
      if (--left == 0) break;
      if (!readSealedDelta(b, end, p, d)) return std::nullopt;
    }
  }
  return n;
}

}  // namespace

bin::Result<size_t> TimeDeltaDecompressor::DecodeSealed(std::span<const uint8_t> stream,
                                                        std::span<uint32_t> out) {
  // When the fast pass gives up it may already have filled part of out. The careful way starts
  // again at index 0, or returns an error, after which out must not be used.
  if (const auto n = decodeSealedFast(stream, out.data(), out.size())) return *n;
  // The careful walk finds the error; should it accept the stream after all, the reader
  // decodes it.
  auto d = OpenSealed(stream);
  if (!d) return bin::Fail(d.error());
  size_t n = 0;
  for (;; ++n) {
    const NextTimestamp t = d->NextValue();
    if (t.done) return n;
    // As in the fast pass, values beyond out are counted but not stored.
    if (n < out.size()) out[n] = t.value;
  }
}

// ---- compressor ---------------------------------------------------------------------------

TimeDeltaCompressor::TimeDeltaCompressor(std::span<uint8_t> b)
    : buf(b), pos(static_cast<int>(b.size())) {}

// For a stream that must be sound: an error ends the process, where Restore reports it to its
// caller.
TimeDeltaCompressor::TimeDeltaCompressor(std::span<uint8_t> b, int payloadSize)
    : TimeDeltaCompressor(b) {
  auto restored = Restore(b, payloadSize);
  if (!restored.has_value()) log::Fatal("bug: " + restored.error().Text());
  *this = std::move(*restored);
}

// Takes r as given without walking the stream: r.Size must be the bytes in use at the end of b,
// and the other two values must belong to its newest timestamp.
TimeDeltaCompressor::TimeDeltaCompressor(std::span<uint8_t> b, const Resume& r)
    : buf(b),
      pos(static_cast<int>(b.size()) - r.Size),
      lastUnixtime(r.LastTimestamp),
      lastDelta(r.LastDelta) {}

bin::Result<TimeDeltaCompressor> TimeDeltaCompressor::Restore(std::span<uint8_t> b,
                                                              int payloadSize) {
  if (payloadSize < 0 || static_cast<size_t>(payloadSize) > b.size())
    return bin::Fail(
        fmt::format("time stream: size {} out of the buffer's 0..{}", payloadSize, b.size()));
  TimeDeltaCompressor c(b);
  // Size 0 is a new stream and has to leave here, because the walk would refuse it for having no
  // anchor.
  if (payloadSize == 0) return c;
  // The stream sits at the end of the buffer: 100 bytes in a buffer of 4096 put pos at 3996.
  c.pos = static_cast<int>(b.size()) - payloadSize;
  const std::span<const uint8_t> stream = b.subspan(static_cast<size_t>(c.pos));
  auto shape = walkTimeStream(stream);
  if (!shape.has_value()) return bin::Fail(shape.error());
  // The anchor must still be the first timestamp, as in OpenHead; a sealed stream would get a
  // newest timestamp that is too high.
  const uint64_t newest = uint64_t{loadAnchor(stream)} + shape->sum;
  if (newest > UINT32_MAX)
    return bin::Fail(fmt::format("time stream: deltas {} carry the first timestamp {} past 2^32",
                                 shape->sum, loadAnchor(stream)));
  c.lastUnixtime = static_cast<uint32_t>(newest);
  c.lastDelta = shape->firstDelta;
  return c;
}

TimeDeltaCapturedState TimeDeltaCompressor::takeState() const {
  // An empty stream gives a state with an empty payload, the sign the other methods test for.
  if (static_cast<size_t>(pos) == buf.size()) return {};
  const std::span<const uint8_t> stream = buf.subspan(static_cast<size_t>(pos));
  TimeDeltaCapturedState st;
  st.LastUnixtime = lastUnixtime;
  st.Anchor = loadAnchor(stream);
  if (lastDelta == 0) {
    st.Payload = stream;
    return st;
  }
  st.H = stream[0];
  st.LastDelta = lastDelta;
  // The length comes from the value, not from the bytes, which holds because deltas are stored in
  // their shortest form.
  st.Payload = stream.subspan(1 + static_cast<size_t>(little::CountVarUint64(lastDelta)));
  return st;
}

void TimeDeltaCompressor::CaptureState() {
  // From here on the committed size, anchor, reader and output come from this state, not the live
  // fields. Its payload still points into buf, so those bytes must stay in place while it is used.
  state = takeState();
}

int TimeDeltaCompressor::CommitedSize() const {
  if (!state) return Size();
  if (state->Payload.empty()) return 0;
  if (state->LastDelta == 0) return anchorSize;
  // The payload includes the anchor but not the newest header and delta, so one byte and the
  // delta's length are added back.
  return static_cast<int>(state->Payload.size()) + little::CountVarUint64(state->LastDelta) + 1;
}

std::optional<TimeDeltaDecompressor> TimeDeltaCompressor::CreateDecompressor() const {
  if (CommitedSize() == 0) return std::nullopt;
  // Without a captured state the whole live stream counts as committed.
  return TimeDeltaDecompressor(state ? *state : takeState());
}

uint32_t TimeDeltaCompressor::CommitedAnchor() const {
  if (state) return state->Payload.empty() ? 0 : state->Anchor;
  if (static_cast<size_t>(pos) == buf.size()) return 0;
  return loadAnchor(buf.subspan(static_cast<size_t>(pos)));
}

// Starts an empty stream in newbuf. A captured state is kept and still points into the old buffer,
// which must live as long as that state is read.
void TimeDeltaCompressor::ReplaceBuffer(std::span<uint8_t> newbuf) {
  buf = newbuf;
  pos = static_cast<int>(newbuf.size());
  lastUnixtime = 0;
  lastDelta = 0;
}

// Turns a head stream into a sealed one in place and returns the first timestamp it overwrites.
// Meant for one call per stream, as a second would return the last timestamp; an empty stream has
// no anchor and gives 0.
uint32_t TimeDeltaCompressor::ReplaceSinceWithUntil() {
  if (static_cast<size_t>(pos) == buf.size()) return 0;
  const std::span<uint8_t> anchor = buf.last(anchorSize);
  const uint32_t first = little::LoadUint32(anchor.data());
  little::PutUint32(anchor, lastUnixtime);
  return first;
}

std::span<const uint8_t> TimeDeltaCompressor::Tail(int offset) const {
  ZOLT_TRACE("time tail: {} {} {}", pos, buf.size(), offset);
  const int size = Size();
  // The offset counts bytes left off at the end and is held to 0..Size(): of a 100-byte stream, 30
  // gives the first 70 bytes and 200 gives none.
  const int keep = offset < 0 ? 0 : (offset > size ? size : offset);
  return std::span<const uint8_t>(buf).subspan(static_cast<size_t>(pos),
                                               static_cast<size_t>(size - keep));
}

bin::Result<void> TimeDeltaCompressor::WriteCommitedTo(bin::Writer& w) const {
  if (!state) return WriteAll(w, std::span<const uint8_t>(buf).subspan(static_cast<size_t>(pos)));
  const TimeDeltaCapturedState& s = *state;
  if (s.Payload.empty()) return {};
  // The payload lacks the newest header and delta, so they are encoded again from the state and
  // must go out first.
  if (s.LastDelta != 0) {
    uint8_t head[1 + little::MaxVarUint64Len];
    head[0] = s.H;
    const int n = little::EncodeVarUint64(head + 1, s.LastDelta);
    if (auto r = WriteAll(w, std::span<const uint8_t>(head, static_cast<size_t>(1 + n))); !r)
      return r;
  }
  // Leaves off the anchor bytes in the buffer, which ReplaceSinceWithUntil may have overwritten
  // since the capture; the state's own copy is written instead.
  if (auto r = WriteAll(w, s.Payload.first(s.Payload.size() - anchorSize)); !r) return r;
  uint8_t anchor[anchorSize];
  little::PutUint32(anchor, s.Anchor);
  return WriteAll(w, anchor);
}

}  // namespace zolt::enc
