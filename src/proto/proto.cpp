/*
 * Decodes request bodies and encodes replies in a little-endian binary protocol. The Read
 * functions take a body from a bin::Reader through fill, and fixed-size bodies then go to the
 * matching Unpack function, which checks the length and picks fields by offset. Requests that
 * carry a count read their elements in growing blocks instead. Value replies are built whole in an
 * array and sent with a single Write, whose count is checked. Nothing is kept between calls, so
 * the position in the stream is the only state that one read leaves for the next.
 */
#include "proto/proto.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "bin/little/little.h"

namespace zolt::proto {

namespace {

using bin::little::LoadUint16;
using bin::little::LoadUint32;
using bin::little::LoadUint64;

// filled is meaningful on failure too: it counts the bytes accepted before err. No err means that
// the whole span was filled.
struct FillResult {
  size_t filled = 0;
  std::optional<bin::Error> err;
};

// Fills b from r under the same guards as the number readers, and reports how far it got,
// so that a bulk read can name the element that a failure fell in.
FillResult fill(bin::Reader& r, std::span<uint8_t> b) {
  FillResult out;
  // Counts reads in a row that gave neither bytes nor an error. Any byte resets it, so a slow peer
  // may take many reads, while a reader that stalls ends in ErrNoProgress.
  int emptyReads = 0;
  while (out.filled < b.size()) {
    if (emptyReads >= bin::little::maxReadAttempts) {
      out.err = bin::ErrNoProgress;
      return out;
    }
    std::span<uint8_t> rest = b.subspan(out.filled);
    bin::IoResult res = r.Read(rest);
    // Both count checks come before the addition: a count beyond rest would carry filled past the
    // span, and a negative one would wrap around in the cast.
    if (res.n > static_cast<int64_t>(rest.size())) {
      out.err = bin::little::ErrReadOverflow;
      return out;
    }
    if (res.n < 0) {
      out.err = bin::little::ErrNegativeReadCount;
      return out;
    }
    out.filled += static_cast<size_t>(res.n);
    // Tested before res.err, so a read that delivers the last bytes together with an error, such
    // as the end of the stream, still counts as complete.
    if (out.filled == b.size()) return out;
    if (res.err) {
      out.err = res.err;
      return out;
    }
    if (res.n == 0)
      ++emptyReads;
    else
      emptyReads = 0;
  }
  return out;
}

// Reads a body whose size is fixed at compile time. A body cut short is an error, and the bytes
// that did arrive are consumed but not returned.
template <size_t N>
bin::Result<std::array<uint8_t, N>> readBody(bin::Reader& r) {
  std::array<uint8_t, N> b;
  FillResult res = fill(r, b);
  if (res.err) return bin::Fail(res.err->Wrap("read req"));
  return b;
}

// Has to come before any field is loaded, since the loads take bare pointers and check nothing.
// The size is a minimum: a longer span passes, and its extra bytes are ignored.
bin::Result<void> needs(std::span<const uint8_t> b, size_t size, std::string_view name) {
  if (b.size() < size) return bin::Fail(bin::little::ErrNoSpace.Wrap(name));
  return {};
}

// Uses four bytes, a 16-bit number and two single bytes, which is why the two bounds of a periods
// request stand at offsets 4 and 8. The caller has checked the length.
TimeBound unpackTimeBound(const uint8_t* p) {
  return TimeBound{LoadUint16(p), p[2], p[3]};
}

// Shared by the requests whose whole body is a metric ID; their readers differ only in the type
// they wrap it in.
bin::Result<uint32_t> readMetricID(bin::Reader& r) {
  auto b = readBody<4>(r);
  if (!b) return bin::Fail(b.error());
  return LoadUint32(b->data());
}

// A short count without an error is turned into a failure, so that a truncated reply is not taken
// for a sent one.
bin::Result<void> writeAll(bin::Writer& conn, std::span<const uint8_t> b) {
  bin::IoResult res = conn.Write(b);
  if (res.err) return bin::Fail(*res.err);
  if (res.n != static_cast<int64_t>(b.size()))
    return bin::Fail(fmt::format("incomplete write {} bytes instead of {}", res.n, b.size()));
  return {};
}

// Bodies with a count are read in blocks, so that a long list costs a few reads of the
// connection instead of two per element; never more than the body is asked for. The blocks
// start small and double, and the list grows with them, so that memory follows the bytes
// that arrived rather than the count a client announced.
constexpr size_t firstBlockElements = 64;
// Caps the block buffer. The largest 16-bit count, 65535, takes 22 blocks: seven that double from
// 64 to 4096 and hold 8128 elements together, fourteen more of 4096, and a last one of 63.
constexpr size_t maxBlockElements = 4096;

}  // namespace

// A code without a case gives an empty text, so a new error code needs a case here to be named.
// The texts are literals, and the view stays valid after the call.
std::string_view ErrorCodeToText(uint16_t code) {
  switch (code) {
    case ErrNoMetric:
      return "NoMetric";
    case ErrDuplicate:
      return "Duplicate";
    case ErrWrongMetricType:
      return "WrongMetricType";
    case ErrWrongFracDigits:
      return "WrongFracDigits";
    case ErrExpiredMeasure:
      return "ExpiredMeasure";
    case ErrNonMonotonicValue:
      return "NonMonotonicValue";
    case ErrEmptyMetricID:
      return "EmptyMetricID";
    case ErrInvalidRange:
      return "InvalidRange";
    case ErrUnexpected:
      return "Unexpected";
    case ErrInvalidValue:
      return "InvalidValue";
    case ErrNotPrimary:
      return "NotPrimary";
    case ErrNotReplicated:
      return "NotReplicated";
    default:
      return "";
  }
}

// ---- unpacking ----------------------------------------------------------------------------

bin::Result<AddMetricReq> UnpackAddMetricReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, AddMetricReqSize, "UnpackAddMetricReq"); !ok) return bin::Fail(ok.error());
  // The values are matched to fields by position, so changing the field order of AddMetricReq
  // would swap them without a compile error. The other brace-initialised requests depend on their
  // field order in the same way.
  return AddMetricReq{LoadUint32(b.data()), b[4], b[5]};
}

