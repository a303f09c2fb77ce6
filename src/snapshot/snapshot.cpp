/*
 * Writes a snapshot to a file and reads it back: the metric records, the index and data free
 * lists, and a closing 4-byte checksum over everything before it. On the way out bytes pass
 * through HashingWriter into BufferedFileWriter, and writeSnapshot builds a temporary file that
 * replaces the old one only once it is synced. ReadSnapshot checks the whole file's checksum
 * first, then parses it through HashingLimitedReader. writeRecord and writeFreePages fix the
 * layout, so a change to either must be matched in ReadSnapshot or readFreePages.
 */
#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bin/little/little.h"
#include "file/dir.h"
#include "file/file.h"
#include "log/log.h"
#include "storage/head_page.h"
#include "util/crc32.h"
#include "zolt/abort.h"

namespace zolt::snapshot {

namespace little = bin::little;

namespace {

// Buffers writes to a file; Flush writes out what is held.
class BufferedFileWriter final : public bin::Writer {
 public:
  BufferedFileWriter(file::File& file, size_t size) : file(file) { buf.reserve(size); }

  // Bytes that no longer fit push the held ones out first, which keeps the file in order. With a
  // capacity of 4096 and 4000 bytes held, 200 more cause a flush and are then held, while 5000
  // more go straight to the file after the flush.
  bin::IoResult Write(std::span<const uint8_t> p) override {
    if (buf.size() + p.size() > buf.capacity()) {
      if (auto f = Flush(); !f) return {0, f.error()};
      if (p.size() >= buf.capacity()) {
        bin::IoResult w = file.Write(p);
        if (!w.err && w.n != static_cast<int64_t>(p.size()))
          w.err = bin::Error(fmt::format("short write to {}", file.Path()));
        return w;
      }
    }
    buf.insert(buf.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }

  // Must be called after the last Write, because destroying the writer does not write out what is
  // still held.
  bin::Result<void> Flush() {
    if (buf.empty()) return {};
    bin::IoResult w = file.Write(buf);
    if (w.err) return bin::Fail(*w.err);
    if (w.n != static_cast<int64_t>(buf.size()))
      return bin::Fail(fmt::format("short write to {}", file.Path()));
    buf.clear();
    return {};
  }

 private:
  file::File& file;
  std::vector<uint8_t> buf;
};

// Passes every byte on to `dst` and into the hasher.
class HashingWriter final : public bin::Writer {
 public:
  HashingWriter(bin::Writer& dst, util::Hasher& hasher) : dst(dst), hasher(hasher) {}
  bin::IoResult Write(std::span<const uint8_t> p) override {
    bin::IoResult w = dst.Write(p);
    // Only the bytes that dst took are hashed, so after a short write the checksum matches what
    // was passed on.
    if (w.n > 0) hasher.Write(p.first(static_cast<size_t>(w.n)));
    return w;
  }

 private:
  bin::Writer& dst;
  util::Hasher& hasher;
};

// Yields at most `limit` bytes of `src` and hashes what it yields.
class HashingLimitedReader final : public bin::Reader {
 public:
  HashingLimitedReader(bin::Reader& src, int64_t limit, util::Hasher& hasher)
      : src(src), left(limit), hasher(hasher) {}
  // Reports the end of input once the limit is used up, even if src holds more, and counts only
  // bytes actually read. That leaves src at the first byte past the limit.
  bin::IoResult Read(std::span<uint8_t> p) override {
    if (left <= 0) return {0, bin::ErrEOF};
    if (static_cast<int64_t>(p.size()) > left) p = p.first(static_cast<size_t>(left));
    bin::IoResult r = src.Read(p);
    if (r.n > 0 && r.n <= static_cast<int64_t>(p.size())) {
      hasher.Write(p.first(static_cast<size_t>(r.n)));
      left -= r.n;
    }
    return r;
  }
  int64_t Left() const { return left; }

