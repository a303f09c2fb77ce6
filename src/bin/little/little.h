#pragma once
// The single place where numbers become bytes and back: fixed-width little-endian numbers,
// "var" numbers (7 bits a byte, least significant group first, the high bit flags the LAST
// byte; a ninth byte carries bits 56..63 whole), their reverse form for streams read from
// the end, and zig-zag mapping of signed numbers. Buffer operations allocate nothing and
// keep no reference to the buffer; failed writes leave the buffer untouched.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"

namespace bin::little {

inline const Error ErrReadOverflow = Error::Named("bin: reader returned 'n' > bufsize");
inline const Error ErrNegativeReadCount = Error::Named("bin: reader returned negative 'n'");
inline const Error ErrNoSpace = Error::Named("bin: no space");
inline const Error ErrNegativeSize = Error::Named("bin: negative size");

inline constexpr int maxReadAttempts = 5;
inline constexpr int MaxVarUint64Len = 9;

inline constexpr uint64_t varUint64Cutoffs[8] = {
    1ull << 7, 1ull << 14, 1ull << 21, 1ull << 28, 1ull << 35, 1ull << 42, 1ull << 49, 1ull << 56,
};

// ---- fixed width over buffers -------------------------------------------------------------

// Unchecked stores for callers that have already checked the size: plain copies on a
// little-endian machine, so that record writers on hot paths pay nothing for them.
inline void StoreUint16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreUint32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreUint64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreFloat64(uint8_t* p, double v) {
  StoreUint64(p, std::bit_cast<uint64_t>(v));
}

// Checked stores: a buffer too short for the number is left untouched.
inline void PutUint16(std::span<uint8_t> b, uint16_t v) {
  if (b.size() >= 2) StoreUint16(b.data(), v);
}
inline void PutUint32(std::span<uint8_t> b, uint32_t v) {
  if (b.size() >= 4) StoreUint32(b.data(), v);
}
inline void PutUint64(std::span<uint8_t> b, uint64_t v) {
  if (b.size() >= 8) StoreUint64(b.data(), v);
}
inline void PutIntAsUint16(std::span<uint8_t> b, int64_t v) {
  PutUint16(b, static_cast<uint16_t>(v));
}
inline Result<void> PutFloat64(std::span<uint8_t> b, double v) {
  if (b.size() < 8) return Fail(ErrNoSpace);
  StoreFloat64(b.data(), v);
  return {};
}

// Unchecked loads for callers that have already checked the size.
inline uint16_t LoadUint16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadUint32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadUint64(const uint8_t* p) {
  return uint64_t(LoadUint32(p)) | uint64_t(LoadUint32(p + 4)) << 32;
}

inline Result<uint16_t> GetUint16(std::span<const uint8_t> b) {
  if (b.size() < 2) return Fail(ErrNoSpace);
  return LoadUint16(b.data());
}
inline Result<uint32_t> GetUint32(std::span<const uint8_t> b) {
  if (b.size() < 4) return Fail(ErrNoSpace);
  return LoadUint32(b.data());
}
inline Result<uint64_t> GetUint64(std::span<const uint8_t> b) {
  if (b.size() < 8) return Fail(ErrNoSpace);
  return LoadUint64(b.data());
}
inline Result<double> GetFloat64(std::span<const uint8_t> b) {
  if (b.size() < 8) return Fail(ErrNoSpace);
  return std::bit_cast<double>(LoadUint64(b.data()));
}

// ---- var numbers over buffers -------------------------------------------------------------

inline int CountVarUint64(uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    if (v < varUint64Cutoffs[i]) return i + 1;
  }
  return 9;
}
inline int CountVarSize(int64_t size) {
  return CountVarUint64(static_cast<uint64_t>(size));
}

