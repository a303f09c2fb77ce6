/*
 * Moves numbers and length-prefixed byte blocks between streams and the header's buffer encodings.
 * Reads go through ReadNInto, which absorbs short and empty reads, so the decoders above it see a
 * complete value or an error. Number writers encode into a small stack buffer and hand it to the
 * sink in one call. No state is kept between calls, so a failed read can leave the source in the
 * middle of a value.
 */
#include "bin/little/little.h"

#include <algorithm>
#include <string>

namespace bin::little {

namespace {
// Drops the count: by the Writer contract a short write comes with an error.
Result<void> FromIo(const IoResult& r) {
  if (r.err) return Fail(*r.err);
  return {};
}
}  // namespace

Result<void> ReadNInto(Reader& r, std::span<uint8_t> b) {
  if (b.empty()) return {};
  size_t filled = 0;
  int emptyReads = 0;
  for (;;) {
    if (emptyReads >= maxReadAttempts) return Fail(ErrNoProgress);
    std::span<uint8_t> rest = b.subspan(filled);
    IoResult res = r.Read(rest);
    // A full count wins over an error, so a source may deliver its last bytes together with EOF.
    // With a partial count the error is returned instead.
    if (res.n == static_cast<int64_t>(rest.size())) return {};
    if (res.err) return Fail(*res.err);
    if (res.n > static_cast<int64_t>(rest.size())) return Fail(ErrReadOverflow);
    if (res.n == 0) {
      // Progress does not reset this count: the fifth empty read ends the call, even with data in
      // between.
      ++emptyReads;
    } else if (res.n < 0) {
      return Fail(ErrNegativeReadCount);
    } else {
      filled += static_cast<size_t>(res.n);
    }
  }
}

Result<std::vector<uint8_t>> ReadN(Reader& r, int64_t n) {
  if (n < 0) return Fail("wrong n=" + std::to_string(n));
  // The count often comes from a length field: the buffer grows only as bytes arrive, so a
  // damaged field costs an error, not an allocation of its size.
  constexpr size_t kStep = 64 * 1024;
  const size_t want = static_cast<size_t>(n);
  std::vector<uint8_t> b;
  while (b.size() < want) {
    size_t from = b.size();
    // For n = 150000 the buffer grows by 65536, 65536 and then 18928 bytes.
    b.resize(from + std::min(kStep, want - from));
    if (auto res = ReadNInto(r, std::span<uint8_t>(b).subspan(from)); !res) {
      return Fail(res.error());
    }
  }
  return b;
}

Result<uint8_t> ReadByte(Reader& r) {
  uint8_t b[1];
  if (auto res = ReadNInto(r, b); !res) return Fail(res.error());
  return b[0];
}

Result<uint16_t> ReadUint16(Reader& r) {
  uint8_t b[2];
  if (auto res = ReadNInto(r, b); !res) return Fail(res.error());
  return LoadUint16(b);
}

Result<uint32_t> ReadUint32(Reader& r) {
  uint8_t b[4];
  if (auto res = ReadNInto(r, b); !res) return Fail(res.error());
  return LoadUint32(b);
}

Result<uint64_t> ReadUint64(Reader& r) {
  uint8_t b[8];
  if (auto res = ReadNInto(r, b); !res) return Fail(res.error());
  return LoadUint64(b);
}

Result<int64_t> ReadUint16AsInt(Reader& r) {
  auto v = ReadUint16(r);
  if (!v) return Fail(v.error());
  return static_cast<int64_t>(*v);
}

Result<double> ReadFloat64(Reader& r) {
  auto v = ReadUint64(r);
  if (!v) return Fail(v.error());
  return std::bit_cast<double>(*v);
}

Result<bool> ReadBool(Reader& r) {
  auto v = ReadByte(r);
  if (!v) return Fail(v.error());
  // Any byte other than 1 reads as false, not as an error.
  return *v == 1;
}

Result<int64_t> ReadVarSize(Reader& r) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    auto c = ReadByte(r);
    if (!c) return Fail(c.error());
    v |= uint64_t(*c & 0x7f) << (7 * i);
    // The bytes 0x2c 0x82 give 44 + (2 << 7) = 300.
    if (*c & 0x80) return static_cast<int64_t>(v);
  }
  auto c = ReadByte(r);
  if (!c) return Fail(c.error());
  // The ninth byte has no flag bit. From 0x80 up it makes the result negative, which ReadN
  // rejects.
  v |= uint64_t(*c) << 56;
  return static_cast<int64_t>(v);
}

Result<std::vector<uint8_t>> ReadVarSized(Reader& r) {
  auto size = ReadVarSize(r);
  if (!size) return Fail(size.error());
  return ReadN(r, *size);
}

Result<void> WriteUint16(Writer& w, uint16_t v) {
  uint8_t b[2];
  PutUint16(b, v);
  return FromIo(w.Write(b));
}

Result<void> WriteUint32(Writer& w, uint32_t v) {
  uint8_t b[4];
  PutUint32(b, v);
  return FromIo(w.Write(b));
}

Result<void> WriteBool(Writer& w, bool v) {
  uint8_t b[1] = {static_cast<uint8_t>(v ? 1 : 0)};
  return FromIo(w.Write(b));
}

IoResult WriteVarUint64(Writer& w, uint64_t v) {
  uint8_t b[MaxVarUint64Len];
  int n = EncodeVarUint64(b, v);
  return w.Write(std::span<const uint8_t>(b, n));
}

IoResult WriteVarSize(Writer& w, int64_t size) {
  if (size < 0) return {0, ErrNegativeSize};
  return WriteVarUint64(w, static_cast<uint64_t>(size));
}

Result<void> WriteVarSized(Writer& w, std::span<const uint8_t> b) {
  // The size goes out first, so a failure in the second write leaves a size without its whole body
  // in the sink.
  IoResult r = WriteVarSize(w, static_cast<int64_t>(b.size()));
  if (r.err) return Fail(*r.err);
  return FromIo(w.Write(b));
}

}  // namespace bin::little
