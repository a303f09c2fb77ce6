#include "enc/value_delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "log/log.h"

namespace zolt::enc {

namespace little = bin::little;

namespace {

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

// The reverse var number that ends just before end, which has at least MaxVarUint64Len
// readable bytes before it; as little::ReverseGetVarUint64 reads it.
[[gnu::always_inline]] inline little::VarNumber reverseVarAt(const uint8_t* end) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t c = end[-1 - i];
    v |= uint64_t{c & 0x7Fu} << (7 * i);
    if (c & 0x80) return little::VarNumber{v, i + 1};
  }
  return little::VarNumber{v | uint64_t{end[-9]} << 56, 9};
}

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
      little::VarNumber d;
      if (p - bound >= static_cast<size_t>(little::MaxVarUint64Len)) [[likely]] {
        // Away from the base the number is decoded in place: it cannot run out.
        d = reverseVarAt(s.data() + p);
      } else {
        auto got = little::ReverseGetVarUint64(s.subspan(bound, p - bound));
        if (!got.has_value()) {
          if (shape.lastLen == 0) return bin::Fail(got.error().Wrap("get last delta"));
          return bin::Fail(
              got.error().Wrap(fmt::format("value stream: delta ending at byte {}", p)));
        }
        d = *got;
      }
      if (d.n != little::CountVarUint64(d.value))
        return bin::Fail(
            fmt::format("value stream: delta ending at byte {} is not in its shortest form", p));
      if (shape.lastLen == 0) {
        shape.h = h;
        shape.lastDelta = d.value;
        shape.lastLen = d.n;
      }
      p -= static_cast<size_t>(d.n);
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
    : coef(values::Coef(fracDigits)), cumulative(metricType == Cumulative) {}

// ---- decompressor -------------------------------------------------------------------------

ValueDeltaDecompressor::ValueDeltaDecompressor(MetricType metricType, uint8_t fracDigits)
    : conv(metricType, fracDigits) {}

