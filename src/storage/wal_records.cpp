#include "storage/wal_records.h"

#include <fmt/format.h>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {

namespace little = bin::little;

namespace {

uint8_t Rewinds(int timestampsRewindOffset, int valuesRewindOffset) {
  return static_cast<uint8_t>((timestampsRewindOffset & 0x0F) | ((valuesRewindOffset & 0x0F) << 4));
}

void WriteByte(bin::Writer& w, uint8_t b) {
  w.Write(std::span<const uint8_t>(&b, 1));
}

void WriteUint32(bin::Writer& w, uint32_t v) {
  (void)little::WriteUint32(w, v);
}

void WriteBytes(bin::Writer& w, std::span<const uint8_t> b) {
  (void)little::WriteVarSized(w, b);
}

void WriteRecords(bin::Writer& w, std::span<const uint8_t> records) {
  little::WriteVarSize(w, static_cast<int64_t>(records.size() / IndexRecordSize));
  w.Write(records.first(records.size() / IndexRecordSize * IndexRecordSize));
}

template <class Page>
void WritePages(bin::Writer& w, const std::vector<Page>& pages) {
  little::WriteVarSize(w, static_cast<int64_t>(pages.size()));
  for (const Page& p : pages) {
    WriteUint32(w, p.PageNo);
    WriteByte(w, p.Reused ? 1 : 0);
    w.Write(*p.Content);
  }
}

// A count of items of at least `itemSize` bytes each, checked against the rest of the body.
bin::Result<int64_t> ReadCount(bin::SpanReader& r, int64_t itemSize) {
  auto n = little::ReadVarSize(r);
  if (!n) return n;
  if (*n < 0) return bin::Fail(fmt::format("wrong n={}", *n));
  if (*n > static_cast<int64_t>(r.Remaining()) / itemSize) return bin::Fail(bin::ErrEOF);
  return n;
}

bin::Result<void> ReadBytes(bin::SpanReader& r, std::vector<uint8_t>& out) {
  auto n = ReadCount(r, 1);
  if (!n) return bin::Fail(n.error());
  out.resize(static_cast<size_t>(*n));
  return little::ReadNInto(r, out);
}

bin::Result<void> ReadRecords(bin::SpanReader& r, std::vector<uint8_t>& out) {
  auto n = ReadCount(r, IndexRecordSize);
  if (!n) return bin::Fail(n.error());
  out.resize(static_cast<size_t>(*n) * IndexRecordSize);
  return little::ReadNInto(r, out);
}

template <class Page>
bin::Result<void> ReadPages(bin::SpanReader& r, int pageSize, std::vector<Page>& out) {
  auto n = ReadCount(r, 4 + 1 + pageSize);
  if (!n) return bin::Fail(n.error());
  out.clear();
  out.reserve(static_cast<size_t>(*n));
  for (int64_t i = 0; i < *n; ++i) {
    Page p;
    auto no = little::ReadUint32(r);
    if (!no) return bin::Fail(no.error());
    auto reused = little::ReadBool(r);
    if (!reused) return bin::Fail(reused.error());
    p.PageNo = *no;
    p.Reused = *reused;
    p.Content = NewPageBuffer(static_cast<size_t>(pageSize));
    if (auto c = little::ReadNInto(r, *p.Content); !c) return c;
    out.push_back(std::move(p));
  }
  return {};
}

template <class Rec>
bin::Result<void> ParseDeletion(bin::SpanReader& r, Rec& rec) {
  auto id = little::ReadUint32(r);
  if (!id) return bin::Fail(id.error());
  rec.MetricID = *id;
  if (auto p = parsePageNumbers(r, rec.FreeIndexPages); !p) return p;
  return parsePageNumbers(r, rec.FreeDataPages);
}

template <class Rec>
void PackDeletion(bin::Writer& w, uint8_t code, const Rec& rec) {
  WriteByte(w, code);
  WriteUint32(w, rec.MetricID);
  packPageNumbers(w, rec.FreeIndexPages);
  packPageNumbers(w, rec.FreeDataPages);
}

}  // namespace

uint32_t PacketSink::Sum32() {
  if (hashed_ < buffer_.size()) {
    crc_ = util::ExtendCRC32(crc_, std::span<const uint8_t>(buffer_).subspan(hashed_));
    hashed_ = buffer_.size();
  }
  return crc_;
}

void packPageNumbers(bin::Writer& w, std::span<const uint32_t> numbers) {
  little::WriteVarSize(w, static_cast<int64_t>(numbers.size()));
  for (uint32_t n : numbers) WriteUint32(w, n);
}

