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

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const uint8_t* p,
                                                          size_t n) {
  uint64_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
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
