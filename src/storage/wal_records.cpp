/*
 * Turns log records into packet bytes and packet bodies back into records. The Pack methods write
 * fields through a bin::Writer, and the parse functions read them in the same order through
 * BodyCursor, so a layout change must be made on both sides. Parsing first yields views into the
 * body; ToRecord and the Parse methods of the append records then copy the bytes where an owning
 * record is wanted. For a packet, the body is written through PacketSink after the reserved bytes,
 * Sum32 is taken next, and finalizePacket comes last, since it appends the checksum to the same
 * buffer.
 */
#include "storage/wal_records.h"

#include <fmt/format.h>

#include <memory>
#include <type_traits>
#include <variant>

#include "bin/little/little.h"
#include "util/crc32.h"

namespace zolt::storage {

namespace little = bin::little;

namespace {

// Packs both offsets into one byte, timestamps in the low half and values in the high half: 3 and
// 10 give 0xA3. Each must lie in 0..15, since the mask drops higher bits.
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

// The count is in records, not bytes. Both lines round down to whole records, so the count and the
// bytes written agree whatever the size of the span.
void WriteRecords(bin::Writer& w, std::span<const uint8_t> records) {
  little::WriteVarSize(w, static_cast<int64_t>(records.size() / IndexRecordSize));
  w.Write(records.first(records.size() / IndexRecordSize * IndexRecordSize));
}

template <class Page>
void WritePages(bin::Writer& w, const std::vector<Page>& pages) {
  // No page size is logged: BodyCursor::Pages takes it from its caller. Each Content must
  // therefore be non-null and hold exactly that many bytes, or every field after it would be read
  // from the wrong place.
  little::WriteVarSize(w, static_cast<int64_t>(pages.size()));
  for (const Page& p : pages) {
    WriteUint32(w, p.PageNo);
    WriteByte(w, p.Reused ? 1 : 0);
    w.Write(*p.Content);
  }
}

// Reads the fields of records in place from a packet body. The first field that does not fit
// fails the cursor: later reads give zeros and empty spans, and Status says why. Every count
// is checked against what is left of the body before anything is allocated for it.
class BodyCursor {
 public:
  explicit BodyCursor(std::span<const uint8_t> body) : body_(body) {}

  size_t Consumed() const { return pos_; }
  // Cannot wrap below zero: pos_ moves only after a read has been checked against the end of the
  // body.
  size_t Remaining() const { return body_.size() - pos_; }
  bool Ok() const { return failure_ == Failure::None; }
  bin::Result<void> Status() const {
    switch (failure_) {
      case Failure::None:
        return {};
      case Failure::End:
        return bin::Fail(bin::ErrEOF);
      case Failure::NegativeCount:
        return bin::Fail(fmt::format("wrong n={}", negative_));
    }
    return {};
  }