void ValueDeltaDecompressor::RestoreFromState(const ValueDeltaCapturedState& state) {
  if (log::TraceOn())
    log::TraceLine(fmt::format("value decompressor: H {} LastDelta {} Payload [{}]", state.H,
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
  if (!base.has_value()) log::Fatal("bug: get base value: " + base.error().Text());
  baseNumber = base->value;
  bound = static_cast<size_t>(base->n);
  lastValue = conv.toFloat64(baseNumber, state.LastDelta);
  startGroup(state.H);
}

uint64_t ValueDeltaDecompressor::readLongDelta() {
  auto d = little::ReverseGetVarUint64(buf.subspan(bound, pos - bound));
  if (!d.has_value()) log::Fatal(d.error().Text());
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

namespace {

// Reads the reverse var number that ends before p and starts at or after bound, in its
// shortest form and of at most eight bytes. False otherwise: the careful walk then reports
// the damage (or reads the nine-byte number).
[[gnu::always_inline]] inline bool readStoredDelta(const uint8_t* s, size_t bound, size_t& p,
                                                   uint64_t& d) {
  uint64_t v = 0;
  if (p - bound >= 8) [[likely]] {
    // All eight bytes lie after the base: no bound to check on the way.
    const uint8_t* e = s + p;
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
      const uint8_t c = e[-1 - static_cast<ptrdiff_t>(i)];
      v |= uint64_t{c & 0x7Fu} << (7 * i);
      if (c & 0x80) {
        if (i > 0 && (c & 0x7F) == 0) return false;
        p -= i + 1;
        d = v;
        return true;
      }
    }
    return false;
  }
  for (size_t i = 0; i < 8; ++i) {
    if (p - i <= bound) return false;
    const uint8_t c = s[p - 1 - i];
    v |= uint64_t{c & 0x7Fu} << (7 * i);
    if (c & 0x80) {
      if (i > 0 && (c & 0x7F) == 0) return false;
      p -= i + 1;
      d = v;
      return true;
    }
  }
  return false;
}

// Checks and counts the values of the groups that end at p (where a group ends), adding them
// to n, for as long as n stays within limit; p is left where the next group ends. False
// where the stream needs the careful walk. A literal group's deltas are skipped eight bytes
// at a time: each begins with the one flagged byte it holds.
bool countGroups(const uint8_t* b, size_t bound, size_t& p, size_t& n, size_t limit) {
  constexpr uint64_t flagBits = 0x8080808080808080;
  constexpr uint64_t groupBits = 0x7F7F7F7F7F7F7F7F;
  while (p > bound) {
    const uint8_t h = b[p - 1];
    if (limit - n < static_cast<size_t>(GroupLength(h))) return true;
    --p;
    uint64_t d;
    if (h < flagLiteral) {
      if (!readStoredDelta(b, bound, p, d)) return false;
      n += static_cast<size_t>(h) + 2;
      continue;
    }
    size_t left = static_cast<size_t>(h & 0x7F) + 1;
    n += left;
    // More than eight deltas left: the eight bytes below p are all theirs.
    while (left > 8 && p - bound >= 8) {
      const uint64_t w = little::LoadUint64(b + p - 8);
      const uint64_t starts = w & flagBits;
      if (starts == 0) return false;  // a nine-byte number, or damage
      // A delta of two bytes or more whose first byte holds no bits is not in its shortest
      // form; one of one byte is followed by the next delta's start or by the group's end.
      const uint64_t nonZero = ((w & groupBits) + groupBits) & flagBits;
      const uint64_t nextIsStart = (starts >> 8) | (uint64_t{0x80} << 56);
      if ((starts & ~nonZero & ~nextIsStart) != 0) return false;
      left -= static_cast<size_t>(((starts >> 7) * 0x0101010101010101) >> 56);
      p = p - 8 + static_cast<size_t>(std::countr_zero(starts) / 8);
    }
    for (; left > 0; --left) {
      if (!readStoredDelta(b, bound, p, d)) return false;
    }
  }
  return true;
}

// The one checked pass of Decode over a stream it reads without a doubt; nullopt where the
// stream needs the careful walk. Values skip to skip + room - 1 come out into out as
// ValueConversion::toFloat64 makes them; whole groups outside them are only checked and
// counted.
template <bool cumulative>
std::optional<size_t> decodeValuesFast(std::span<const uint8_t> s, double coef, double* out,
                                       size_t skip, size_t room) {
  auto base = little::GetVarUint64(s);
  if (!base.has_value()) return std::nullopt;
  const size_t bound = static_cast<size_t>(base->n);
  if (s.size() == bound) return std::nullopt;
  const uint64_t baseNumber = base->value;
  const uint64_t baseSigned = static_cast<uint64_t>(little::DecodeZigZag(baseNumber));
  auto toValue = [&](uint64_t d) {
    if constexpr (cumulative) {
      return static_cast<double>(baseNumber + d) / coef;
    } else {
      const uint64_t sum = baseSigned + static_cast<uint64_t>(little::DecodeZigZag(d));
      return static_cast<double>(static_cast<int64_t>(sum)) / coef;
    }
  };
  const uint8_t* b = s.data();
  size_t p = s.size();
  size_t n = 0;
  if (skip > 0 && !countGroups(b, bound, p, n, skip)) return std::nullopt;
  const size_t end = room > SIZE_MAX - skip ? SIZE_MAX : skip + room;
  // Value n goes to out[n - skip] when n - skip < room (n below skip wraps past room).
  while (p > bound) {
    if (n >= end) {
      if (!countGroups(b, bound, p, n, SIZE_MAX)) return std::nullopt;
      return n;
    }
    const uint8_t h = b[--p];
    uint64_t d;
    if (!readStoredDelta(b, bound, p, d)) return std::nullopt;
    if (h < flagLiteral) {
      const size_t len = static_cast<size_t>(h) + 2;
      const size_t from = std::max(n, skip);
      const size_t to = std::min(n + len, end);
      if (from < to) {
        const double v = toValue(d);
        for (size_t i = from; i < to; ++i) out[i - skip] = v;
      }
      n += len;
      continue;
    }
    for (int left = (h & 0x7F) + 1;;) {
      if (n - skip < room) out[n - skip] = toValue(d);
      ++n;
      if (--left == 0) break;
      if (!readStoredDelta(b, bound, p, d)) return std::nullopt;
    }
  }
  return n;
}

}  // namespace

bin::Result<size_t> ValueDeltaDecompressor::Decode(MetricType metricType, uint8_t fracDigits,
                                                   std::span<const uint8_t> stream,
                                                   std::span<double> out, size_t skip) {
  if (fracDigits <= MaxFracDigits) {
    const double coef = values::Coef(fracDigits);
    const auto n = metricType == Cumulative
                       ? decodeValuesFast<true>(stream, coef, out.data(), skip, out.size())
                       : decodeValuesFast<false>(stream, coef, out.data(), skip, out.size());
    if (n) return *n;
  }
  // The careful walk finds the error; should it accept the stream after all, the reader
  // decodes it.
  auto d = Open(metricType, fracDigits, stream);
  if (!d) return bin::Fail(d.error());
  size_t n = 0;
  for (;; ++n) {
    const zolt::NextValue v = d->NextValue();
    if (v.done) return n;
    if (n - skip < out.size()) out[n - skip] = v.value;
  }
}

// ---- compressor ---------------------------------------------------------------------------

ValueDeltaCompressor::ValueDeltaCompressor(MetricType mt, uint8_t digits, std::span<uint8_t> b)
    : buf(b), conv(mt, digits), metricType(mt), fracDigits(digits) {}

ValueDeltaCompressor::ValueDeltaCompressor(MetricType mt, uint8_t digits, std::span<uint8_t> b,
                                           int payloadSize)
    : ValueDeltaCompressor(mt, digits, b) {
  auto restored = Restore(mt, digits, b, payloadSize);
  if (!restored.has_value()) log::Fatal("bug: " + restored.error().Text());
  *this = std::move(*restored);
}

ValueDeltaCompressor::ValueDeltaCompressor(MetricType mt, uint8_t digits, std::span<uint8_t> b,
                                           const Resume& r)
    : ValueDeltaCompressor(mt, digits, b) {
  pos = r.Size;
  baseNumber = r.BaseNumber;
  baseValue = pos > 0 ? conv.toFloat64(baseNumber, 0) : 0;
  lastDelta = r.LastDelta;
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

std::optional<ValueDeltaDecompressor> ValueDeltaCompressor::CreateDecompressor() const {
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