bin::Result<DeleteMeasuresReq> UnpackDeleteMeasuresReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, DeleteMeasuresReqSize, "UnpackDeleteMeasuresReq"); !ok)
    return bin::Fail(ok.error());
  return DeleteMeasuresReq{LoadUint32(b.data()), LoadUint32(b.data() + 4)};
}

// Has the same size constant and the same offsets 0, 4 and 8 as the cumulative form below, so a
// change of layout belongs in both.
bin::Result<ListInstantMeasuresReq> UnpackListInstantMeasuresReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, ListMeasuresReqSize, "UnpackListInstantMeasuresReq"); !ok)
    return bin::Fail(ok.error());
  return ListInstantMeasuresReq{LoadUint32(b.data()), LoadUint32(b.data() + 4),
                                LoadUint32(b.data() + 8)};
}

bin::Result<ListCumulativeMeasuresReq> UnpackListCumulativeMeasuresReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, ListMeasuresReqSize, "UnpackListCumulativeMeasuresReq"); !ok)
    return bin::Fail(ok.error());
  return ListCumulativeMeasuresReq{LoadUint32(b.data()), LoadUint32(b.data() + 4),
                                   LoadUint32(b.data() + 8)};
}

bin::Result<ListInstantPeriodsReq> UnpackListInstantPeriodsReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, ListInstantPeriodsReqSize, "UnpackListInstantPeriodsReq"); !ok)
    return bin::Fail(ok.error());
  ListInstantPeriodsReq req;
  req.MetricID = LoadUint32(b.data());
  req.Since = unpackTimeBound(b.data() + 4);
  req.Until = unpackTimeBound(b.data() + 8);
  // The single bytes begin at 12, after the ID and two bounds of four bytes each.
  req.GroupBy = b[12];
  req.AggregateFuncs = b[13];
  req.FirstHourOfDay = b[14];
  return req;
}