  // Takes all `n` bytes or none; on failure the position stays put. An empty span means either
  // failure or n == 0, so only callers that ask for a fixed, non-zero size may use empty() as
  // their failure test. Comparing `n` with Remaining() avoids the overflow that pos_ + n could
  // have.
  std::span<const uint8_t> Bytes(size_t n) {
    if (!Ok() || n > Remaining()) {
      end();
      return {};
    }
    const std::span<const uint8_t> out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t Byte() {
    if (!Ok() || pos_ >= body_.size()) {
      end();
      return 0;
    }
    return body_[pos_++];
  }
  uint32_t Uint32() {
    const std::span<const uint8_t> b = Bytes(4);
    return b.empty() ? 0 : little::LoadUint32(b.data());
  }
  // A var number: 7 bits a byte, the high bit flags the last; a ninth byte is taken whole.
  int64_t VarSize() {
    // The low seven bits come first. Bytes 0x2C 0x82 give 44, then 2 << 7 = 256, and the high bit
    // of 0x82 ends the number at 300.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      const uint8_t c = Byte();
      // A failed Byte returns 0, which has no end flag, so without this check the loop would run
      // on over made-up zeros.
      if (!Ok()) return 0;
      v |= uint64_t(c & 0x7f) << (7 * i);
      if (c & 0x80) return static_cast<int64_t>(v);
    }
    // Eight bytes have filled bits 0 to 55; this one supplies bits 56 to 63 with no flag. If its
    // top bit is set the result is negative, which Count rejects.
    const uint8_t c = Byte();
    v |= uint64_t(c) << 56;
    return Ok() ? static_cast<int64_t>(v) : 0;
  }
  // A count of items of at least `itemSize` bytes each.
  size_t Count(size_t itemSize) {
    const int64_t n = VarSize();
    if (!Ok()) return 0;
    if (n < 0) {
      // Set directly rather than through end(), so that Status can report the count itself. The
      // Ok() check above ensures that no earlier failure is overwritten.
      failure_ = Failure::NegativeCount;
      negative_ = n;
      return 0;
    }
    // Dividing keeps a huge count from overflowing a multiplication. With 10 bytes left and 4-byte
    // items, 2 passes and 3 fails. Callers may then multiply the count by `itemSize` and reserve
    // room for it. `itemSize` must not be zero.
    if (static_cast<uint64_t>(n) > Remaining() / itemSize) {
      end();
      return 0;
    }
    return static_cast<size_t>(n);
  }
  // A byte string: var-size count, then the bytes.
  std::span<const uint8_t> Sized() { return Bytes(Count(1)); }
  // Index records: var-size count of records, then the records.
  std::span<const uint8_t> IndexRecords() {
    // If Count fails it returns 0, and Bytes(0) then gives an empty span and leaves the recorded
    // failure as it is.
    return Bytes(Count(IndexRecordSize) * IndexRecordSize);
  }
  // Pages logged whole: var-size count, then each page's number, reused flag and bytes.
  void Pages(size_t pageSize, std::vector<LoggedPage>& out) {
    // Every entry has this same fixed size, so once the count passes, all the pages are known to
    // fit. A bad count gives 0 and leaves `out` empty.
    const size_t n = Count(4 + 1 + pageSize);
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n && Ok(); ++i) {
      LoggedPage p;
      p.PageNo = Uint32();
      // Only 1 means reused; another value reads as false and is not an error.
      p.Reused = Byte() == 1;
      p.Content = Bytes(pageSize);
      out.push_back(p);
    }
  }
  // A page-number list: var-size count, then the numbers as uint32.
  void PageNumbers(std::vector<uint32_t>& out) {
    // Cleared before the count is read, so a bad count leaves the list empty rather than holding
    // the caller's old numbers.
    out.clear();
    const size_t n = Count(4);
    out.reserve(n);
    for (size_t i = 0; i < n && Ok(); ++i) out.push_back(Uint32());
  }

 private:
  enum class Failure : uint8_t { None, End, NegativeCount };
  void end() {
    // Keeps the first failure: reads after a negative count also land here and must not replace
    // its message.
    if (Ok()) failure_ = Failure::End;
  }