 private:
  bin::Reader& src;
  int64_t left;
  util::Hasher& hasher;
};

bin::Result<void> fromIo(const bin::IoResult& r) {
  if (r.err) return bin::Fail(*r.err);
  return {};
}

// The fewest bytes a metric record takes: ID, type and digits, newest page, stream sizes,
// level count.
constexpr int64_t minMetricRecordSize = 4 + 2 + 4 + 2 + 2 + 1;

void traceBytes(std::span<const uint8_t> bytes) {
  if (!log::TraceOn()) return;
  std::string line;
  line.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) line.push_back(' ');
    fmt::format_to(std::back_inserter(line), "{:02x}", bytes[i]);
  }
  log::TraceLine(line);
}

// Writes one metric's record: ID, kind, digits, newest sealed page, the stream sizes and
// bytes, then the index level tails.
bin::Result<void> writeRecord(bin::Writer& w, const MetricRecord& m) {
  if (auto r = little::WriteUint32(w, m.MetricID); !r) return r;
  const uint8_t kind[2] = {static_cast<uint8_t>(m.MetricType), m.FracDigits};
  if (auto r = fromIo(w.Write(kind)); !r) return r;
  if (auto r = little::WriteUint32(w, m.LastPageNo); !r) return r;
  // Both sizes precede the bytes, so the reader can check their sum against one page and allocate
  // once before reading either stream.
  if (auto r = little::WriteUint16(w, static_cast<uint16_t>(m.Timestamps.size())); !r) return r;
  if (auto r = little::WriteUint16(w, static_cast<uint16_t>(m.Values.size())); !r) return r;
  if (!m.Timestamps.empty()) {
    if (auto r = fromIo(w.Write(m.Timestamps)); !r) return r;
  }
  if (!m.Values.empty()) {
    if (auto r = fromIo(w.Write(m.Values)); !r) return r;
  }
  if (auto r = fromIo(little::WriteVarSize(w, static_cast<int64_t>(m.IndexLevelTails.size()))); !r)
    return r;
  for (const storage::IndexLevelTail& t : m.IndexLevelTails) {
    if (auto r = fromIo(little::WriteVarSize(w, t.RecordsCount)); !r) return r;
    const size_t n = static_cast<size_t>(t.RecordsCount) * storage::IndexRecordSize;
    if (n == 0) continue;
    if (auto r = fromIo(w.Write(std::span<const uint8_t>(t.Buffer->data(), n))); !r) return r;
  }
  return {};
}

}  // namespace

bin::Result<void> writeFreePages(bin::Writer& w, int64_t frozenPagesCount,
                                 std::span<const uint32_t> pageNumbers) {
  if (auto r = fromIo(little::WriteVarSize(w, frozenPagesCount)); !r) return r;
  ZOLT_TRACE("write frozenPagesCount: {}", frozenPagesCount);
  if (auto r = fromIo(little::WriteVarSize(w, static_cast<int64_t>(pageNumbers.size()))); !r)
    return r;
  for (uint32_t n : pageNumbers) {
    if (auto r = little::WriteUint32(w, n); !r) return r;
  }
  return {};
}

// Until Rename the file at filePath is untouched, so a failure before it leaves the earlier
// snapshot in place; a left-over temporary file is truncated by the next call. A failed open goes
// to Abort, while later failures come back as errors.
bin::Result<void> writeSnapshot(const std::string& filePath, const WriteSnapshotIn& in) {
  const std::string tmpPath = filePath + ".tmp";
  auto file = file::File::Open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) Abort(WriteSnapshotFailed, file.error());

  const size_t bufferSize = in.WriteBufferSize > 0 ? static_cast<size_t>(in.WriteBufferSize) : 4096;
  BufferedFileWriter buffered(*file, bufferSize);
  util::Hasher hasher = util::NewHasher();
  HashingWriter w(buffered, hasher);

  // The count is written before the records, so in.Metrics must yield exactly Count() of them. A
  // null source writes a count of zero.
  const size_t count = in.Metrics ? in.Metrics->Count() : 0;
  if (auto r = fromIo(little::WriteVarSize(w, static_cast<int64_t>(count))); !r) return r;
  if (in.Metrics) {
    size_t written = 0;
    MetricRecord rec;
    while (in.Metrics->Next(rec)) {
      if (auto r = writeRecord(w, rec); !r) return r;
      ++written;
    }
    // A mismatch would make the reader take free-list bytes for a record, or a record for a free
    // list, so the file is given up before the rename.
    if (written != count)
      return bin::Fail(
          fmt::format("snapshot {}: {} metric records for a count of {}", tmpPath, written, count));
  }
  if (auto r = writeFreePages(w, in.FrozenIndexPagesCount, in.IndexPageNumbers); !r) return r;
  if (auto r = writeFreePages(w, in.FrozenDataPagesCount, in.DataPageNumbers); !r) return r;
  // The held bytes must reach the file before the checksum, which is written to the file directly
  // and so stays out of both the buffer and the hash.
  if (auto r = buffered.Flush(); !r) return r;

  uint8_t crc[4];
  little::PutUint32(crc, hasher.Sum32());
  bin::IoResult c = file->Write(crc);
  if (c.err) return bin::Fail(*c.err);
  if (c.n != 4) return bin::Fail(fmt::format("short write to {}", tmpPath));
  // The content is synced before the rename, so that after a crash filePath does not name a file
  // whose bytes never reached the disk. SyncDir then makes the rename itself durable; if it fails,
  // the new file is already in place.
  if (auto r = file->Sync(); !r) return r;
  if (auto r = file->Close(); !r) return r;
  if (auto r = file::Rename(tmpPath, filePath); !r) return r;
  // The directory is what precedes the last slash: "snap" gives ".", "/snap" gives "/" and
  // "/db/snap" gives "/db".
  const size_t slash = filePath.rfind('/');
  return file::SyncDir(slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : filePath.substr(0, slash));
}