bin::Result<ListCumulativePeriodsReq> UnpackListCumulativePeriodsReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, ListCumulativePeriodsReqSize, "UnpackListCumulativePeriodsReq"); !ok)
    return bin::Fail(ok.error());
  ListCumulativePeriodsReq req;
  req.MetricID = LoadUint32(b.data());
  req.Since = unpackTimeBound(b.data() + 4);
  req.Until = unpackTimeBound(b.data() + 8);
  req.GroupBy = b[12];
  // Byte 13 is the hour here, whereas in the instant form it holds the aggregate functions and the
  // hour follows at 14. The two bodies are therefore not interchangeable.
  req.FirstHourOfDay = b[13];
  return req;
}

bin::Result<ListMetricsReq> UnpackListMetricsReq(std::span<const uint8_t> b) {
  if (auto ok = needs(b, ListMetricsReqSize, "UnpackListMetricsReq"); !ok)
    return bin::Fail(ok.error());
  return ListMetricsReq{LoadUint32(b.data()), LoadUint16(b.data() + 4), b[6]};
}

bin::Result<ServerStatus> UnpackServerStatus(std::span<const uint8_t> b) {
  // The extra byte is the length of the version text, which has to be present even when the text
  // is empty.
  if (auto ok = needs(b, StatusFixedSize + 1, "UnpackServerStatus"); !ok)
    return bin::Fail(ok.error());
  const uint8_t* p = b.data();
  ServerStatus s;
  s.UptimeSeconds = LoadUint64(p);
  s.Metrics = LoadUint64(p + 8);
  s.LogNumber = LoadUint64(p + 16);
  s.LogBytes = LoadUint64(p + 24);
  s.SnapshotNumber = LoadUint64(p + 32);
  s.Connections = LoadUint32(p + 40);
  const size_t versionSize = p[StatusFixedSize];
  const std::span<const uint8_t> rest = b.subspan(StatusFixedSize + 1);
  // The length byte comes from the sender, so it is compared with what really follows before the
  // copy: a length of 9 with 5 bytes left is an error. Bytes after the text are ignored.
  if (rest.size() < versionSize)
    return bin::Fail(
        fmt::format("UnpackServerStatus: version of {} bytes in {}", versionSize, rest.size()));
  s.Version.assign(reinterpret_cast<const char*>(rest.data()), versionSize);
  return s;
}

// ---- readers ------------------------------------------------------------------------------

bin::Result<ListMetricsReq> ReadListMetricsReq(bin::Reader& r) {
  auto b = readBody<ListMetricsReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackListMetricsReq(*b);
}

// This request has no body, so nothing is read and the call cannot fail; the reader parameter
// keeps the signature like those of the other readers.
bin::Result<GetStatusReq> ReadGetStatusReq(bin::Reader&) {
  return GetStatusReq{};
}

bin::Result<GetMetricReq> ReadGetMetricReq(bin::Reader& r) {
  auto id = readMetricID(r);
  if (!id) return bin::Fail(id.error());
  return GetMetricReq{*id};
}

bin::Result<DeleteMetricReq> ReadDeleteMetricReq(bin::Reader& r) {
  auto id = readMetricID(r);
  if (!id) return bin::Fail(id.error());
  return DeleteMetricReq{*id};
}

bin::Result<ListAllInstantMetricMeasuresReq> ReadListAllInstantMeasuresReq(bin::Reader& r) {
  auto id = readMetricID(r);
  if (!id) return bin::Fail(id.error());
  return ListAllInstantMetricMeasuresReq{*id};
}

bin::Result<ListAllCumulativeMeasuresReq> ReadListAllCumulativeMeasuresReq(bin::Reader& r) {
  auto id = readMetricID(r);
  if (!id) return bin::Fail(id.error());
  return ListAllCumulativeMeasuresReq{*id};
}