  std::span<const uint8_t> body_;
  size_t pos_ = 0;
  Failure failure_ = Failure::None;
  int64_t negative_ = 0;
};

// One length check covers the whole record: four bytes of ID, one of type, one of digits. If the
// body is short, `rec` keeps its previous values.
void parseAdd(BodyCursor& c, MetricAddRecord& rec) {
  const std::span<const uint8_t> b = c.Bytes(6);
  if (b.empty()) return;
  rec.MetricID = little::LoadUint32(b.data());
  rec.MetricType = static_cast<zolt::MetricType>(b[4]);
  rec.FracDigits = b[5];
}

// Serves both deletion records, which differ only in their code byte. No check is needed between
// the reads, because a failed cursor yields zeros and empty lists until the caller looks at its
// status.
template <class Rec>
void parseDeletion(BodyCursor& c, Rec& rec) {
  rec.MetricID = c.Uint32();
  c.PageNumbers(rec.FreeIndexPages);
  c.PageNumbers(rec.FreeDataPages);
}

void parseAppend(BodyCursor& c, MeasuresAppendView& rec) {
  rec.MetricID = c.Uint32();
  const uint8_t rewinds = c.Byte();
  // Undoes Rewinds: 0xA3 gives 3 for timestamps and 10 for values.
  rec.TimestampsRewindOffset = rewinds & 0x0F;
  rec.ValuesRewindOffset = rewinds >> 4;
  rec.Timestamps = c.Sized();
  rec.Values = c.Sized();
}

void parseGrow(BodyCursor& c, MeasuresAppendWithGrowView& rec) {
  // The fixed part is read with one check. Offsets within it: metric ID 0, page number 4, reused
  // flag 8, previous page 9, checksum 13, rewind offsets 17. They must follow the order in
  // MeasuresAppendWithGrowRecord::Pack.
  const std::span<const uint8_t> head = c.Bytes(18);
  if (head.empty()) return;
  rec.MetricID = little::LoadUint32(head.data());
  DataPageTailView& t = rec.DataPageTail;
  t.PageNo = little::LoadUint32(head.data() + 4);
  t.Reused = head[8] == 1;
  t.PrevPageNo = little::LoadUint32(head.data() + 9);
  t.CRC32 = little::LoadUint32(head.data() + 13);
  t.TimestampsRewindOffset = head[17] & 0x0F;
  t.ValuesRewindOffset = head[17] >> 4;
  t.Timestamps = c.Sized();
  t.Values = c.Sized();
  c.Pages(DataPageSize, rec.DataPages);
  rec.TailTimestamps = c.Sized();
  rec.TailValues = c.Sized();
  // The smallest entry is three bytes: no head page, no pages, no records.
  const size_t levels = c.Count(3);
  rec.ChangedIndexLevels.clear();
  rec.ChangedIndexLevels.reserve(levels);
  for (size_t i = 0; i < levels && c.Ok(); ++i) {
    ChangedIndexLevelView& level = rec.ChangedIndexLevels.emplace_back();
    // The flag byte says whether a sealed page's tail follows. With a value other than 1 the next
    // bytes are read directly as the page count.
    if (c.Byte() == 1) {
      const std::span<const uint8_t> tail = c.Bytes(9);
      // Leaves the level half filled. The cursor has failed by now, so ParseBodyViews drops the
      // whole record and Parse never converts it.
      if (tail.empty()) return;
      IndexPageTailView& h = level.IndexPageTail.emplace();
      h.PageNo = little::LoadUint32(tail.data());
      h.Reused = tail[4] == 1;
      h.CRC32 = little::LoadUint32(tail.data() + 5);
      h.Records = c.IndexRecords();
    }
    c.Pages(IndexPageSize, level.IndexPages);
    level.TailRecords = c.IndexRecords();
  }
}

// A record's bytes and pages held one way or the other: copies (the records) or views (the
// views). `convert` makes either form of a grow record from the other.
void assign(std::vector<uint8_t>& to, std::span<const uint8_t> from) {
  to.assign(from.begin(), from.end());
}
// Copies nothing: `to` points into `from`, which must outlive it and must not be resized.
void assign(std::span<const uint8_t>& to, const std::vector<uint8_t>& from) {
  to = from;
}
template <class Page>
void assign(std::vector<Page>& to, const std::vector<LoggedPage>& from) {
  to.clear();
  to.reserve(from.size());
  for (const LoggedPage& p : from)
    to.push_back(Page{p.PageNo, p.Reused,
                      std::make_shared<std::vector<uint8_t>>(p.Content.begin(), p.Content.end())});
}
template <class Page>
void assign(std::vector<LoggedPage>& to, const std::vector<Page>& from) {
  to.clear();
  to.reserve(from.size());
  // The view takes no share in the page's ownership, so the source record must keep Content alive.
  for (const Page& p : from) to.push_back(LoggedPage{p.PageNo, p.Reused, *p.Content});
}

// One field list serves both directions; the types on each side pick the assign overload that
// copies or views. A field added to the grow record must be added here too, or it is silently left
// at its default.
template <class To, class From>
To convert(const From& v) {
  To r;
  r.MetricID = v.MetricID;
  r.DataPageTail.PageNo = v.DataPageTail.PageNo;
  r.DataPageTail.Reused = v.DataPageTail.Reused;
  r.DataPageTail.PrevPageNo = v.DataPageTail.PrevPageNo;
  r.DataPageTail.CRC32 = v.DataPageTail.CRC32;
  r.DataPageTail.TimestampsRewindOffset = v.DataPageTail.TimestampsRewindOffset;
  assign(r.DataPageTail.Timestamps, v.DataPageTail.Timestamps);
  r.DataPageTail.ValuesRewindOffset = v.DataPageTail.ValuesRewindOffset;
  assign(r.DataPageTail.Values, v.DataPageTail.Values);
  assign(r.DataPages, v.DataPages);
  assign(r.TailTimestamps, v.TailTimestamps);
  assign(r.TailValues, v.TailValues);
  r.ChangedIndexLevels.resize(v.ChangedIndexLevels.size());
  for (size_t i = 0; i < v.ChangedIndexLevels.size(); ++i) {
    const auto& from = v.ChangedIndexLevels[i];
    auto& to = r.ChangedIndexLevels[i];
    if (from.IndexPageTail) {
      auto& h = to.IndexPageTail.emplace();
      h.PageNo = from.IndexPageTail->PageNo;
      h.Reused = from.IndexPageTail->Reused;
      h.CRC32 = from.IndexPageTail->CRC32;
      assign(h.Records, from.IndexPageTail->Records);
    }
    assign(to.IndexPages, from.IndexPages);
    assign(to.TailRecords, from.TailRecords);
  }
  return r;
}

// The braces fill fields by position, so they depend on the declaration order in
// MeasuresAppendRecord. The two byte strings start empty and are copied in below.
MeasuresAppendRecord fromView(const MeasuresAppendView& v) {
  MeasuresAppendRecord r{v.MetricID, v.TimestampsRewindOffset, {}, v.ValuesRewindOffset, {}};
  assign(r.Timestamps, v.Timestamps);
  assign(r.Values, v.Values);
  return r;
}

MeasuresAppendWithGrowRecord fromView(const MeasuresAppendWithGrowView& v) {
  return convert<MeasuresAppendWithGrowRecord>(v);
}

// Parses one record kind in place from what is left of `r` and moves `r` past it.
template <class View, class Parse>
bin::Result<void> parseFrom(bin::SpanReader& r, View& view, Parse parse) {
  BodyCursor c(r.Rest());
  parse(c, view);
  // Skips even after a failure, by the bytes read before the field that did not fit. `view` may
  // then be partly filled.
  r.Skip(c.Consumed());
  return c.Status();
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
  // hashed_ starts at the buffer's size when the sink was made, so the reserved bytes are left
  // out. With 9 reserved bytes and a 20-byte body, the first call hashes bytes 9 to 28, and a
  // second call with nothing written returns the same sum. Called after finalizePacket, it would
  // hash the appended checksum as well.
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
  return parseFrom(r, out, [](BodyCursor& c, std::vector<uint32_t>& o) { c.PageNumbers(o); });
}

void MetricAddRecord::Pack(bin::Writer& w) const {
  // Built by hand so that the record goes out in a single Write. The ID is little-endian, as
  // LoadUint32 expects: 0x01020304 is stored as 04 03 02 01.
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
  return parseFrom(r, *this, parseAdd);
}

void MetricDeleteRecord::Pack(bin::Writer& w) const {
  PackDeletion(w, CodeMetricDelete, *this);
}
bin::Result<void> MetricDeleteRecord::Parse(bin::SpanReader& r) {
  return parseFrom(r, *this, parseDeletion<MetricDeleteRecord>);
}

void MeasuresDeleteRecord::Pack(bin::Writer& w) const {
  PackDeletion(w, CodeMeasuresDelete, *this);
}
bin::Result<void> MeasuresDeleteRecord::Parse(bin::SpanReader& r) {
  return parseFrom(r, *this, parseDeletion<MeasuresDeleteRecord>);
}

void packMeasuresAppend(bin::Writer& w, uint32_t metricID, int timestampsRewindOffset,
                        std::span<const uint8_t> timestamps, int valuesRewindOffset,
                        std::span<const uint8_t> values) {
  // Room for the code byte, four bytes of ID, the rewind byte and the longest var-size length, so
  // that everything ahead of the timestamps goes out in one Write. The length encoded here must
  // match what WriteBytes produces for the values, since parseAppend reads both with Sized.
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
  // Parsed into a local view first, so a failure leaves this record unchanged. The views point
  // into the reader's bytes, hence the copy afterwards.
  MeasuresAppendView v;
  if (auto res = parseFrom(r, v, parseAppend); !res) return res;
  *this = fromView(v);
  return {};
}

void MeasuresAppendWithGrowRecord::Pack(bin::Writer& w) const {
  // From the metric ID to the rewind byte this writes the 18 bytes that parseGrow takes as one
  // block.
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
      // The flag is written even when there is no tail, because the parser reads one for every
      // level.
      WriteByte(w, 0);
    }
    WritePages(w, level.IndexPages);
    WriteRecords(w, level.TailRecords);
  }
}

