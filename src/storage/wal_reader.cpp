#include "storage/wal_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {

namespace little = bin::little;

namespace {

// The block the log is read in. Packets larger than a block grow the buffer to their size.
constexpr size_t readBlock = size_t{4} << 20;

}  // namespace

std::unexpected<bin::Error> WALReader::damaged(int64_t at, std::string text) {
  damagedAt = at;
  return bin::Fail(bin::Damaged(std::move(text)));
}

void WALReader::readSource(std::span<uint8_t> p) {
  if (log != nullptr) {
    const bin::IoResult r = log->ReadAt(p, fetched);
    if (r.n > 0) {
      end += static_cast<size_t>(r.n);
      fetched += r.n;
    }
    if (r.err)
      sourceErr = *r.err;
    else if (r.n < static_cast<int64_t>(p.size()))
      sourceEnded = true;
    return;
  }
  const bin::IoResult r = src->Read(p);
  if (r.n > static_cast<int64_t>(p.size())) {
    sourceErr = little::ErrReadOverflow;
    return;
  }
  if (r.n < 0) {
    sourceErr = little::ErrNegativeReadCount;
    return;
  }
  if (r.n > 0) {
    end += static_cast<size_t>(r.n);
    fetched += r.n;
    emptyReads = 0;
  }
  if (r.err) {
    if (r.err->IsEOF())
      sourceEnded = true;
    else
      sourceErr = *r.err;
  } else if (r.n == 0 && ++emptyReads >= little::maxReadAttempts) {
    sourceErr = bin::ErrNoProgress;
  }
}

void WALReader::moveUnread(int target, size_t capacity) {
  const size_t unread = end - pos;
  Buffer& from = buffers[active];
  Buffer& to = buffers[target];
  if (to.capacity < capacity) {
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (unread > 0) std::memcpy(bytes.get(), from.bytes.get() + pos, unread);
    to.bytes = std::move(bytes);
    to.capacity = capacity;
  } else if (unread > 0) {
    std::memmove(to.bytes.get(), from.bytes.get() + pos, unread);
  }
  active = target;
  pos = 0;
  end = unread;
}

bin::Result<size_t> WALReader::fill(size_t want) {
  if (end - pos >= want) return end - pos;
  const size_t unread = end - pos;
  const size_t coming = static_cast<size_t>(size - fetched);  // bytes the source may still yield
  // Room for what is wanted, but never more than a block beyond the bytes at hand until they
  // arrive, nor more than the log can still hold.
  const size_t capacity =
      std::min(std::max({buffers[active].capacity, readBlock, std::min(want, unread + readBlock)}),
               unread + coming);
  // The packet handed out last stays where it is: its records point into it.
  moveUnread(active == pinned ? 1 - active : active, capacity);
  while (end < want && !sourceEnded && !sourceErr && fetched < size) {
    // A packet larger than the room grows it by doubling, as its bytes arrive.
    if (end == buffers[active].capacity) moveUnread(active, std::min(want, end * 2));
    const size_t room =
        std::min(buffers[active].capacity - end, static_cast<size_t>(size - fetched));
    readSource(std::span<uint8_t>(buffers[active].bytes.get() + end, room));
  }
  if (end < want && sourceErr) return bin::Fail(*sourceErr);
  return end - pos;
}

bin::Result<std::optional<int64_t>> WALReader::readSize() {
  const int64_t at = size - left;
  auto avail = fill(static_cast<size_t>(std::min<int64_t>(little::MaxVarUint64Len, left)));
  if (!avail) return bin::Fail(avail.error());
  if (*avail == 0) return std::optional<int64_t>();
  const uint8_t* p = buffers[active].bytes.get() + pos;
  uint64_t v = 0;
  size_t len = 0;
  for (size_t i = 0; len == 0; ++i) {
    if (i >= *avail) return damaged(at, "packet size cut short by the end of the log");
    if (i == 8) {
      v |= uint64_t(p[i]) << 56;
      len = 9;
    } else {
      v |= uint64_t(p[i] & 0x7f) << (7 * i);
      if (p[i] & 0x80) len = i + 1;
    }
  }
  pos += len;
  left -= static_cast<int64_t>(len);
  return std::optional<int64_t>(static_cast<int64_t>(v));
}

bin::Result<bool> WALReader::readPacket(Packet& into) {
  const int64_t at = size - left;
  if (left <= 0) return false;
  auto bodySize = readSize();
  if (!bodySize) return bin::Fail(bodySize.error());
  if (!*bodySize) return false;
  const int64_t n = **bodySize;
  const int64_t room = std::max<int64_t>(left - packetCRCSize, 0);
  if (n < 0 || n > room)
    return damaged(at, fmt::format("packet size {} exceeds the {} bytes left in the log", n, room));

  const size_t bodyLen = static_cast<size_t>(n);
  auto avail = fill(bodyLen + packetCRCSize);
  if (!avail) return bin::Fail(avail.error());
  if (*avail < bodyLen) return damaged(at, "packet body cut short by the end of the log");
  if (*avail < bodyLen + packetCRCSize)
    return damaged(at, "packet checksum cut short by the end of the log");
  const uint8_t* p = buffers[active].bytes.get() + pos;
  const std::span<const uint8_t> body(p, bodyLen);
  const uint32_t stored = little::LoadUint32(p + bodyLen);
  pos += bodyLen + packetCRCSize;
  left -= n + packetCRCSize;

  const uint32_t calculated = util::CalculateCRC32(body);
  if (stored != calculated)
    return damaged(at, fmt::format("written CRC {} != calculated CRC {}", stored, calculated));

  into.records.clear();
  into.buffer = active;
  if (auto r = ParseBodyViews(body, into.records); !r) return bin::Fail(r.error());
  return true;
}

bin::Result<bool> WALReader::readNonEmpty(Packet& into) {
  for (;;) {
    const int64_t at = size - left;
    auto p = readPacket(into);
    if (!p) return bin::Fail(p.error());
    if (!*p) {
      ended = true;
      return false;
    }
    if (!into.records.empty()) {
      into.offset = at;
      return true;
    }
  }
}

bin::Result<WALPacketView> WALReader::NextPacketView() {
  // The packet handed out last is done with.
  pinned = -1;
  if (haveAhead) {
    std::swap(current, ahead);
    haveAhead = false;
  } else {
    if (aheadErr) return bin::Fail(*aheadErr);
    if (ended) return WALPacketView{};
    auto p = readNonEmpty(current);
    if (!p) {
      aheadErr = p.error();
      return bin::Fail(p.error());
    }
    if (!*p) return WALPacketView{};
  }
  pinned = current.buffer;
  if (!ended && !aheadErr) {
    auto next = readNonEmpty(ahead);
    if (!next)
      aheadErr = next.error();
    else
      haveAhead = *next;
  }
  return WALPacketView{current.records, !haveAhead, current.offset};
}

bin::Result<WALPacket> WALReader::NextPacket() {
  auto v = NextPacketView();
  if (!v) return bin::Fail(v.error());
  WALPacket out;
  out.Records.reserve(v->Records.size());
  for (const RecordView& r : v->Records) out.Records.push_back(ToRecord(r));
  out.IsLast = v->IsLast;
  out.Offset = v->Offset;
  return out;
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