bin::Result<void> parsePageNumbers(bin::SpanReader& r, std::vector<uint32_t>& out) {
  out.clear();
  auto n = ReadCount(r, 4);
  if (!n) return bin::Fail(n.error());
  out.reserve(static_cast<size_t>(*n));
  for (int64_t i = 0; i < *n; ++i) {
    auto v = little::ReadUint32(r);
    if (!v) return bin::Fail(v.error());
    out.push_back(*v);
  }
  return {};
}

void MetricAddRecord::Pack(bin::Writer& w) const {
  const uint8_t b[7] = {CodeMetricAdd,
                        static_cast<uint8_t>(MetricID),
                        static_cast<uint8_t>(MetricID >> 8),
                        static_cast<uint8_t>(MetricID >> 16),
                        static_cast<uint8_t>(MetricID >> 24),
                        static_cast<uint8_t>(MetricType),
                        FracDigits};
  w.Write(b);
}

bin::Result<void> MetricAddRecord::Parse(bin::SpanReader& r) {
  uint8_t b[6];
  if (auto res = little::ReadNInto(r, b); !res) return res;
  MetricID = little::LoadUint32(b);
  MetricType = static_cast<zolt::MetricType>(b[4]);
  FracDigits = b[5];
  return {};
}

void MetricDeleteRecord::Pack(bin::Writer& w) const {
  PackDeletion(w, CodeMetricDelete, *this);
}
bin::Result<void> MetricDeleteRecord::Parse(bin::SpanReader& r) {
  return ParseDeletion(r, *this);
}

void MeasuresDeleteRecord::Pack(bin::Writer& w) const {
  PackDeletion(w, CodeMeasuresDelete, *this);
}
bin::Result<void> MeasuresDeleteRecord::Parse(bin::SpanReader& r) {
  return ParseDeletion(r, *this);
}

void packMeasuresAppend(bin::Writer& w, uint32_t metricID, int timestampsRewindOffset,
                        std::span<const uint8_t> timestamps, int valuesRewindOffset,
                        std::span<const uint8_t> values) {
  uint8_t head[6 + little::MaxVarUint64Len];
  head[0] = CodeMeasuresAppend;
  little::PutUint32(std::span<uint8_t>(head + 1, 4), metricID);
  head[5] = Rewinds(timestampsRewindOffset, valuesRewindOffset);
  int n = little::EncodeVarUint64(head + 6, timestamps.size());
  w.Write(std::span<const uint8_t>(head, 6 + n));
  w.Write(timestamps);
  WriteBytes(w, values);
}

void MeasuresAppendRecord::Pack(bin::Writer& w) const {
  packMeasuresAppend(w, MetricID, TimestampsRewindOffset, Timestamps, ValuesRewindOffset, Values);
}

bin::Result<void> MeasuresAppendRecord::Parse(bin::SpanReader& r) {
  auto id = little::ReadUint32(r);
  if (!id) return bin::Fail(id.error());
  auto rewinds = little::ReadByte(r);
  if (!rewinds) return bin::Fail(rewinds.error());
  MetricID = *id;
  TimestampsRewindOffset = *rewinds & 0x0F;
  ValuesRewindOffset = *rewinds >> 4;
  if (auto b = ReadBytes(r, Timestamps); !b) return b;
  return ReadBytes(r, Values);
}

void MeasuresAppendWithGrowRecord::Pack(bin::Writer& w) const {
  WriteByte(w, CodeMeasuresAppendWithGrow);
  WriteUint32(w, MetricID);
  WriteUint32(w, DataPageTail.PageNo);
  WriteByte(w, DataPageTail.Reused ? 1 : 0);
  WriteUint32(w, DataPageTail.PrevPageNo);
  WriteUint32(w, DataPageTail.CRC32);
  WriteByte(w, Rewinds(DataPageTail.TimestampsRewindOffset, DataPageTail.ValuesRewindOffset));
  WriteBytes(w, DataPageTail.Timestamps);
  WriteBytes(w, DataPageTail.Values);
  WritePages(w, DataPages);
  WriteBytes(w, TailTimestamps);
  WriteBytes(w, TailValues);
  little::WriteVarSize(w, static_cast<int64_t>(ChangedIndexLevels.size()));
  for (const ChangedIndexLevel& level : ChangedIndexLevels) {
    if (level.IndexPageTail) {
      WriteByte(w, 1);
      WriteUint32(w, level.IndexPageTail->PageNo);
      WriteByte(w, level.IndexPageTail->Reused ? 1 : 0);
      WriteUint32(w, level.IndexPageTail->CRC32);
      WriteRecords(w, level.IndexPageTail->Records);
    } else {
      WriteByte(w, 0);
    }
    WritePages(w, level.IndexPages);
    WriteRecords(w, level.TailRecords);
  }
}

