#pragma once
// Byte sources that behave as badly as a connection or a file may: they hand out the bytes
// in pieces of varying size, return nothing now and then, deliver the last bytes together
// with the end of the stream and, when asked, report counts they must not report. The
// pieces follow a small generator seeded by the fuzz input, so a crash replays exactly.
// Header only; used by the fuzz targets on one thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "bin/io/io.h"

namespace zolt::fuzz {

// What a ChunkySource may do besides handing out pieces.
struct SourceHabits {
  bool emptyReads = false;   // sometimes return 0 bytes and no error
  bool eofWithData = false;  // deliver the last piece together with the end of the stream
  bool lies = false;         // rarely report a negative count or more than was asked for
};

class ChunkySource final : public bin::Reader {
 public:
  ChunkySource(std::span<const uint8_t> data, uint32_t seed, SourceHabits habits)
      : data(data), state((seed * 2654435761u) | 1), habits(habits) {}

  bin::IoResult Read(std::span<uint8_t> p) override {
    ++reads;
    if (pos >= data.size()) return {0, bin::ErrEOF};
    const uint32_t r = next();
    if (habits.emptyReads && r % 11 == 0) return {0, std::nullopt};
    if (habits.lies && r % 97 == 0) return {-1, std::nullopt};
    if (habits.lies && r % 89 == 0) return {static_cast<int64_t>(p.size()) + 1, std::nullopt};
    // Pieces of 1, a few, or as much as fits.
    size_t n;
    switch ((r >> 8) % 4) {
      case 0:
        n = 1;
        break;
      case 1:
        n = 1 + (r >> 12) % 7;
        break;
      case 2:
        n = 1 + (r >> 12) % 200;
        break;
      default:
        n = p.size();
    }
    n = std::min({n, p.size(), data.size() - pos});
    if (n > 0) std::memcpy(p.data(), data.data() + pos, n);
    pos += n;
    if (pos == data.size() && habits.eofWithData && (r >> 20) % 2 == 0)
      return {static_cast<int64_t>(n), bin::ErrEOF};
    return {static_cast<int64_t>(n), std::nullopt};
  }

  // Returns the bytes handed out so far.
  size_t Consumed() const { return pos; }
  // Returns how often Read was called.
  int64_t Reads() const { return reads; }

 private:
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }

  const std::span<const uint8_t> data;
  size_t pos = 0;
  uint32_t state;
  const SourceHabits habits;
  int64_t reads = 0;
};

}  // namespace zolt::fuzz
