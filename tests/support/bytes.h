#pragma once
// Bytes as the tests show them when an expectation fails. Any thread may use it.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace testsupport {

// Returns each byte as two upper-case hex digits and a space ("7F BC ").
std::string Hex(std::span<const uint8_t> b);
inline std::string Hex(std::initializer_list<uint8_t> b) {
  return Hex(std::span(b.begin(), b.size()));
}

}  // namespace testsupport
