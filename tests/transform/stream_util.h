#pragma once
// Test helpers for record streams: a sink that keeps each write apart and can fail on cue,
// a builder for expected record bytes, a parser that checks the chunk framing, and a scope
// that switches the process's local zone.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bin/io/io.h"

namespace zolt::transform::testing {

using Bytes = std::vector<uint8_t>;

class ScriptedWriter final : public bin::Writer {
 public:
  bin::IoResult Write(std::span<const uint8_t> p) override {
    if (!plan.empty()) {
      const int64_t take = plan.front();
      plan.pop_front();
      if (take >= 0) {
        if (take > 0) wire.insert(wire.end(), p.begin(), p.begin() + take);
        failed.emplace_back(p.begin(), p.end());
        return {take, bin::Error("broken pipe")};
      }
    }
    writes.emplace_back(p.begin(), p.end());
    wire.insert(wire.end(), p.begin(), p.end());
    return {int64_t(p.size()), std::nullopt};
  }
  // Per write: -1 takes it whole, n >= 0 takes n bytes and fails. Empty: every write succeeds.
  std::deque<int64_t> plan;
  std::vector<Bytes> writes;  // successful writes
  std::vector<Bytes> failed;  // attempted writes that failed
  Bytes wire;                 // every byte that reached the peer
};

// Little-endian record bytes, written out field by field.
class Rec {
 public:
  Rec& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Rec& f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b_.push_back(uint8_t(u >> (8 * i)));
    return *this;
  }
  Rec& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  const Bytes& bytes() const { return b_; }
  operator Bytes() const { return b_; }

 private:
  Bytes b_;
};

// Returns the bytes of a whole stream: one chunk per group of records, then 254.
inline Bytes StreamOf(const std::vector<std::vector<Bytes>>& chunks) {
  Bytes out;
  for (const auto& chunk : chunks) {
    out.push_back(255);
    Rec count;
    count.u32(uint32_t(chunk.size()));
    out.insert(out.end(), count.bytes().begin(), count.bytes().end());
    for (const Bytes& r : chunk) out.insert(out.end(), r.begin(), r.end());
  }
  out.push_back(254);
  return out;
}

struct ParsedStream {
  std::vector<Bytes> records;
  std::vector<uint32_t> chunkCounts;
  bool ok = false;  // framing valid and ended by exactly one 254 at the very end
};

inline ParsedStream ParseStream(const Bytes& wire, size_t recordSize) {
  ParsedStream out;
  size_t pos = 0;
  while (pos < wire.size()) {
    const uint8_t kind = wire[pos++];
    if (kind == 254) {
      out.ok = pos == wire.size();
      return out;
    }
    if (kind != 255 || pos + 4 > wire.size()) return out;
    const uint32_t n = uint32_t(wire[pos]) | uint32_t(wire[pos + 1]) << 8 |
                       uint32_t(wire[pos + 2]) << 16 | uint32_t(wire[pos + 3]) << 24;
    pos += 4;
    if (n == 0 || pos + size_t(n) * recordSize > wire.size()) return out;
    out.chunkCounts.push_back(n);
    for (uint32_t i = 0; i < n; ++i, pos += recordSize)
      out.records.emplace_back(wire.begin() + pos, wire.begin() + pos + recordSize);
  }
  return out;
}

inline uint32_t U32At(const Bytes& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
inline double F64At(const Bytes& b, size_t off) {
  uint64_t u = uint64_t(U32At(b, off)) | uint64_t(U32At(b, off + 4)) << 32;
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Sets TZ for the scope and restores the previous zone afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zolt::transform::testing
