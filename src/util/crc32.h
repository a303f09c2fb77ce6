#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) for pages, free lists, the log and
// snapshots. The routine (the processor's CRC32 instruction where it has one, else a
// slicing-by-8 table) is chosen once at start-up; the helpers are safe to call from any task.

#include <cstdint>
#include <span>

namespace zolt::util {

// The standard CRC-32C of the bytes: "123456789" gives 0xE3069283, no bytes give 0.
uint32_t CalculateCRC32(std::span<const uint8_t> page);

// Continues a CRC-32C: ExtendCRC32(CalculateCRC32(a), b) == CalculateCRC32(a ++ b).
uint32_t ExtendCRC32(uint32_t crc, std::span<const uint8_t> bytes);

// The two routines behind ExtendCRC32, for tests and benchmarks. Both take and return a
// finished CRC as ExtendCRC32 does. ExtendCRC32Hardware may be called only when
// HardwareCRC32Available() is true.
uint32_t ExtendCRC32Table(uint32_t crc, std::span<const uint8_t> bytes);
uint32_t ExtendCRC32Hardware(uint32_t crc, std::span<const uint8_t> bytes);
// True when this processor has the CRC32 instruction and ExtendCRC32 uses it.
bool HardwareCRC32Available();

// A streaming hasher: Sum32 is the CRC-32C of everything written so far. Owned by one task.
class Hasher {
 public:
  void Write(std::span<const uint8_t> bytes) { crc_ = ExtendCRC32(crc_, bytes); }
  uint32_t Sum32() const { return crc_; }
  void Reset() { crc_ = 0; }

 private:
  uint32_t crc_ = 0;
};

inline Hasher NewHasher() {
  return Hasher{};
}

}  // namespace zolt::util
