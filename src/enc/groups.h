#pragma once
// What the timestamp and value streams share: the group header byte, the reverse var number
// the change buffers carry, and the one-write helper of WriteCommitedTo.

#include <cstdint>
#include <span>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "bin/little/little.h"

namespace zolt::enc {

// Scratch of the worker's two Evaluate calls, 26 bytes in all: the first tmpTimeSize for the
// timestamp stream (the largest change it writes), the other tmpValueSize for the value
// stream, whose changes take at most maxValueChangeSize.
inline constexpr int tmpTimeSize = 7;
inline constexpr int tmpValueSize = 19;
inline constexpr int maxValueChangeSize = 11;

// High bit of a header: a literal group of (header & 0x7F) + 1 deltas; without it a run of
// one delta repeated header + 2 times.
inline constexpr uint8_t flagLiteral = 0x80;
inline constexpr uint8_t maxRunHeader = 0x7F;      // 129 equal deltas
inline constexpr uint8_t maxLiteralHeader = 0xFF;  // 128 deltas

// A member that makes its class copied member by member. The codec's classes are returned
// in bin::Result, and the std::expected of libc++ 16 keeps its has-value flag in the tail
// padding of a value, which the whole-object copy of a trivially copyable value overwrites.
struct CopiedByMember {
  CopiedByMember() = default;
  CopiedByMember(const CopiedByMember&) {}
  CopiedByMember& operator=(const CopiedByMember&) { return *this; }
};

// Elements of the group the header opens.
inline int GroupLength(uint8_t h) {
  return h < flagLiteral ? h + 2 : (h & 0x7F) + 1;
}

// Writes v at out in the reverse var form (flagged byte first) and returns its length;
// out needs room for little::CountVarUint64(v) bytes.
inline int PutReverseVar(uint8_t* out, uint64_t v) {
  if (v < 128) {
    out[0] = static_cast<uint8_t>(v | 0x80);
    return 1;
  }
  if (v < 16384) {
    out[0] = static_cast<uint8_t>((v >> 7) | 0x80);
    out[1] = static_cast<uint8_t>(v & 0x7F);
    return 2;
  }
  uint8_t fwd[bin::little::MaxVarUint64Len];
  const int n = bin::little::EncodeVarUint64(fwd, v);
  for (int i = 0; i < n; ++i) out[i] = fwd[n - 1 - i];
  return n;
}

// One write of p; a short count without an error is an error too.
inline bin::Result<void> WriteAll(bin::Writer& w, std::span<const uint8_t> p) {
  if (p.empty()) return {};
  const bin::IoResult r = w.Write(p);
  if (r.err) return bin::Fail(*r.err);
  if (r.n != static_cast<int64_t>(p.size())) return bin::Fail("short write");
  return {};
}

}  // namespace zolt::enc
