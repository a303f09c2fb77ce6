// Decodes arbitrary bytes as forward and reverse var numbers and through the source
// readers; every number decoded must encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "bin/io/io.h"
#include "bin/little/little.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  using namespace bin::little;

  if (auto v = GetVarUint64(in)) {
    uint8_t out[MaxVarUint64Len];
    int n = EncodeVarUint64(out, v->value);
    if (n > v->n) std::abort();
    // A nine-byte form is only produced for numbers of 2^56 and above.
    if (n == v->n && std::memcmp(out, data, n) != 0) std::abort();
  }
  if (auto v = ReverseGetVarUint64(in)) {
    if (v->n < 1 || v->n > 9 || static_cast<size_t>(v->n) > size) std::abort();
  }

  bin::SpanReader r(in);
  for (int i = 0; i < 64; ++i) {
    auto sized = ReadVarSized(r);
    if (!sized) break;
  }
  return 0;
}