bin::Result<void> readFreePages(bin::Reader& r, int64_t& frozenPagesCount,
                                std::vector<uint32_t>& pageNumbers) {
  auto frozen = little::ReadVarSize(r);
  if (!frozen) return bin::Fail(frozen.error());
  frozenPagesCount = *frozen;
  ZOLT_TRACE("read frozenPagesCount: {}", frozenPagesCount);
  auto k = little::ReadVarSize(r);
  if (!k) return bin::Fail(k.error());
  pageNumbers.clear();
  // The list grows as numbers arrive and is not reserved from k, so too large a count ends in a
  // read error once the bytes run out.
  for (int64_t i = 0; i < *k; ++i) {
    auto n = little::ReadUint32(r);
    if (!n) return bin::Fail(n.error());
    pageNumbers.push_back(*n);
  }
  return {};
}

bin::Result<ReadSnapshotOut> ReadSnapshot(const std::string& filePath) {
  auto file = file::File::Open(filePath, O_RDONLY, 0);
  if (!file) return bin::Fail(file.error());
  auto size = file->Size();
  if (!size) return bin::Fail(size.error());
  const auto corrupted = [&] {
    return bin::Fail(bin::Damaged(fmt::format("snapshot {} is corrupted", filePath)));
  };
  if (*size < 4) return corrupted();

  // The checksum is checked before anything is parsed: in a damaged file the counts that
  // size the metric and tail buffers mean nothing, and must not cost memory.
  {
    util::Hasher whole = util::NewHasher();
    std::vector<uint8_t> chunk(std::min<int64_t>(*size, int64_t{1} << 20));
    // Hashes all but the last 4 bytes in pieces of up to 1 MiB. After a short read the loop goes
    // on from where the bytes ended; a read of nothing counts as damage.
    for (int64_t off = 0; off < *size - 4;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(chunk.size(), *size - 4 - off));
      bin::IoResult got = file->ReadAt(std::span<uint8_t>(chunk.data(), want), off);
      if (got.err) return bin::Fail(*got.err);
      if (got.n <= 0) return corrupted();
      whole.Write(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got.n)));
      off += got.n;
    }
    uint8_t stored[4];
    bin::IoResult got = file->ReadAt(stored, *size - 4);
    if (got.err) return bin::Fail(*got.err);
    if (got.n != 4) return corrupted();
    if (little::LoadUint32(stored) != whole.Sum32())
      return bin::Fail(
          bin::Damaged(fmt::format("{} is corrupted. Calculated CRC {} not equal expected CRC {}",
                                   filePath, whole.Sum32(), little::LoadUint32(stored))));
  }

  file::FileReader src(*file, readBufferSize);
  util::Hasher hasher = util::NewHasher();
  // The limit stops short of the checksum, so a count that runs too far meets the end of input
  // instead of taking checksum bytes as data.
  HashingLimitedReader r(src, *size - 4, hasher);

  ReadSnapshotOut out;
  auto m = little::ReadVarSize(r);
  if (!m) return bin::Fail(m.error());
  // A negative count would become a huge size in the cast below. The cap there divides by the 15
  // bytes of the smallest record: with 1500 bytes left, room is made for at most 100.
  if (*m < 0) return corrupted();
  // Room for every record at once, but never more than the bytes left can hold.
  out.Metrics.reserve(static_cast<size_t>(std::min<int64_t>(*m, r.Left() / minMetricRecordSize)));
  for (int64_t i = 0; i < *m; ++i) {
    auto id = little::ReadUint32(r);
    if (!id) return bin::Fail(id.error());
    ZOLT_TRACE("metricID {}", *id);
    uint8_t kind[2];
    if (auto k = little::ReadNInto(r, kind); !k) return bin::Fail(k.error());
    ZOLT_TRACE("m.MetricType {}", kind[0]);
    ZOLT_TRACE("m.FracDigits {}", kind[1]);
    if ((kind[0] != Cumulative && kind[0] != Instant) || kind[1] > MaxFracDigits)
      return corrupted();
    auto lastPageNo = little::ReadUint32(r);
    if (!lastPageNo) return bin::Fail(lastPageNo.error());
    ZOLT_TRACE("m.LastPageNo {}", *lastPageNo);
    auto t = little::ReadUint16(r);
    if (!t) return bin::Fail(t.error());
    auto v = little::ReadUint16(r);
    if (!v) return bin::Fail(v.error());
    ZOLT_TRACE("m.TimestampsSize {} m.ValuesSize {}", *t, *v);
    if (int{*t} + int{*v} > storage::DataPagePayloadSize) return corrupted();

    storage::ReplayMetric rm =
        storage::ReplayMetric::New(static_cast<MetricType>(kind[0]), kind[1]);
    rm.LastPageNo = *lastPageNo;
    rm.TimestampsSize = *t;
    rm.ValuesSize = *v;
    rm.Buf = storage::GrowHead(nullptr, 0, 0, int{*t} + int{*v});
    const std::span<uint8_t> buf = storage::HeadPayload(rm.Buf);
    // The file holds timestamps first, but in the head page they sit at the end and the values at
    // the front. With t = 30 and v = 50, the last 30 bytes of the payload take timestamps and
    // bytes 0 to 49 take values.
    if (auto b = little::ReadNInto(r, buf.last(*t)); !b) return bin::Fail(b.error());
    if (auto b = little::ReadNInto(r, buf.first(*v)); !b) return bin::Fail(b.error());
    if (log::TraceOn()) traceBytes(*storage::WholeHeadPage(rm.Buf, *v, *t));

    auto levels = little::ReadVarSize(r);
    if (!levels) return bin::Fail(levels.error());
    ZOLT_TRACE("levels count: {}", *levels);
    if (*levels < 0) return corrupted();
    for (int64_t l = 0; l < *levels; ++l) {
      auto records = little::ReadVarSize(r);
      if (!records) return bin::Fail(records.error());
      ZOLT_TRACE("records count: {}", *records);
      // A level's tail always holds at least one record.
      if (*records < 1 || *records > storage::maxRecordsOnIndexPage) return corrupted();
      storage::IndexLevelTail tail{storage::NewPageBuffer(storage::IndexPageSize),
                                   static_cast<int>(*records)};
      const size_t n = static_cast<size_t>(*records) * storage::IndexRecordSize;
      if (auto b = little::ReadNInto(r, std::span<uint8_t>(tail.Buffer->data(), n)); !b)
        return bin::Fail(b.error());
      traceBytes(*tail.Buffer);
      rm.IndexLevelTails.push_back(std::move(tail));
    }
    // When an ID occurs twice, the later record replaces the earlier one.
    out.Metrics.insert_or_assign(*id, std::move(rm));
  }

  if (auto f = readFreePages(r, out.FrozenIndexPagesCount, out.IndexPageNumbers); !f)
    return bin::Fail(f.error());
  if (auto f = readFreePages(r, out.FrozenDataPagesCount, out.DataPageNumbers); !f)
    return bin::Fail(f.error());
  // Bytes left over here mean that the counts and the content disagree, even though the checksum
  // matched.
  if (out.FrozenIndexPagesCount < 0 || out.FrozenDataPagesCount < 0 || r.Left() != 0)
    return corrupted();

  // r has used up its limit, so the checksum is read from src, which now stands at it. This second
  // comparison covers the bytes as they were parsed, in case the file changed between the two
  // passes.
  auto expected = little::ReadUint32(src);
  if (!expected) return bin::Fail(expected.error());
  if (*expected != hasher.Sum32())
    return bin::Fail(
        bin::Damaged(fmt::format("{} is corrupted. Calculated CRC {} not equal expected CRC {}",
                                 filePath, hasher.Sum32(), *expected)));
  return out;
}

// Shows sizes in place of contents, so the text stays short for a large snapshot; doubled braces
// print as single ones.
std::string ToString(const ReadSnapshotOut& s) {
  return fmt::format(
      "worker.ReadSnapshotOut{{Metrics:map[...] ({} metrics), FrozenIndexPagesCount:{}, "
      "IndexPageNumbers:[...] ({} numbers), FrozenDataPagesCount:{}, DataPageNumbers:[...] ({} "
      "numbers)}}",
      s.Metrics.size(), s.FrozenIndexPagesCount, s.IndexPageNumbers.size(), s.FrozenDataPagesCount,
      s.DataPageNumbers.size());
}

}  // namespace zolt::snapshot
