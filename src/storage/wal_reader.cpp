#include "storage/wal_reader.h"

#include <fmt/format.h>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {

namespace little = bin::little;

bin::Result<std::optional<int64_t>> WALReader::readSize() {
  uint64_t v = 0;
  for (int i = 0; i < little::MaxVarUint64Len; ++i) {
    auto c = little::ReadByte(src);
    if (!c) {
      if (c.error().IsEOF()) return std::optional<int64_t>();
      return bin::Fail(c.error());
    }
    left--;
    if (i == 8) {
      v |= uint64_t(*c) << 56;
      break;
    }
    v |= uint64_t(*c & 0x7f) << (7 * i);
    if (*c & 0x80) break;
  }
  return std::optional<int64_t>(static_cast<int64_t>(v));
}

bin::Result<std::optional<std::vector<Record>>> WALReader::readPacket() {
  auto size = readSize();
  if (!size) return bin::Fail(size.error());
  if (!*size) {
    eof = true;
    return std::optional<std::vector<Record>>();
  }
  const int64_t bodySize = **size;
  const int64_t room = std::max<int64_t>(left - packetCRCSize, 0);
  if (bodySize < 0 || bodySize > room)
    return bin::Fail(
        fmt::format("packet size {} exceeds the {} bytes left in the log", bodySize, room));

  body.resize(static_cast<size_t>(bodySize));
  if (auto r = little::ReadNInto(src, body); !r) return bin::Fail(r.error());
  auto stored = little::ReadUint32(src);
  if (!stored) return bin::Fail(stored.error());
  left -= bodySize + packetCRCSize;

  const uint32_t calculated = util::CalculateCRC32(body);
  if (*stored != calculated)
    return bin::Fail(fmt::format("written CRC {} != calculated CRC {}", *stored, calculated));

  std::vector<Record> records;
  if (auto r = ParseBody(body, records); !r) return bin::Fail(r.error());
  return std::optional<std::vector<Record>>(std::move(records));
}

bin::Result<WALPacket> WALReader::NextPacket() {
  if (eof && !ahead) return WALPacket{};
  WALPacket out;
  if (ahead && !ahead->empty()) {
    out.Records = std::move(*ahead);
    ahead.reset();
  } else {
    ahead.reset();
    for (;;) {
      auto p = readPacket();
      if (!p) return bin::Fail(p.error());
      if (!*p) return WALPacket{};
      if (!(*p)->empty()) {
        out.Records = std::move(**p);
        break;
      }
    }
  }
  if (!eof) {
    auto p = readPacket();
    if (!p) return bin::Fail(p.error());
    if (*p) ahead = std::move(**p);
  }
  out.IsLast = !ahead || ahead->empty();
  return out;
}

}  // namespace zolt::storage