// The array has exactly the size that the unpacker asks for, so the unpacker's own length check
// matters to callers that pass it a span directly. The other fixed-size readers pair up in the
// same way.
bin::Result<AddMetricReq> ReadAddMetricReq(bin::Reader& r) {
  auto b = readBody<AddMetricReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackAddMetricReq(*b);
}

bin::Result<DeleteMeasuresReq> ReadDeleteMeasuresReq(bin::Reader& r) {
  auto b = readBody<DeleteMeasuresReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackDeleteMeasuresReq(*b);
}

bin::Result<ListInstantMeasuresReq> ReadListInstantMeasuresReq(bin::Reader& r) {
  auto b = readBody<ListMeasuresReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackListInstantMeasuresReq(*b);
}

bin::Result<ListCumulativeMeasuresReq> ReadListCumulativeMeasuresReq(bin::Reader& r) {
  auto b = readBody<ListMeasuresReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackListCumulativeMeasuresReq(*b);
}

bin::Result<ListInstantPeriodsReq> ReadListInstantPeriodsReq(bin::Reader& r) {
  auto b = readBody<ListInstantPeriodsReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackListInstantPeriodsReq(*b);
}

bin::Result<ListCumulativePeriodsReq> ReadListCumulativePeriodsReq(bin::Reader& r) {
  auto b = readBody<ListCumulativePeriodsReqSize>(r);
  if (!b) return bin::Fail(b.error());
  return UnpackListCumulativePeriodsReq(*b);
}

bin::Result<ListCurrentValuesReq> ReadListCurrentValuesReq(bin::Reader& r) {
  auto countBytes = readBody<2>(r);
  if (!countBytes) return bin::Fail(countBytes.error());
  // A count of 0 skips the loop and gives an empty list without another read.
  const size_t count = LoadUint16(countBytes->data());

  ListCurrentValuesReq req;
  std::vector<uint8_t> block;
  for (size_t n = firstBlockElements; req.MetricIDs.size() < count;
       n = std::min(2 * n, maxBlockElements)) {
    // The last block is cut to the elements still due, so that no byte of whatever follows the
    // body is consumed. For a count of 200 the blocks hold 64, 128 and 8 elements.
    block.resize(std::min(count - req.MetricIDs.size(), n) * 4);
    FillResult res = fill(r, block);
    if (res.err) {
      // Adds the whole elements of this block to those already stored, counting from 0: a failure
      // 10 bytes into the second block names 64 + 10 / 4 = #66.
      const size_t i = req.MetricIDs.size() + res.filled / 4;
      return bin::Fail(res.err->Wrap(fmt::format("read metricID (#{})", i)));
    }
    for (size_t k = 0; k < block.size(); k += 4) req.MetricIDs.push_back(LoadUint32(&block[k]));
  }
  return req;
}

bin::Result<AppendMeasuresReq> ReadAppendMeasuresReq(bin::Reader& r) {
  std::array<uint8_t, AppendMeasuresPrefixSize> prefix;
  if (FillResult res = fill(r, prefix); res.err) return bin::Fail(res.err->Wrap("read prefix"));
  AppendMeasuresReq req;
  req.MetricID = LoadUint32(prefix.data());
  const size_t count = LoadUint16(prefix.data() + 4);

  std::vector<uint8_t> block;
  for (size_t n = firstBlockElements; req.Measures.size() < count;
       n = std::min(2 * n, maxBlockElements)) {
    block.resize(std::min(count - req.Measures.size(), n) * MeasureSize);
    FillResult res = fill(r, block);
    if (res.err) {
      // An element is a four-byte timestamp followed by an eight-byte value, so the remainder
      // tells which of them was cut. At 12 bytes per element, a failure after 30 bytes of the
      // first block falls in element 2 with remainder 6, which gives "read value (#2)".
      const size_t i = req.Measures.size() + res.filled / MeasureSize;
      const std::string name = res.filled % MeasureSize < 4 ? fmt::format("read timestamp (#{})", i)
                                                            : fmt::format("read value (#{})", i);
      return bin::Fail(res.err->Wrap(name));
    }
    for (size_t k = 0; k < block.size(); k += MeasureSize) {
      const uint8_t* p = &block[k];
      // The value travels as the bit pattern of a double, so it is restored exactly, and NaN or
      // infinity comes through as sent.
      req.Measures.push_back(Measure{LoadUint32(p), std::bit_cast<double>(LoadUint64(p + 4))});
    }
  }
  return req;
}

