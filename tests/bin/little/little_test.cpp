#include "bin/little/little.h"

#include <gtest/gtest.h>

#include <vector>

namespace bin::little {
namespace {

struct VarCase {
  uint64_t value;
  std::vector<uint8_t> bytes;
};

TEST(VarUint64, EncodesTheDocumentedExamples) {
  const std::vector<VarCase> cases = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {1ull << 56, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {~0ull, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
  };
  for (const auto& c : cases) {
    uint8_t buf[9] = {};
    auto n = PutVarUint64(buf, c.value);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), c.bytes) << c.value;
    EXPECT_EQ(CountVarUint64(c.value), static_cast<int>(c.bytes.size()));
    auto back = GetVarUint64(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->n, static_cast<int>(c.bytes.size()));

    std::vector<uint8_t> rev(c.bytes.rbegin(), c.bytes.rend());
    uint8_t rbuf[9] = {};
    auto rn = ReversePutVarUint64(rbuf, c.value);
    ASSERT_TRUE(rn.has_value());
    EXPECT_EQ(std::vector<uint8_t>(rbuf, rbuf + *rn), rev) << c.value;
    auto rback = ReverseGetVarUint64(rev);
    ASSERT_TRUE(rback.has_value());
    EXPECT_EQ(rback->value, c.value);
  }
}

}  // namespace
}  // namespace bin::little
