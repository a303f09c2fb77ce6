#include "storage/wal_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {

namespace little = bin::little;

std::unexpected<bin::Error> WALReader::damaged(int64_t at, std::string text) {
  damagedAt = at;
  return bin::Fail(bin::Damaged(std::move(text)));
}

bin::Result<std::optional<int64_t>> WALReader::readSize() {
  const int64_t at = size - left;
  uint64_t v = 0;
  for (int i = 0; i < little::MaxVarUint64Len; ++i) {
    auto c = little::ReadByte(src);
    if (!c) {
      if (!c.error().IsEOF()) return bin::Fail(c.error());
      if (i == 0) return std::optional<int64_t>();
      return damaged(at, "packet size cut short by the end of the log");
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
  const int64_t at = size - left;
  if (left <= 0) return std::optional<std::vector<Record>>();
  auto bodySize = readSize();
  if (!bodySize) return bin::Fail(bodySize.error());
  if (!*bodySize) return std::optional<std::vector<Record>>();
  const int64_t n = **bodySize;
  const int64_t room = std::max<int64_t>(left - packetCRCSize, 0);
  if (n < 0 || n > room)
    return damaged(at, fmt::format("packet size {} exceeds the {} bytes left in the log", n, room));

  body.resize(static_cast<size_t>(n));
  if (auto r = little::ReadNInto(src, body); !r) {
    if (!r.error().IsEOF()) return bin::Fail(r.error());
    return damaged(at, "packet body cut short by the end of the log");
  }
  auto stored = little::ReadUint32(src);
  if (!stored) {
    if (!stored.error().IsEOF()) return bin::Fail(stored.error());
    return damaged(at, "packet checksum cut short by the end of the log");
  }
  left -= n + packetCRCSize;

  const uint32_t calculated = util::CalculateCRC32(body);
  if (*stored != calculated)
    return damaged(at, fmt::format("written CRC {} != calculated CRC {}", *stored, calculated));

  std::vector<Record> records;
  if (auto r = ParseBody(body, records); !r) return bin::Fail(r.error());
  return std::optional<std::vector<Record>>(std::move(records));
}

bin::Result<std::optional<WALReader::Packet>> WALReader::readNonEmpty() {
  for (;;) {
    const int64_t at = size - left;
    auto p = readPacket();
    if (!p) return bin::Fail(p.error());
    if (!*p) {
      ended = true;
      return std::optional<Packet>();
    }
    if (!(*p)->empty()) return std::optional<Packet>(Packet{std::move(**p), at});
  }
}

bin::Result<WALPacket> WALReader::NextPacket() {
  Packet current;
  if (ahead) {
    current = std::move(*ahead);
    ahead.reset();
  } else {
    if (aheadErr) return bin::Fail(*aheadErr);
    if (ended) return WALPacket{};
    auto p = readNonEmpty();
    if (!p) {
      aheadErr = p.error();
      return bin::Fail(p.error());
    }
    if (!*p) return WALPacket{};
    current = std::move(**p);
  }
  if (!ended && !aheadErr) {
    auto next = readNonEmpty();
    if (!next)
      aheadErr = next.error();
    else if (*next)
      ahead = std::move(**next);
  }
  return WALPacket{std::move(current.records), !ahead, current.offset};
}

// ---- damage scan --------------------------------------------------------------------------

namespace {

// The scan looks this far past the damage. A packet that the writer wrote after a damaged
// one starts within the damaged packet's length, and packets are far smaller than this.
constexpr int64_t scanLimit = int64_t{64} << 20;

bool isRecordCode(uint8_t c) {
  return c == CodeMetricAdd || c == CodeMetricDelete || c == CodeMeasuresAppendWithGrow ||
         c == CodeMeasuresAppend || c == CodeMeasuresDelete;
}

// A size field as the writer writes it: at most 8 bytes, no needless high zero group.
struct SizeField {
  int64_t value = 0;
  int len = 0;  // 0: not a size field the writer writes
};

SizeField minimalSize(std::span<const uint8_t> p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < p.size(); ++i) {
    v |= uint64_t(p[i] & 0x7f) << (7 * i);
    if (p[i] & 0x80) {
      if (i > 0 && (p[i] & 0x7f) == 0) return {};
      return {static_cast<int64_t>(v), static_cast<int>(i + 1)};
    }
  }
  return {};
}

class PacketScanner {
 public:
  PacketScanner(file::File& log, int64_t from, int64_t size) : log(log), size(size) {
    start = from + 1;
    end = std::min(size, start + scanLimit);
  }

  bin::Result<void> load() {
    window.resize(static_cast<size_t>(std::max<int64_t>(end - start, 0)));
    if (window.empty()) return {};
    bin::IoResult r = log.ReadAt(window, start);
    if (r.err) return bin::Fail(*r.err);
    if (r.n != static_cast<int64_t>(window.size()))
      return bin::Fail(fmt::format("{}: read {} bytes at {} instead of {}", log.Path(), r.n, start,
                                   window.size()));
    return {};
  }

  // Returns the length of the packet that the writer could have written at `at`, 0 if none.
  bin::Result<int64_t> packetAt(int64_t at) {
    if (at < start || at >= end) return int64_t{0};
    const std::span<const uint8_t> w =
        std::span<const uint8_t>(window).subspan(static_cast<size_t>(at - start));
    const SizeField f = minimalSize(w);
    if (f.len == 0 || f.value > size) return int64_t{0};
    const int64_t total = f.len + f.value + packetCRCSize;
    if (at + total > size) return int64_t{0};
    if (f.value == 0) {
      if (w.size() < static_cast<size_t>(total)) return int64_t{0};
      for (int i = 0; i < packetCRCSize; ++i) {
        if (w[static_cast<size_t>(f.len + i)] != 0) return int64_t{0};
      }
      return total;
    }
    if (w.size() <= static_cast<size_t>(f.len) || !isRecordCode(w[static_cast<size_t>(f.len)]))
      return int64_t{0};

    std::span<const uint8_t> packet;
    if (w.size() >= static_cast<size_t>(total)) {
      packet = w.first(static_cast<size_t>(total));
      records.clear();
      if (!ParseBody(packet.subspan(static_cast<size_t>(f.len), static_cast<size_t>(f.value)),
                     records))
        return int64_t{0};
    } else {
      // Runs past what was loaded: only records that parse as far as they go earn a read.
      records.clear();
      auto partial = ParseBody(w.subspan(static_cast<size_t>(f.len)), records);
      if (!partial && !partial.error().IsEOF()) return int64_t{0};
      far.resize(static_cast<size_t>(total));
      bin::IoResult r = log.ReadAt(far, at);
      if (r.err) return bin::Fail(*r.err);
      if (r.n != total) return int64_t{0};
      packet = far;
      records.clear();
      if (!ParseBody(packet.subspan(static_cast<size_t>(f.len), static_cast<size_t>(f.value)),
                     records))
        return int64_t{0};
    }
    const std::span<const uint8_t> body =
        packet.subspan(static_cast<size_t>(f.len), static_cast<size_t>(f.value));
    const uint32_t stored = little::LoadUint32(packet.data() + f.len + f.value);
    if (util::CalculateCRC32(body) != stored) return int64_t{0};
    return total;
  }

  // True when a packet the writer could have written starts at `at`: one with records, or
  // a run of empty packets that ends at the end of the log or at one with records.
  bin::Result<bool> validAt(int64_t at) {
    for (;;) {
      auto n = packetAt(at);
      if (!n) return bin::Fail(n.error());
      if (*n == 0) return false;
      if (*n > packetCRCSize + 1) return true;
      at += *n;
      if (at == size) return true;
    }
  }

  int64_t start = 0;
  int64_t end = 0;

 private:
  file::File& log;
  const int64_t size;
  std::vector<uint8_t> window;
  std::vector<uint8_t> far;
  std::vector<Record> records;
};

}  // namespace

bin::Result<std::optional<int64_t>> FindPacketAfter(file::File& log, int64_t from, int64_t size) {
  PacketScanner scan(log, from, size);
  if (auto r = scan.load(); !r) return bin::Fail(r.error());
  for (int64_t at = scan.start; at < scan.end; ++at) {
    auto ok = scan.validAt(at);
    if (!ok) return bin::Fail(ok.error());
    if (*ok) return std::optional<int64_t>(at);
  }
  return std::optional<int64_t>();
}

}  // namespace zolt::storage
