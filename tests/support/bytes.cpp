/*
 * Turns bytes into text by looking up the high and then the low four bits of each in a digit
 * table; an empty span gives "".
 */
#include "support/bytes.h"

namespace testsupport {

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(3 * b.size());
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
    s += ' ';
  }
  return s;
}

}  // namespace testsupport
