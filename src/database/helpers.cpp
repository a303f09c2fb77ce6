/*
 * Turns arbitrary bytes into double-quoted printable text: a decoder takes one UTF-8 sequence at a
 * time, and the quoting loop copies it, escapes it by its code point, or escapes a single byte
 * where decoding fails.
 */
#include "database/helpers.h"

#include <fmt/format.h>

#include <cstdint>

namespace zolt::database {

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when it is not valid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* r) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  size_t n = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    *r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads the following bytes without a bound of its own.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 gives v = 0, below
  // min 0x80, so its two bytes are escaped singly.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      // Moves one byte on, not the length the lead byte announced, so a valid character right
      // after a stray lead byte is kept.
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F)
          out += fmt::format("\\x{:02x}", r);
        else if (r >= 0x80 && r < 0xA0)
          out += fmt::format("\\u{:04x}", r);
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace zolt::database
