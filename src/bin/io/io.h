#pragma once
// Byte sources and sinks. A Read or Write reports both a count and an error, as the
// system's readers must cope with sources that return data together with end-of-stream,
// nothing at all, or counts they should not return.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "bin/io/error.h"

namespace bin {

struct IoResult {
  int64_t n = 0;
  std::optional<Error> err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes into p.
  virtual IoResult Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes p; a count below p.size() comes with an error.
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
};

// A sink that appends to a byte vector; the vector must outlive the writer.
class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
  IoResult Write(std::span<const uint8_t> p) override {
    out_.insert(out_.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }

 private:
  std::vector<uint8_t>& out_;
};

// A source over a byte span; the bytes must outlive the reader. End of the span reads as EOF.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (pos_ >= data_.size()) return {0, ErrEOF};
    size_t n = std::min(p.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), std::nullopt};
  }
  size_t Remaining() const { return data_.size() - pos_; }
  // The bytes not read yet, for parsers that read a span in place.
  std::span<const uint8_t> Rest() const { return data_.subspan(std::min(pos_, data_.size())); }
  // Moves past n of the bytes not read yet (at most to the end).
  void Skip(size_t n) { pos_ += std::min(n, Remaining()); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace bin
