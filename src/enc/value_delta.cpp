#include "enc/value_delta.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "enc/fatal.h"
#include "zolt/trace.h"

namespace zolt::enc {

namespace little = bin::little;

namespace {

double coefOf(uint8_t fracDigits) {
  double coef = 1;
  for (int i = 0; i < fracDigits; ++i) coef *= 10;
  return coef;
}

bin::Result<void> checkDigits(uint8_t fracDigits) {
  if (fracDigits > MaxFracDigits)
    return bin::Fail(fmt::format("value stream: {} fractional digits, at most {} allowed",
                                 fracDigits, MaxFracDigits));
  return {};
}

// What a walk over a whole stored stream finds.
struct valueShape {
  uint64_t base = 0;
  uint8_t h = 0;           // newest header
  uint64_t lastDelta = 0;  // newest delta
  int lastLen = 0;         // its bytes
};

// Checks that s is a base followed by whole groups back to back, each delta in its shortest
// form and wholly after the base.
bin::Result<valueShape> walkValueStream(std::span<const uint8_t> s) {
  auto base = little::GetVarUint64(s);
  if (!base.has_value()) return bin::Fail(base.error().Wrap("get base value"));
  const size_t bound = static_cast<size_t>(base->n);
  if (s.size() == bound)
    return bin::Fail(fmt::format("value stream: no group after the base ({} bytes)", bound));
  valueShape shape;
  shape.base = base->value;
  size_t p = s.size();
  while (p > bound) {
    const uint8_t h = s[--p];
    const int count = h < flagLiteral ? 1 : GroupLength(h);
    for (int i = 0; i < count; ++i) {
      auto d = little::ReverseGetVarUint64(s.subspan(bound, p - bound));
      if (!d.has_value()) {
        if (shape.lastLen == 0) return bin::Fail(d.error().Wrap("get last delta"));
        return bin::Fail(d.error().Wrap(fmt::format("value stream: delta ending at byte {}", p)));
      }
      if (d->n != little::CountVarUint64(d->value))
        return bin::Fail(
            fmt::format("value stream: delta ending at byte {} is not in its shortest form", p));
      if (shape.lastLen == 0) {
        shape.h = h;
        shape.lastDelta = d->value;
        shape.lastLen = d->n;
      }
      p -= static_cast<size_t>(d->n);
    }
  }
  return shape;
}

std::string hexOf(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace

ValueConversion::ValueConversion(MetricType metricType, uint8_t fracDigits)
    : coef(coefOf(fracDigits)), cumulative(metricType == Cumulative) {}

// ---- decompressor -------------------------------------------------------------------------

ValueDeltaDecompressor::ValueDeltaDecompressor(MetricType metricType, uint8_t fracDigits)
    : conv(metricType, fracDigits) {}

void ValueDeltaDecompressor::RestoreFromState(const ValueDeltaCapturedState& state) {
  if (TraceOn())
    TraceLine(fmt::format("value decompressor: H {} LastDelta {} Payload [{}]", state.H,
                          state.LastDelta, hexOf(state.Payload)));
  buf = state.Payload;
  pos = buf.size();
  bound = 0;
  baseNumber = 0;
  lastValue = 0;
  pending = 0;
  isRun = false;
  done = buf.empty();
  if (done) return;
  auto base = little::GetVarUint64(buf);
  if (!base.has_value()) Fatal("bug: get base value: " + base.error().Text());
  baseNumber = base->value;
  bound = static_cast<size_t>(base->n);
  lastValue = conv.toFloat64(baseNumber, state.LastDelta);
  startGroup(state.H);
}

uint64_t ValueDeltaDecompressor::readLongDelta() {
  auto d = little::ReverseGetVarUint64(buf.subspan(bound, pos - bound));
  if (!d.has_value()) FatalError(d.error());
  pos -= static_cast<size_t>(d->n);
  return d->value;
}

bin::Result<ValueDeltaDecompressor> ValueDeltaDecompressor::Open(MetricType metricType,
                                                                 uint8_t fracDigits,
                                                                 std::span<const uint8_t> stream) {
  if (auto ok = checkDigits(fracDigits); !ok) return bin::Fail(ok.error());
  auto shape = walkValueStream(stream);
  if (!shape.has_value()) return bin::Fail(shape.error());
  ValueDeltaCapturedState st;
  st.H = shape->h;
  st.LastDelta = shape->lastDelta;
  st.Payload = stream.first(stream.size() - 1 - static_cast<size_t>(shape->lastLen));
  ValueDeltaDecompressor d(metricType, fracDigits);
  d.RestoreFromState(st);
  return d;
}

// ---- compressor ---------------------------------------------------------------------------

ValueDeltaCompressor::ValueDeltaCompressor(MetricType mt, uint8_t digits, std::span<uint8_t> b)
    : buf(b), conv(mt, digits), metricType(mt), fracDigits(digits) {}

ValueDeltaCompressor::ValueDeltaCompressor(MetricType mt, uint8_t digits, std::span<uint8_t> b,
                                           int payloadSize)
    : ValueDeltaCompressor(mt, digits, b) {
  auto restored = Restore(mt, digits, b, payloadSize);
  if (!restored.has_value()) Fatal("bug: " + restored.error().Text());
  *this = std::move(*restored);
}

bin::Result<ValueDeltaCompressor> ValueDeltaCompressor::Restore(MetricType mt, uint8_t digits,
                                                                std::span<uint8_t> b,
                                                                int payloadSize) {
  if (auto ok = checkDigits(digits); !ok) return bin::Fail(ok.error());
  if (payloadSize < 0 || static_cast<size_t>(payloadSize) > b.size())
    return bin::Fail(
        fmt::format("value stream: size {} out of the buffer's 0..{}", payloadSize, b.size()));
  ValueDeltaCompressor c(mt, digits, b);
  if (payloadSize == 0) return c;
  auto shape = walkValueStream(b.first(static_cast<size_t>(payloadSize)));
  if (!shape.has_value()) return bin::Fail(shape.error());
  c.pos = payloadSize;
  c.baseNumber = shape->base;
  c.baseValue = c.conv.toFloat64(shape->base, 0);
  c.lastDelta = shape->lastDelta;
  return c;
}

std::unique_ptr<ValueDeltaDecompressor> NewValueDeltaDecompressor(MetricType metricType,
                                                                  uint8_t fracDigits) {
  return std::make_unique<ValueDeltaDecompressor>(metricType, fracDigits);
}

std::unique_ptr<ValueDeltaCompressor> NewValueDeltaCompressor(MetricType metricType,
                                                              uint8_t fracDigits,
                                                              std::span<uint8_t> buf,
                                                              int payloadSize) {
  return std::make_unique<ValueDeltaCompressor>(metricType, fracDigits, buf, payloadSize);
}

ValueDeltaCapturedState ValueDeltaCompressor::takeState() const {
  if (pos <= 0) return {};
  ValueDeltaCapturedState st;
  st.H = buf[static_cast<size_t>(pos) - 1];
  st.LastDelta = lastDelta;
  st.Payload = std::span<const uint8_t>(buf).first(
      static_cast<size_t>(pos - little::CountVarUint64(lastDelta) - 1));
  return st;
}

void ValueDeltaCompressor::CaptureState() {
  state = takeState();
}

int ValueDeltaCompressor::CommitedSize() const {
  if (!state) return pos;
  if (state->Payload.empty()) return 0;
  return static_cast<int>(state->Payload.size()) + little::CountVarUint64(state->LastDelta) + 1;
}

std::unique_ptr<ValueDecompressor> ValueDeltaCompressor::CreateDecompressor(MetricType mt,
                                                                            uint8_t digits) const {
  if (CommitedSize() == 0) return nullptr;
  auto d = std::make_unique<ValueDeltaDecompressor>(mt, digits);
  d->RestoreFromState(state ? *state : takeState());
  return d;
}

std::optional<ValueDeltaDecompressor> ValueDeltaCompressor::Decompressor() const {
  if (CommitedSize() == 0) return std::nullopt;
  std::optional<ValueDeltaDecompressor> d(std::in_place, metricType, fracDigits);
  d->RestoreFromState(state ? *state : takeState());
  return d;
}

double ValueDeltaCompressor::LastValue() const {
  if (pos <= 0) return 0;
  return conv.toFloat64(baseNumber, lastDelta);
}

void ValueDeltaCompressor::ReplaceBuffer(std::span<uint8_t> newbuf) {
  buf = newbuf;
  pos = 0;
  baseValue = 0;
  baseNumber = 0;
  lastDelta = 0;
}

std::span<const uint8_t> ValueDeltaCompressor::Tail(int offset) const {
  const int from = offset < 0 ? 0 : (offset > pos ? pos : offset);
  return std::span<const uint8_t>(buf).subspan(static_cast<size_t>(from),
                                               static_cast<size_t>(pos - from));
}

bin::Result<void> ValueDeltaCompressor::WriteCommitedTo(bin::Writer& w) const {
  if (!state) return WriteAll(w, std::span<const uint8_t>(buf).first(static_cast<size_t>(pos)));
  const ValueDeltaCapturedState& s = *state;
  if (s.Payload.empty()) return {};
  if (auto r = WriteAll(w, s.Payload); !r) return r;
  uint8_t trailer[little::MaxVarUint64Len + 1];
  const int n = PutReverseVar(trailer, s.LastDelta);
  trailer[n] = s.H;
  return WriteAll(w, std::span<const uint8_t>(trailer, static_cast<size_t>(n + 1)));
}

}  // namespace zolt::enc