// Encodes v in the forward form into out (at least 9 bytes); returns the length.
inline int EncodeVarUint64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    if (v < 128) {
      out[i] = static_cast<uint8_t>(v | 0x80);
      return i + 1;
    }
    out[i] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  }
  out[8] = static_cast<uint8_t>(v);
  return 9;
}

inline Result<int> PutVarUint64(std::span<uint8_t> b, uint64_t v) {
  uint8_t tmp[MaxVarUint64Len];
  int n = EncodeVarUint64(tmp, v);
  if (b.size() < static_cast<size_t>(n)) return Fail(ErrNoSpace);
  std::memcpy(b.data(), tmp, n);
  return n;
}

inline Result<int> PutVarSize(std::span<uint8_t> b, int64_t size) {
  if (size < 0) return Fail(ErrNegativeSize);
  return PutVarUint64(b, static_cast<uint64_t>(size));
}

// Writes the reverse form at the start of b: the flagged byte first, the least significant
// group last (for a nine-byte number the whole top byte comes first).
inline Result<int> ReversePutVarUint64(std::span<uint8_t> b, uint64_t v) {
  uint8_t tmp[MaxVarUint64Len];
  int n = EncodeVarUint64(tmp, v);
  if (b.size() < static_cast<size_t>(n)) return Fail(ErrNoSpace);
  for (int i = 0; i < n; ++i) b[i] = tmp[n - 1 - i];
  return n;
}

struct VarNumber {
  uint64_t value = 0;
  int n = 0;  // bytes read
};

inline Result<VarNumber> GetVarUint64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= b.size()) return Fail(ErrNoSpace);
    uint8_t c = b[i];
    v |= uint64_t(c & 0x7f) << (7 * i);
    if (c & 0x80) return VarNumber{v, static_cast<int>(i + 1)};
  }
  if (b.size() < 9) return Fail(ErrNoSpace);
  v |= uint64_t(b[8]) << 56;
  return VarNumber{v, 9};
}

// Reads a reverse var number that ends at the last byte of b.
inline Result<VarNumber> ReverseGetVarUint64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  const size_t size = b.size();
  for (size_t i = 0; i < 8; ++i) {
    if (i >= size) return Fail(ErrEOF);
    uint8_t c = b[size - 1 - i];
    v |= uint64_t(c & 0x7f) << (7 * i);
    if (c & 0x80) return VarNumber{v, static_cast<int>(i + 1)};
  }
  if (size < 9) return Fail(ErrEOF);
  v |= uint64_t(b[size - 9]) << 56;
  return VarNumber{v, 9};
}

inline constexpr uint64_t EncodeZigZag(int64_t x) {
  return (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
}
inline constexpr int64_t DecodeZigZag(uint64_t u) {
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

// ---- over a byte source -------------------------------------------------------------------

// Fills the whole of b from r; see the .cpp for the attempt rules.
Result<void> ReadNInto(Reader& r, std::span<uint8_t> b);
Result<std::vector<uint8_t>> ReadN(Reader& r, int64_t n);
Result<uint8_t> ReadByte(Reader& r);
Result<uint16_t> ReadUint16(Reader& r);
Result<uint32_t> ReadUint32(Reader& r);
Result<uint64_t> ReadUint64(Reader& r);
Result<int64_t> ReadUint16AsInt(Reader& r);
Result<double> ReadFloat64(Reader& r);
Result<bool> ReadBool(Reader& r);
Result<int64_t> ReadVarSize(Reader& r);
Result<std::vector<uint8_t>> ReadVarSized(Reader& r);

// ---- over a byte sink ---------------------------------------------------------------------

Result<void> WriteUint16(Writer& w, uint16_t v);
Result<void> WriteUint32(Writer& w, uint32_t v);
Result<void> WriteBool(Writer& w, bool v);
IoResult WriteVarUint64(Writer& w, uint64_t v);
IoResult WriteVarSize(Writer& w, int64_t size);
Result<void> WriteVarSized(Writer& w, std::span<const uint8_t> b);

}  // namespace bin::little
