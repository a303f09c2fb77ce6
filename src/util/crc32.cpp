#include "util/crc32.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zolt::util {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[k][b] is the CRC of byte b followed by k zero bytes, for slicing-by-8.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Multiplies two polynomials modulo the CRC polynomial, bit-reflected as the CRC keeps its
// register: bit 31 is x^0.
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = uint32_t{1} << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(8 n) modulo the polynomial: what feeding n zero bytes multiplies the register by.
constexpr uint32_t ZeroBytesOperator(size_t n) {
  uint32_t result = uint32_t{1} << 31;  // x^0
  uint32_t square = uint32_t{1} << 23;  // x^8, one zero byte
  for (; n != 0; n >>= 1) {
    if (n & 1) result = MultiplyModP(square, result);
    square = MultiplyModP(square, square);
  }
  return result;
}

// The register after `n` zero bytes as four table lookups, one per register byte.
using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTable MakeShiftTable(size_t n) {
  const uint32_t op = ZeroBytesOperator(n);
  ShiftTable t{};
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = MultiplyModP(op, b << (8 * k));
  }
  return t;
}

inline uint32_t Shift(const ShiftTable& t, uint32_t crc) {
  return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
}

// The instruction takes three cycles before its result can feed the next one but starts one
// a cycle, so three stretches are summed side by side and joined by shifting the first over
// the zero bytes of the others. Long stretches while the input lasts, then short ones.
constexpr size_t kLongStretch = 8192;
constexpr size_t kShortStretch = 256;
constexpr ShiftTable kLongShift = MakeShiftTable(kLongStretch);
constexpr ShiftTable kShortShift = MakeShiftTable(kShortStretch);

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) inline uint64_t Stretches3(uint64_t c0, const uint8_t*& p,
                                                             size_t& n, size_t stretch,
                                                             const ShiftTable& shift) {
  while (n >= 3 * stretch) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < stretch; i += 8) {
      uint64_t w0, w1, w2;
      std::memcpy(&w0, p + i, 8);
      std::memcpy(&w1, p + stretch + i, 8);
      std::memcpy(&w2, p + 2 * stretch + i, 8);
      c0 = _mm_crc32_u64(c0, w0);
      c1 = _mm_crc32_u64(c1, w1);
      c2 = _mm_crc32_u64(c2, w2);
    }
    c0 = Shift(shift, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
    c0 = Shift(shift, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c2);
    p += 3 * stretch;
    n -= 3 * stretch;
  }
  return c0;
}

__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const uint8_t* p,
                                                          size_t n) {
  uint64_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  c = Stretches3(c, p, n, kLongStretch, kLongShift);
  c = Stretches3(c, p, n, kShortStretch, kShortShift);
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return ~c32;
}
#endif

bool DetectHardware() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

using ExtendFn = uint32_t (*)(uint32_t, std::span<const uint8_t>);

ExtendFn Choose() {
  return DetectHardware() ? &ExtendCRC32Hardware : &ExtendCRC32Table;
}

uint32_t ResolveAndExtend(uint32_t crc, std::span<const uint8_t> bytes);

// Starts as the resolver so that a CRC taken by another file's static initialiser, before
// this file's initialiser ran, still picks the right routine.
std::atomic<ExtendFn> extendFn{&ResolveAndExtend};

uint32_t ResolveAndExtend(uint32_t crc, std::span<const uint8_t> bytes) {
  ExtendFn fn = Choose();
  extendFn.store(fn, std::memory_order_relaxed);
  return fn(crc, bytes);
}

[[maybe_unused]] const bool chosenAtStartUp = [] {
  extendFn.store(Choose(), std::memory_order_relaxed);
  return true;
}();

}  // namespace

uint32_t ExtendCRC32Table(uint32_t crc, std::span<const uint8_t> bytes) {
  uint32_t c = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    const uint32_t lo = LoadLE32(p) ^ c;
    const uint32_t hi = LoadLE32(p + 4);
    c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
        kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    --n;
  }
  return ~c;
}

uint32_t ExtendCRC32Hardware(uint32_t crc, std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  return ExtendHardware(crc, bytes.data(), bytes.size());
#else
  return ExtendCRC32Table(crc, bytes);
#endif
}

bool HardwareCRC32Available() {
  static const bool available = DetectHardware();
  return available;
}

uint32_t ExtendCRC32(uint32_t crc, std::span<const uint8_t> bytes) {
  return extendFn.load(std::memory_order_relaxed)(crc, bytes);
}

uint32_t CalculateCRC32(std::span<const uint8_t> page) {
  return ExtendCRC32(0, page);
}

}  // namespace zolt::util