bin::Result<void> MeasuresAppendWithGrowRecord::Parse(bin::SpanReader& r) {
  MeasuresAppendWithGrowView v;
  if (auto res = parseFrom(r, v, parseGrow); !res) return res;
  *this = fromView(v);
  return {};
}

bin::Result<void> ParseBodyViews(std::span<const uint8_t> body, std::vector<RecordView>& out) {
  BodyCursor c(body);
  // The body holds no record count or record lengths: each record ends where its last field does,
  // and parsing stops when the bytes run out exactly at a record's end.
  while (c.Remaining() > 0) {
    const uint8_t code = c.Byte();
    switch (code) {
      case CodeMetricAdd:
        // The record is placed in `out` first and filled there, which saves moving it. That is why
        // a failure has to take it off again below.
        parseAdd(c, out.emplace_back().emplace<MetricAddRecord>());
        break;
      case CodeMetricDelete:
        parseDeletion(c, out.emplace_back().emplace<MetricDeleteRecord>());
        break;
      case CodeMeasuresAppendWithGrow:
        parseGrow(c, out.emplace_back().emplace<MeasuresAppendWithGrowView>());
        break;
      case CodeMeasuresAppend:
        parseAppend(c, out.emplace_back().emplace<MeasuresAppendView>());
        break;
      case CodeMeasuresDelete:
        parseDeletion(c, out.emplace_back().emplace<MeasuresDeleteRecord>());
        break;
      default:
        // Nothing was added for this code, so `out` needs no undoing. Parsing cannot go on, as the
        // length of an unknown record cannot be told.
        return bin::Fail(fmt::format("unknown record type code: {}", code));
    }
    if (!c.Ok()) {
      out.pop_back();
      return c.Status();
    }
  }
  return {};
}