// ---- replies ------------------------------------------------------------------------------

void reply(bin::Writer& conn, uint16_t errcode) {
  // Code 0 stands for success and goes out as the ready-made message, with no code after it.
  if (errcode == 0) {
    (void)conn.Write(successMsg);
    return;
  }
  // The code goes low byte first, like the other numbers: 0x0102 is sent as 02 then 01.
  const std::array<uint8_t, 3> msg = {RespError, static_cast<uint8_t>(errcode),
                                      static_cast<uint8_t>(errcode >> 8)};
  (void)conn.Write(msg);
}

bin::Result<void> WriteMetricValue(bin::Writer& conn, uint32_t metricID, uint8_t metricType,
                                   uint8_t fracDigits) {
  // The initialiser sets the marker and zeroes the rest. The ID fills bytes 1 to 4, which puts the
  // two single bytes at 5 and 6.
  std::array<uint8_t, 7> msg = {RespValue};
  bin::little::PutUint32(std::span(msg).subspan(1), metricID);
  msg[5] = metricType;
  msg[6] = fracDigits;
  return writeAll(conn, msg);
}

// Count and error code travel in one reply, so it can tell of measures written before an error.
// The code is one byte wide here, against two in reply.
bin::Result<void> WriteAppendMeasuresValue(bin::Writer& conn, uint16_t writtenCount,
                                           uint8_t errcode) {
  std::array<uint8_t, 4> msg = {RespValue};
  bin::little::PutUint16(std::span(msg).subspan(1), writtenCount);
  msg[3] = errcode;
  return writeAll(conn, msg);
}

bin::Result<void> WriteStatusValue(bin::Writer& conn, const ServerStatus& status) {
  // The length has to fit in one byte, so a longer text is cut to its first 255 bytes; this also
  // keeps the copy below within msg.
  const size_t versionSize = std::min<size_t>(status.Version.size(), 255);
  const size_t bodySize = StatusFixedSize + 1 + versionSize;
  std::array<uint8_t, 3 + StatusFixedSize + 1 + 255> msg{RespValue};
  const std::span<uint8_t> m(msg);
  // Counts the body alone, without the marker or these two bytes. A version of 5 bytes gives
  // StatusFixedSize + 6, and 3 bytes more are sent in all.
  bin::little::PutUint16(m.subspan(1), static_cast<uint16_t>(bodySize));
  const std::span<uint8_t> body = m.subspan(3);
  // These offsets are counted from the start of the body and must match those in
  // UnpackServerStatus; a new field has to be added in both.
  bin::little::PutUint64(body, status.UptimeSeconds);
  bin::little::PutUint64(body.subspan(8), status.Metrics);
  bin::little::PutUint64(body.subspan(16), status.LogNumber);
  bin::little::PutUint64(body.subspan(24), status.LogBytes);
  bin::little::PutUint64(body.subspan(32), status.SnapshotNumber);
  bin::little::PutUint32(body.subspan(40), status.Connections);
  body[StatusFixedSize] = static_cast<uint8_t>(versionSize);
  std::copy_n(status.Version.data(), versionSize, body.begin() + StatusFixedSize + 1);
  // msg has room for the longest version, so only the part in use is sent.
  return writeAll(conn, m.first(3 + bodySize));
}

}  // namespace zolt::proto