bin::Result<void> MeasuresAppendWithGrowRecord::Parse(bin::SpanReader& r) {
  uint8_t head[18];
  if (auto res = little::ReadNInto(r, head); !res) return res;
  MetricID = little::LoadUint32(head);
  DataPageTail.PageNo = little::LoadUint32(head + 4);
  DataPageTail.Reused = head[8] == 1;
  DataPageTail.PrevPageNo = little::LoadUint32(head + 9);
  DataPageTail.CRC32 = little::LoadUint32(head + 13);
  DataPageTail.TimestampsRewindOffset = head[17] & 0x0F;
  DataPageTail.ValuesRewindOffset = head[17] >> 4;
  if (auto b = ReadBytes(r, DataPageTail.Timestamps); !b) return b;
  if (auto b = ReadBytes(r, DataPageTail.Values); !b) return b;
  if (auto p = ReadPages(r, DataPageSize, DataPages); !p) return p;
  if (auto b = ReadBytes(r, TailTimestamps); !b) return b;
  if (auto b = ReadBytes(r, TailValues); !b) return b;
  // The smallest entry is three bytes: no head page, no pages, no records.
  auto levels = ReadCount(r, 3);
  if (!levels) return bin::Fail(levels.error());
  ChangedIndexLevels.clear();
  ChangedIndexLevels.reserve(static_cast<size_t>(*levels));
  for (int64_t i = 0; i < *levels; ++i) {
    ChangedIndexLevel level;
    auto flag = little::ReadByte(r);
    if (!flag) return bin::Fail(flag.error());
    if (*flag == 1) {
      uint8_t tail[9];
      if (auto res = little::ReadNInto(r, tail); !res) return res;
      storage::IndexPageTail t;
      t.PageNo = little::LoadUint32(tail);
      t.Reused = tail[4] == 1;
      t.CRC32 = little::LoadUint32(tail + 5);
      if (auto rec = ReadRecords(r, t.Records); !rec) return rec;
      level.IndexPageTail = std::move(t);
    }
    if (auto p = ReadPages(r, IndexPageSize, level.IndexPages); !p) return p;
    if (auto rec = ReadRecords(r, level.TailRecords); !rec) return rec;
    ChangedIndexLevels.push_back(std::move(level));
  }
  return {};
}

namespace {

template <class Rec>
bin::Result<void> ParseInto(bin::SpanReader& r, std::vector<Record>& out) {
  Rec rec;
  if (auto res = rec.Parse(r); !res) return res;
  out.emplace_back(std::move(rec));
  return {};
}

}  // namespace

bin::Result<void> ParseBody(std::span<const uint8_t> body, std::vector<Record>& out) {
  bin::SpanReader r(body);
  while (r.Remaining() > 0) {
    auto code = little::ReadByte(r);
    if (!code) return bin::Fail(code.error());
    bin::Result<void> res;
    switch (*code) {
      case CodeMetricAdd:
        res = ParseInto<MetricAddRecord>(r, out);
        break;
      case CodeMetricDelete:
        res = ParseInto<MetricDeleteRecord>(r, out);
        break;
      case CodeMeasuresAppendWithGrow:
        res = ParseInto<MeasuresAppendWithGrowRecord>(r, out);
        break;
      case CodeMeasuresAppend:
        res = ParseInto<MeasuresAppendRecord>(r, out);
        break;
      case CodeMeasuresDelete:
        res = ParseInto<MeasuresDeleteRecord>(r, out);
        break;
      default:
        return bin::Fail(fmt::format("unknown record type code: {}", *code));
    }
    if (!res) return res;
  }
  return {};
}

std::span<const uint8_t> finalizePacket(std::vector<uint8_t>& buffer, uint32_t crc) {
  uint8_t c[packetCRCSize];
  little::PutUint32(c, crc);
  buffer.insert(buffer.end(), c, c + packetCRCSize);
  const uint64_t bodySize = buffer.size() - packetSizeReserve - packetCRCSize;
  const int n = little::CountVarUint64(bodySize);
  little::EncodeVarUint64(buffer.data() + packetSizeReserve - n, bodySize);
  return std::span<const uint8_t>(buffer).subspan(packetSizeReserve - n);
}

}  // namespace zolt::storage