Record ToRecord(const RecordView& view) {
  return std::visit(
      [](const auto& v) -> Record {
        using T = std::decay_t<decltype(v)>;
        // Only the two append kinds have a separate view type. The other three alternatives are
        // the same type in both variants and are simply copied.
        if constexpr (std::is_same_v<T, MeasuresAppendView> ||
                      std::is_same_v<T, MeasuresAppendWithGrowView>)
          return fromView(v);
        else
          return v;
      },
      view);
}

MeasuresAppendView ViewOf(const MeasuresAppendRecord& rec) {
  return MeasuresAppendView{rec.MetricID, rec.TimestampsRewindOffset, rec.Timestamps,
                            rec.ValuesRewindOffset, rec.Values};
}

MeasuresAppendWithGrowView ViewOf(const MeasuresAppendWithGrowRecord& rec) {
  // The page and level lists are allocated anew, while the bytes they refer to stay in `rec`.
  return convert<MeasuresAppendWithGrowView>(rec);
}

bin::Result<void> ParseBody(std::span<const uint8_t> body, std::vector<Record>& out) {
  std::vector<RecordView> views;
  const bin::Result<void> r = ParseBodyViews(body, views);
  out.reserve(out.size() + views.size());
  // Runs even when parsing failed, so the records before the bad one still reach `out`. ToRecord
  // copies the bytes, so they do not depend on `body` afterwards.
  for (const RecordView& v : views) out.push_back(ToRecord(v));
  return r;
}

std::span<const uint8_t> finalizePacket(std::vector<uint8_t>& buffer, uint32_t crc) {
  uint8_t c[packetCRCSize];
  little::PutUint32(c, crc);
  buffer.insert(buffer.end(), c, c + packetCRCSize);
  // Taken after the checksum was appended, so both extras are subtracted. A 300-byte body makes
  // the buffer 9 + 300 + 4 = 313 bytes, which gives 300 again. A second call on the same buffer
  // would count the first checksum as body.
  const uint64_t bodySize = buffer.size() - packetSizeReserve - packetCRCSize;
  const int n = little::CountVarUint64(bodySize);
  // The length is right-aligned against the body. For 300 it takes two bytes, at 7 and 8, and the
  // packet returned starts at 7 and is 306 bytes long. data() is read only now because the insert
  // above may have moved the buffer.
  little::EncodeVarUint64(buffer.data() + packetSizeReserve - n, bodySize);
  return std::span<const uint8_t>(buffer).subspan(packetSizeReserve - n);
}

}  // namespace zolt::storage
