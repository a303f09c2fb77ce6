/*
 * Encodes and decodes the replication messages as little-endian bytes and guards them at two
 * levels. AppendFrame puts type, length and checksum before a payload; at the other end
 * ParseFrameHeader comes first, because it bounds the length to read, then CheckFramePayload, then
 * the message's own parser. The parsers that read fields walk the payload through Fields, which
 * turns a short payload into an error, and an encoder must write its fields in the order its
 * parser takes them. Parsed chunks and packets are views, so the payload must outlive them.
 */
#include "repl/wire.h"

#include <fmt/format.h>

#include "bin/little/little.h"
#include "storage/wal_records.h"
#include "util/crc32.h"

namespace zolt::repl {

namespace little = bin::little;

namespace {

// Reads fields off a payload, failing once a field runs past its end.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> p, const char* what) : p(p), what(what) {}

  bin::Result<std::span<const uint8_t>> Take(size_t n) {
    // pos never passes p.size(), so the subtraction can't wrap, while a test of pos + n could
    // overflow for a huge n. A failed take leaves pos where it was.
    if (n > p.size() - pos) return bin::Fail(fmt::format("{}: cut short at byte {}", what, pos));
    auto s = p.subspan(pos, n);
    pos += n;
    return s;
  }
  bin::Result<uint8_t> U8() {
    auto s = Take(1);
    if (!s) return bin::Fail(s.error());
    return (*s)[0];
  }
  bin::Result<uint16_t> U16() {
    auto s = Take(2);
    if (!s) return bin::Fail(s.error());
    return little::LoadUint16(s->data());
  }
  bin::Result<uint32_t> U32() {
    auto s = Take(4);
    if (!s) return bin::Fail(s.error());
    return little::LoadUint32(s->data());
  }
  bin::Result<int64_t> I64() {
    auto s = Take(8);
    if (!s) return bin::Fail(s.error());
    return static_cast<int64_t>(little::LoadUint64(s->data()));
  }
  // Reads the log number, then the offset, 16 bytes in all. Both travel as 64-bit patterns, so a
  // set top bit comes back negative and is refused here for every message that holds a position.
  bin::Result<Position> Pos() {
    auto log = I64();
    if (!log) return bin::Fail(log.error());
    auto off = I64();
    if (!off) return bin::Fail(off.error());
    if (*log < 0 || *off < 0)
      return bin::Fail(fmt::format("{}: negative position {}:{}", what, *log, *off));
    return Position{*log, *off};
  }
  // Takes all that is left, possibly nothing, so a parser that ends with it needs no Done.
  std::span<const uint8_t> Rest() {
    auto s = p.subspan(pos);
    pos = p.size();
    return s;
  }
  // Refuses left-over bytes, so a payload longer than its layout counts as malformed instead of
  // being half read.
  bin::Result<void> Done() const {
    if (pos != p.size())
      return bin::Fail(fmt::format("{}: {} bytes after the fields", what, p.size() - pos));
    return {};
  }

 private:
  std::span<const uint8_t> p;
  size_t pos = 0;
  const char* what;
};

void put8(std::vector<uint8_t>& out, uint8_t v) {
  out.push_back(v);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  const size_t at = out.size();
  out.resize(at + 2);
  little::StoreUint16(out.data() + at, v);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  little::StoreUint32(out.data() + at, v);
}
void put64(std::vector<uint8_t>& out, int64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  little::StoreUint64(out.data() + at, static_cast<uint64_t>(v));
}
void putPos(std::vector<uint8_t>& out, const Position& p) {
  put64(out, p.Log);
  put64(out, p.Offset);
}

}  // namespace

bin::Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, frameHeaderSize> b) {
  // The type is byte 0, the length bytes 1 to 4 and the checksum bytes 5 to 8, which fill the 9
  // header bytes.
  FrameHeader h{b[0], little::LoadUint32(b.data() + 1), little::LoadUint32(b.data() + 5)};
  // The range test relies on the message types being numbered without gaps from MsgHello to
  // MsgAck; a type added after MsgAck needs this bound moved.
  if (h.Type < MsgHello || h.Type > MsgAck)
    return bin::Fail(fmt::format("unknown replication message type {}", h.Type));
  if (h.Length > maxFramePayload)
    return bin::Fail(fmt::format("replication message of {} bytes exceeds the bound of {}",
                                 h.Length, maxFramePayload));
  return h;
}

bin::Result<void> CheckFramePayload(const FrameHeader& h, std::span<const uint8_t> payload) {
  if (payload.size() != h.Length)
    return bin::Fail(
        fmt::format("replication message of {} bytes, {} announced", payload.size(), h.Length));
  const uint32_t crc = util::CalculateCRC32(payload);
  if (crc != h.CRC)
    return bin::Fail(fmt::format("replication message checksum {} != calculated {}", h.CRC, crc));
  return {};
}

// payload must not be a view into out, because growing out can move its bytes before they are
// copied. The caller keeps payload within maxFramePayload; ParseFrameHeader refuses a longer one
// at the other end.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload) {
  put8(out, type);
  put32(out, static_cast<uint32_t>(payload.size()));
  put32(out, util::CalculateCRC32(payload));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> EncodeHello(const Hello& m) {
  std::vector<uint8_t> out;
  put8(out, 1);  // the protocol's version
  // The length goes out in 16 bits, and ParseHello accepts at most maxClusterName bytes. A name of
  // 4 bytes makes a hello of 1 + 2 + 4 + 4 + 1 + 16 = 28 bytes.
  put16(out, static_cast<uint16_t>(m.Cluster.size()));
  out.insert(out.end(), m.Cluster.begin(), m.Cluster.end());
  put32(out, m.Shard);
  put8(out, m.HasPosition ? 1 : 0);
  putPos(out, m.At);
  return out;
}

