#pragma once
// Little-endian stores of record fields into bytes the caller has sized; used by the record
// writers of this package on their hot paths.

#include <bit>
#include <cstdint>
#include <cstring>

namespace zolt::transform {

inline void StoreUint32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreFloat64(uint8_t* p, double v) {
  uint64_t u = std::bit_cast<uint64_t>(v);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof u);
}

}  // namespace zolt::transform
