/*
 * Checks three ways of extending a CRC-32C, table, hardware and dispatching, against known vectors
 * and against each other. The table routine is the reference for random data, since it needs no
 * special instruction. The later tests check that a sum carried from one piece to the next, by
 * hand or in a Hasher, equals the sum of the whole input. The generators have fixed seeds, so a
 * failure repeats with the same bytes.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace zolt::util {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  // The view copies nothing, so the characters must outlive it; its length comes from s, so zero
  // bytes inside count as data.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using ExtendFn = uint32_t (*)(uint32_t, std::span<const uint8_t>);

// The routines under test; the hardware one only where the processor has the instruction.
std::vector<std::pair<const char*, ExtendFn>> Routines() {
  std::vector<std::pair<const char*, ExtendFn>> r = {{"table", &ExtendCRC32Table},
                                                     {"dispatch", &ExtendCRC32}};
  if (HardwareCRC32Available()) r.push_back({"hardware", &ExtendCRC32Hardware});
  return r;
}

TEST(CRC32, KnownValues) {
  struct Case {
    std::string_view input;
    uint32_t crc;
  };
  // The input of 32 zero bytes needs its explicit length: built from the literal alone, the view
  // would end at the first zero byte and be empty.
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {"a", 0xC1D04330u},
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32),
       0x8A9136AAu},
  };
  for (const auto& [name, fn] : Routines()) {
    for (const auto& c : cases)
      EXPECT_EQ(fn(0, Bytes(c.input)), c.crc) << name << " over \"" << c.input << "\"";
  }
  EXPECT_EQ(CalculateCRC32(Bytes("123456789")), 0xE3069283u);
  EXPECT_EQ(CalculateCRC32({}), 0u);
}

// 32 bytes of 0xFF: a second iSCSI reference vector, long enough for the 8-byte loops.
TEST(CRC32, AllOnesVector) {
  std::vector<uint8_t> ones(32, 0xFF);
  for (const auto& [name, fn] : Routines()) EXPECT_EQ(fn(0, ones), 0x62A8AB43u) << name;
}

TEST(CRC32, HardwareAgreesWithTableOnEveryLengthAndAlignment) {
  if (!HardwareCRC32Available()) GTEST_SKIP() << "no CRC32 instruction on this processor";
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(4096 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t len = 0; len <= 4096; ++len) {
    // Length 0 starts at 1, length 1 at 6, length 2 at 11, length 3 at 0. The 16 spare bytes of
    // buf keep the highest start, 15, in bounds at length 4096.
    const size_t offset = (len * 5 + 1) % 16;  // odd and even starts, cycling through 0..15
    std::span<const uint8_t> s(buf.data() + offset, len);
    const uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(ExtendCRC32Hardware(0, s), ExtendCRC32Table(0, s)) << "len " << len;
    // A random seed stands for the sum of earlier data, which a start from 0 alone would not
    // cover.
    ASSERT_EQ(ExtendCRC32Hardware(seed, s), ExtendCRC32Table(seed, s)) << "len " << len;
  }
}

// Long inputs are summed in three stretches side by side and joined: lengths at and around
// the stretch sizes' multiples, and a few long ones, at every alignment of the start.
TEST(CRC32, HardwareAgreesWithTableOnLongInputs) {
  if (!HardwareCRC32Available()) GTEST_SKIP() << "no CRC32 instruction on this processor";
  std::mt19937 rng(13);
  std::vector<uint8_t> buf(300000 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // 1543 is 2 * 768 + 7, so a short tail is left after the whole multiples.
  for (size_t len : {size_t{767}, size_t{768}, size_t{769}, size_t{1543}, size_t{8192},
                     size_t{24575}, size_t{24576}, size_t{24577}, size_t{24576 + 768},
                     size_t{49152 + 775}, size_t{100003}, size_t{300000}}) {
    for (size_t offset = 0; offset < 16; offset += 3) {
      std::span<const uint8_t> s(buf.data() + offset, len);
      const uint32_t seed = static_cast<uint32_t>(rng());
      ASSERT_EQ(ExtendCRC32Hardware(seed, s), ExtendCRC32Table(seed, s))
          << "len " << len << " offset " << offset;
    }
  }
}

TEST(CRC32, ExtendingOverASplitEqualsOneShot) {
  std::mt19937 rng(11);
  std::vector<uint8_t> buf(3000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const uint32_t whole = CalculateCRC32(buf);
  for (const auto& [name, fn] : Routines()) {
    // Cuts 0 and buf.size() leave one side empty, which must return its seed unchanged.
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1500}, buf.size()}) {
      std::span<const uint8_t> all(buf);
      EXPECT_EQ(fn(fn(0, all.first(cut)), all.subspan(cut)), whole) << name << " cut " << cut;
    }
  }
}

TEST(Hasher, StreamingEqualsOneShotOverRandomSplits) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> buf(rng() % 5000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    Hasher h = NewHasher();
    EXPECT_EQ(h.Sum32(), 0u);
    size_t pos = 0;
    while (pos < buf.size()) {
      // A draw of 0 gives an empty write, which must not change the sum; the minimum keeps the
      // last piece inside buf.
      size_t n = std::min<size_t>(rng() % 40, buf.size() - pos);
      h.Write(std::span<const uint8_t>(buf).subspan(pos, n));
      pos += n;
    }
    ASSERT_EQ(h.Sum32(), CalculateCRC32(buf)) << "round " << round;
    // After a reset the hasher must read as new, with nothing left of the bytes written.
    h.Reset();
    EXPECT_EQ(h.Sum32(), 0u);
  }
}

}  // namespace
}  // namespace zolt::util