bin::Result<Hello> ParseHello(std::span<const uint8_t> p) {
  Fields f(p, "hello");
  auto version = f.U8();
  if (!version) return bin::Fail(version.error());
  // The version comes first and is checked before the rest, since another version may lay out its
  // fields differently.
  if (*version != 1) return bin::Fail(fmt::format("hello: protocol version {} unknown", *version));
  auto len = f.U16();
  if (!len) return bin::Fail(len.error());
  if (*len > maxClusterName)
    return bin::Fail(fmt::format("hello: cluster name of {} bytes is too long", *len));
  auto name = f.Take(*len);
  if (!name) return bin::Fail(name.error());
  Hello h;
  h.Cluster.assign(name->begin(), name->end());
  auto shard = f.U32();
  if (!shard) return bin::Fail(shard.error());
  h.Shard = *shard;
  auto has = f.U8();
  if (!has) return bin::Fail(has.error());
  if (*has > 1) return bin::Fail(fmt::format("hello: position flag {}", *has));
  h.HasPosition = *has == 1;
  auto at = f.Pos();
  if (!at) return bin::Fail(at.error());
  h.At = *at;
  if (auto d = f.Done(); !d) return bin::Fail(d.error());
  return h;
}

std::vector<uint8_t> EncodeBegin(const Begin& m) {
  std::vector<uint8_t> out;
  put8(out, m.Full ? 1 : 0);
  put64(out, m.Log);
  put8(out, m.HasSnapshot ? 1 : 0);
  return out;
}

bin::Result<Begin> ParseBegin(std::span<const uint8_t> p) {
  Fields f(p, "begin");
  auto full = f.U8();
  if (!full) return bin::Fail(full.error());
  auto log = f.I64();
  if (!log) return bin::Fail(log.error());
  auto snap = f.U8();
  if (!snap) return bin::Fail(snap.error());
  if (*full > 1 || *snap > 1 || *log < 0) return bin::Fail("begin: field out of range");
  if (auto d = f.Done(); !d) return bin::Fail(d.error());
  return Begin{*full == 1, *log, *snap == 1};
}

std::vector<uint8_t> EncodeChunk(CopiedFile file, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve(1 + bytes.size());
  put8(out, static_cast<uint8_t>(file));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

bin::Result<Chunk> ParseChunk(std::span<const uint8_t> p) {
  Fields f(p, "chunk");
  auto kind = f.U8();
  if (!kind) return bin::Fail(kind.error());
  if (*kind < static_cast<uint8_t>(CopiedFile::Snapshot) ||
      *kind > static_cast<uint8_t>(CopiedFile::Index))
    return bin::Fail(fmt::format("chunk: unknown file {}", *kind));
  Chunk c{static_cast<CopiedFile>(*kind), f.Rest()};
  // An empty chunk passes. The bound applies to the content alone, without the kind byte, so a
  // payload may be chunkBytes + 1 long.
  if (c.Bytes.size() > chunkBytes)
    return bin::Fail(
        fmt::format("chunk: {} bytes exceed the bound of {}", c.Bytes.size(), chunkBytes));
  return c;
}

std::vector<uint8_t> EncodePosition(const Position& m) {
  std::vector<uint8_t> out;
  putPos(out, m);
  return out;
}

bin::Result<Position> ParsePosition(std::span<const uint8_t> p) {
  Fields f(p, "position");
  auto at = f.Pos();
  if (!at) return bin::Fail(at.error());
  if (auto d = f.Done(); !d) return bin::Fail(d.error());
  return *at;
}

void EncodePacketsHeader(std::vector<uint8_t>& out, const Position& at) {
  putPos(out, at);
}

bin::Result<Packets> ParsePackets(std::span<const uint8_t> p) {
  Fields f(p, "packets");
  auto at = f.Pos();
  if (!at) return bin::Fail(at.error());
  Packets m{*at, f.Rest()};
  // Only emptiness is checked here; the packets' own sizes and checksums are LogPacketSize's work.
  if (m.Bytes.empty()) return bin::Fail("packets: no packet");
  return m;
}

bin::Result<std::string> ParseRefused(std::span<const uint8_t> p) {
  if (p.size() > maxRefusalText)
    return bin::Fail(fmt::format("refusal of {} bytes is too long", p.size()));
  return std::string(p.begin(), p.end());
}

bin::Result<size_t> LogPacketSize(std::span<const uint8_t> b) {
  auto size = little::GetVarUint64(b);
  if (!size) return bin::Fail("log packet: size field cut short");
  const size_t head = static_cast<size_t>(size->n);
  const size_t room = b.size() - head;
  // The first test keeps room - size->value from wrapping, whatever size the field claims. With 20
  // bytes in b and a one-byte size field saying 10, room is 19 and 9 bytes remain for the
  // checksum.
  if (size->value > room || room - size->value < storage::packetCRCSize)
    return bin::Fail(
        fmt::format("log packet: body of {} bytes runs past the {} bytes left", size->value, room));
  const auto body = b.subspan(head, static_cast<size_t>(size->value));
  const uint32_t stored = little::LoadUint32(body.data() + body.size());
  const uint32_t crc = util::CalculateCRC32(body);
  if (stored != crc)
    return bin::Fail(fmt::format("log packet: written CRC {} != calculated CRC {}", stored, crc));
  return head + body.size() + storage::packetCRCSize;
}

}  // namespace zolt::repl
