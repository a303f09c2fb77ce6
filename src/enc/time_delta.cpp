#include "enc/time_delta.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "enc/fatal.h"
#include "zolt/trace.h"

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
    const int count = run ? 1 : GroupLength(h);
    const uint64_t times = run ? static_cast<uint64_t>(GroupLength(h)) : 1;
    for (int i = 0; i < count; ++i) {
      auto d = little::GetVarUint64(s.subspan(p, end - p));
      if (!d.has_value()) {
        if (shape.firstLen == 0) return bin::Fail(d.error().Wrap("get last delta"));
        return bin::Fail(d.error().Wrap(fmt::format("time stream: delta at byte {}", p)));
      }
      if (d->value == 0 || d->value > UINT32_MAX)
        return bin::Fail(fmt::format("time stream: delta {} at byte {} out of range", d->value, p));
      if (d->n != little::CountVarUint64(d->value))
        return bin::Fail(
            fmt::format("time stream: delta at byte {} is not in its shortest form", p));
      if (shape.firstLen == 0) {
        shape.h = h;
        shape.firstDelta = static_cast<uint32_t>(d->value);
        shape.firstLen = d->n;
      }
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
  if (shape.firstLen == 0) {
    st.Payload = s;
    return st;
  }
  st.H = shape.h;
  st.LastDelta = shape.firstDelta;
  st.Payload = s.subspan(1 + static_cast<size_t>(shape.firstLen));
  return st;
}

}  // namespace

// ---- decompressor -------------------------------------------------------------------------

TimeDeltaDecompressor::TimeDeltaDecompressor(const TimeDeltaCapturedState& state)
    : buf(state.Payload),
      end(state.Payload.size() > anchorSize ? state.Payload.size() - anchorSize : 0) {
  if (buf.empty()) {
    done = true;
    return;
  }
  lastUnixtime = state.LastUnixtime;
  if (state.LastDelta != 0) {
    lastDelta = state.LastDelta;
    startGroup(state.H);
  }
}

uint32_t TimeDeltaDecompressor::readLongDelta() {
  auto d = little::GetVarUint64(buf.subspan(pos, end - pos));
  if (!d.has_value()) FatalError(d.error());
  pos += static_cast<size_t>(d->n);
  return static_cast<uint32_t>(d->value);
}

bin::Result<TimeDeltaDecompressor> TimeDeltaDecompressor::OpenHead(
    std::span<const uint8_t> stream) {
  auto shape = walkTimeStream(stream);
  if (!shape.has_value()) return bin::Fail(shape.error());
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
  const uint32_t last = loadAnchor(stream);
  if (shape->sum > last)
    return bin::Fail(
        fmt::format("time stream: deltas {} exceed the last timestamp {}", shape->sum, last));
  return TimeDeltaDecompressor(stateOf(stream, *shape, last));
}

// ---- compressor ---------------------------------------------------------------------------

TimeDeltaCompressor::TimeDeltaCompressor(std::span<uint8_t> b)
    : buf(b), pos(static_cast<int>(b.size())) {}

TimeDeltaCompressor::TimeDeltaCompressor(std::span<uint8_t> b, int payloadSize)
    : TimeDeltaCompressor(b) {
  auto restored = Restore(b, payloadSize);
  if (!restored.has_value()) Fatal("bug: " + restored.error().Text());
  *this = std::move(*restored);
}

bin::Result<TimeDeltaCompressor> TimeDeltaCompressor::Restore(std::span<uint8_t> b,
                                                              int payloadSize) {
  if (payloadSize < 0 || static_cast<size_t>(payloadSize) > b.size())
    return bin::Fail(
        fmt::format("time stream: size {} out of the buffer's 0..{}", payloadSize, b.size()));
  TimeDeltaCompressor c(b);
  if (payloadSize == 0) return c;
  c.pos = static_cast<int>(b.size()) - payloadSize;
  const std::span<const uint8_t> stream = b.subspan(static_cast<size_t>(c.pos));
  auto shape = walkTimeStream(stream);
  if (!shape.has_value()) return bin::Fail(shape.error());
  const uint64_t newest = uint64_t{loadAnchor(stream)} + shape->sum;
  if (newest > UINT32_MAX)
    return bin::Fail(fmt::format("time stream: deltas {} carry the first timestamp {} past 2^32",
                                 shape->sum, loadAnchor(stream)));
  c.lastUnixtime = static_cast<uint32_t>(newest);
  c.lastDelta = shape->firstDelta;
  return c;
}

std::unique_ptr<TimeDeltaCompressor> NewTimeDeltaCompressor(std::span<uint8_t> buf,
                                                            int payloadSize) {
  return std::make_unique<TimeDeltaCompressor>(buf, payloadSize);
}

TimeDeltaCapturedState TimeDeltaCompressor::takeState() const {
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
  st.Payload = stream.subspan(1 + static_cast<size_t>(little::CountVarUint64(lastDelta)));
  return st;
}

void TimeDeltaCompressor::CaptureState() {
  state = takeState();
}

int TimeDeltaCompressor::CommitedSize() const {
  if (!state) return Size();
  if (state->Payload.empty()) return 0;
  if (state->LastDelta == 0) return anchorSize;
  return static_cast<int>(state->Payload.size()) + little::CountVarUint64(state->LastDelta) + 1;
}

std::optional<TimeDeltaDecompressor> TimeDeltaCompressor::Decompressor() const {
  if (CommitedSize() == 0) return std::nullopt;
  return TimeDeltaDecompressor(state ? *state : takeState());
}

std::unique_ptr<TimestampDecompressor> TimeDeltaCompressor::CreateDecompressor() const {
  if (CommitedSize() == 0) return nullptr;
  return std::make_unique<TimeDeltaDecompressor>(state ? *state : takeState());
}

void TimeDeltaCompressor::ReplaceBuffer(std::span<uint8_t> newbuf) {
  buf = newbuf;
  pos = static_cast<int>(newbuf.size());
  lastUnixtime = 0;
  lastDelta = 0;
}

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
  const int keep = offset < 0 ? 0 : (offset > size ? size : offset);
  return std::span<const uint8_t>(buf).subspan(static_cast<size_t>(pos),
                                               static_cast<size_t>(size - keep));
}

bin::Result<void> TimeDeltaCompressor::WriteCommitedTo(bin::Writer& w) const {
  if (!state) return WriteAll(w, std::span<const uint8_t>(buf).subspan(static_cast<size_t>(pos)));
  const TimeDeltaCapturedState& s = *state;
  if (s.Payload.empty()) return {};
  if (s.LastDelta != 0) {
    uint8_t head[1 + little::MaxVarUint64Len];
    head[0] = s.H;
    const int n = little::EncodeVarUint64(head + 1, s.LastDelta);
    if (auto r = WriteAll(w, std::span<const uint8_t>(head, static_cast<size_t>(1 + n))); !r)
      return r;
  }
  if (auto r = WriteAll(w, s.Payload.first(s.Payload.size() - anchorSize)); !r) return r;
  uint8_t anchor[anchorSize];
  little::PutUint32(anchor, s.Anchor);
  return WriteAll(w, anchor);
}

}  // namespace zolt::enc
