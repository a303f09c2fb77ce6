#include "util/crc32.h"

#include <array>

namespace zolt::util {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t ExtendCRC32(uint32_t crc, std::span<const uint8_t> bytes) {
  uint32_t c = ~crc;
  for (uint8_t b : bytes)
    c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t CalculateCRC32(std::span<const uint8_t> page) {
  return ExtendCRC32(0, page);
}

}  // namespace zolt::util
