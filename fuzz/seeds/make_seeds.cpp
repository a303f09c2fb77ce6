// Writes the seed corpora of the fuzz targets, made by the system's own writers: request
// messages, packed log records and packets, and streams filled by the compressors. Run from
// the fuzz build: make_seeds <corpus dir>; it writes <corpus dir>/<target>/<name>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bin/io/io.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "proto/proto.h"
#include "storage/items.h"
#include "storage/page_ingester.h"
#include "storage/page_reader.h"
#include "storage/wal_records.h"
#include "support/wire.h"

namespace {

using namespace zolt;
using Bytes = std::vector<uint8_t>;

std::filesystem::path root;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- requests -------------------------------------------------------------------------------

void requestSeeds() {
  proto::AppendMeasuresReq append{7, {{1000, 1.5}, {1060, 2.25}, {1120, -3}}};
  const std::vector<Bytes> each = {
      fuzz::Encode(proto::AddMetricReq{7, Instant, 2}),
      fuzz::Encode(proto::GetMetricReq{7}),
      fuzz::Encode(append),
      fuzz::Encode(proto::ListAllInstantMetricMeasuresReq{7}),
      fuzz::Encode(proto::ListAllCumulativeMeasuresReq{7}),
      fuzz::Encode(proto::ListInstantMeasuresReq{7, 1000, 2000}),
      fuzz::Encode(proto::ListCumulativeMeasuresReq{7, 1000, 2000}),
      fuzz::Encode(proto::ListInstantPeriodsReq{7, {2024, 1, 1}, {2024, 2, 1}, GroupByDay, 7, 6}),
      fuzz::Encode(
          proto::ListCumulativePeriodsReq{7, {2024, 1, 1}, {2024, 12, 31}, GroupByMonth, 0}),
      fuzz::Encode(proto::ListCurrentValuesReq{{7, 8, 9}}),
      fuzz::Encode(proto::DeleteMeasuresReq{7, 1060}),
      fuzz::Encode(proto::DeleteMetricReq{7}),
      fuzz::Encode(proto::ListMetricsReq{7, 100, Instant}),
      fuzz::Encode(proto::GetStatusReq{}),
  };
  // Byte 0 picks the source's habits, byte 1 seeds the piece sizes.
  const std::vector<std::pair<std::string, uint8_t>> habits = {{"plain", 0},
                                                               {"eof_with_data", 2},
                                                               {"empty_reads", 1},
                                                               {"one_byte_buffer", 8},
                                                               {"unbuffered", 16}};
  Bytes all;
  for (const Bytes& m : each) all.insert(all.end(), m.begin(), m.end());
  for (const auto& [name, flags] : habits)
    put("proto_fuzz", "session_" + name, cat({{flags, 1}, all}));
  for (size_t i = 0; i < each.size(); ++i) {
    put("proto_fuzz", "request_" + std::to_string(each[i][0]), cat({{0, 3}, each[i]}));
    // Cut in the middle of its body.
    Bytes cut(each[i].begin(), each[i].begin() + static_cast<ptrdiff_t>(each[i].size() / 2 + 1));
    put("proto_fuzz", "cut_" + std::to_string(each[i][0]), cat({{0, 5}, cut}));
  }
  put("proto_fuzz", "unknown_type", {0, 0, 7, 1, 2, 3});
}

// ---- the status value -----------------------------------------------------------------------

// A status body as the server writes it: the reply without its type and count.
Bytes statusBody(const proto::ServerStatus& s) {
  struct Sink final : bin::Writer {
    bin::IoResult Write(std::span<const uint8_t> p) override {
      bytes.insert(bytes.end(), p.begin(), p.end());
      return {static_cast<int64_t>(p.size()), std::nullopt};
    }
    Bytes bytes;
  } sink;
  (void)proto::WriteStatusValue(sink, s);
  return Bytes(sink.bytes.begin() + 3, sink.bytes.end());
}

void statusSeeds() {
  const Bytes plain = statusBody({3600, 1000000, 42, 65536, 41, 7, "1.0 (revision 4c357c7)"});
  put("status_fuzz", "plain", plain);
  put("status_fuzz", "later_fields", cat({plain, {1, 2, 3, 4}}));
  put("status_fuzz", "empty_version", statusBody({0, 0, 0, 0, 0, 1, ""}));
  put("status_fuzz", "cut", Bytes(plain.begin(), plain.end() - 5));
}

// ---- log records and packets ----------------------------------------------------------------

storage::PageBuffer filledPage(size_t size, uint8_t seed) {
  storage::PageBuffer p = storage::NewPageBuffer(size);
  for (size_t i = 0; i < size; ++i) (*p)[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

std::vector<storage::Record> someRecords() {
  storage::MetricAddRecord add{10001, Cumulative, 2};
  storage::MetricDeleteRecord del{10002, {3, 4}, {5, 6, 7}};
  storage::MeasuresDeleteRecord mdel{10003, {}, {9}};
  storage::MeasuresAppendRecord app{
      10001, 1, {0x80, 0x81, 0x00, 0x2C, 0x82}, 2, {0x1A, 0x83, 0x80}};

  storage::MeasuresAppendWithGrowRecord grow;
  grow.MetricID = 10001;
  grow.DataPageTail = {12, true, 11, 0xDEADBEEF, 1, {0x01, 0xBC}, 0, {0x84, 0x8B, 0x81}};
  grow.DataPages.push_back({13, false, filledPage(storage::DataPageSize, 1)});
  grow.TailTimestamps = {0x80, 0x81, 0xE8, 0x03, 0x00, 0x00};
  grow.TailValues = {0x68, 0x87, 0x80, 0x00};
  storage::ChangedIndexLevel level0;
  level0.IndexPageTail = storage::IndexPageTail{21, false, 0x1234, Bytes(16, 0x42)};
  level0.IndexPages.push_back({22, true, filledPage(storage::IndexPageSize, 9)});
  level0.TailRecords = Bytes(8, 0x17);
  storage::ChangedIndexLevel level1;
  level1.TailRecords = Bytes(8, 0x18);
  grow.ChangedIndexLevels = {level0, level1};
  return {add, del, mdel, app, grow};
}

Bytes packed(const storage::Record& r) {
  Bytes out;
  bin::VectorWriter w(out);
  std::visit([&](const auto& rec) { rec.Pack(w); }, r);
  return out;
}

// One packet of the records, as the storage writer finishes it.
Bytes packet(const std::vector<storage::Record>& records) {
  Bytes buffer(storage::packetSizeReserve);
  storage::PacketSink sink(buffer);
  for (const storage::Record& r : records) std::visit([&](const auto& rec) { rec.Pack(sink); }, r);
  const uint32_t crc = sink.Sum32();
  const std::span<const uint8_t> p = storage::finalizePacket(buffer, crc);
  return Bytes(p.begin(), p.end());
}

void logSeeds() {
  const std::vector<storage::Record> records = someRecords();
  const char* names[] = {"metric_add", "metric_delete", "measures_delete", "measures_append",
                         "measures_append_with_grow"};
  Bytes body;
  for (size_t i = 0; i < records.size(); ++i) {
    const Bytes r = packed(records[i]);
    put("wal_records_fuzz", names[i], r);  // its code byte picks its Parse
    body.insert(body.end(), r.begin(), r.end());
  }
  // Any byte that is no record code parses the rest as a whole body.
  put("wal_records_fuzz", "body", cat({{0}, body}));

  const Bytes empty = packet({});
  const Bytes small = packet({records[0], records[3]});
  const Bytes grow = packet({records[4]});
  const Bytes deletes = packet({records[1], records[2]});
  // Byte 0: bit 0 fixes checksums, bit 3 reads through a buffered reader.
  put("wal_reader_fuzz", "one_packet", cat({{8, 0}, small}));
  put("wal_reader_fuzz", "log", cat({{8, 1}, empty, small, grow, empty, deletes}));
  put("wal_reader_fuzz", "log_pieces", cat({{2, 7}, small, deletes, grow}));
  put("wal_reader_fuzz", "log_fixed", cat({{9, 2}, small, empty, deletes}));
  Bytes cut = cat({small, grow});
  cut.resize(small.size() + grow.size() / 2);
  put("wal_reader_fuzz", "cut_body", cat({{8, 3}, cut}));
}

// ---- streams --------------------------------------------------------------------------------

// The stored timestamp stream of a page after these timestamps; sealed: the anchor holds
// the last one.
Bytes timeStream(const std::vector<uint32_t>& ts, bool sealed) {
  std::vector<uint8_t> page(storage::DataPagePayloadSize);
  enc::TimeDeltaCompressor c(page);
  uint8_t tmp[enc::tmpTimeSize];
  for (uint32_t t : ts) {
    const TimeEvaluationReport rep = c.Evaluate(tmp, t);
    if (rep.TotalSpace > storage::DataPagePayloadSize) break;
    c.Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize), t);
  }
  if (sealed) c.ReplaceSinceWithUntil();
  const std::span<const uint8_t> s = c.Tail(0);
  return Bytes(s.begin(), s.end());
}

Bytes valueStream(MetricType kind, uint8_t digits, const std::vector<double>& values) {
  std::vector<uint8_t> page(storage::DataPagePayloadSize);
  enc::ValueDeltaCompressor c(kind, digits, page);
  uint8_t tmp[enc::tmpValueSize];
  for (double v : values) {
    const ValueEvaluationReport rep = c.Evaluate(tmp, v);
    if (rep.TotalSpace > storage::DataPagePayloadSize) break;
    c.Append(rep.RewindOffset, std::span<const uint8_t>(tmp, rep.ChangeSize), v, rep.Delta);
  }
  const std::span<const uint8_t> s = c.Tail(0);
  return Bytes(s.begin(), s.end());
}

void streamSeeds() {
  std::vector<uint32_t> quarterly, mixed, long_;
  for (uint32_t i = 0; i < 300; ++i) quarterly.push_back(1700000000 + 900 * i);
  for (uint32_t i = 0, t = 1000; i < 200; ++i) mixed.push_back(t += 1 + (i * 37) % 500);
  for (uint32_t i = 0, t = 5; i < 20000; ++i)
    long_.push_back(t += (i % 3 == 0) ? 60 : 1 + (i * 7919) % 30000);
  // Byte 0: timestamps to append; two bytes per delta follow.
  const Bytes three = {3, 0x84, 0x03, 0x84, 0x03, 0x01, 0x00};
  put("time_stream_fuzz", "example",
      cat({three, timeStream({1000, 1060, 1120, 1180, 1480, 1780, 1781}, false)}));
  put("time_stream_fuzz", "anchor_only", cat({three, timeStream({42}, false)}));
  put("time_stream_fuzz", "runs", cat({three, timeStream(quarterly, false)}));
  put("time_stream_fuzz", "literals", cat({three, timeStream(mixed, false)}));
  put("time_stream_fuzz", "sealed", cat({{0}, timeStream(mixed, true)}));
  put("time_stream_fuzz", "full_page", cat({{0}, timeStream(long_, false)}));
  put("time_stream_fuzz", "big_delta",
      cat({{1, 0, 0}, timeStream({1, 1u + (1u << 31), 1u + (1u << 31) + 5}, false)}));

  std::vector<double> readings, totals;
  for (int i = 0; i < 400; ++i) readings.push_back(20 + ((i * 13) % 41 - 20) / 10.0);
  for (int i = 0; i < 400; ++i) totals.push_back(1000 + (i / 3) * 5);
  // Byte 0: kind (bit 0, 1 cumulative) and digits (bits 1 to 3); byte 1: values to append.
  const Bytes two = {2, 0x05, 0x00, 0xFB, 0xFF};
  put("value_stream_fuzz", "instant_example",
      cat({{2 << 1, 2, 0x02, 0x00, 0xF8, 0xFF},
           valueStream(Instant, 1, {20.5, 20.5, 20.7, 19.9})}));
  put("value_stream_fuzz", "cumulative_example",
      cat({{1, 2, 0x05, 0x00, 0x00, 0x00}, valueStream(Cumulative, 0, {1000, 1000, 1005, 1010})}));
  put("value_stream_fuzz", "instant_readings",
      cat({{1 << 1}, two, valueStream(Instant, 1, readings)}));
  put("value_stream_fuzz", "cumulative_totals",
      cat({{1 | (2 << 1)}, two, valueStream(Cumulative, 2, totals)}));
  put("value_stream_fuzz", "seven_digits",
      cat({{7 << 1, 0}, valueStream(Instant, 7, {0.1234567, -0.0000001, 3})}));
  put("value_stream_fuzz", "one_value", cat({{1, 0}, valueStream(Cumulative, 0, {5})}));
}

// ---- stored pages ---------------------------------------------------------------------------

// Full data pages of one instant metric with one digit, filled by the compressors as the
// worker fills its head page, the anchor set to the last timestamp as before sealing.
std::vector<storage::DataPayload> fullPages(int pages, uint32_t& t) {
  std::vector<storage::DataPayload> out;
  for (int p = 0; p < pages; ++p) {
    storage::PageBuffer content = storage::NewPageBuffer(storage::DataPageSize);
    const std::span<uint8_t> payload = std::span(*content).first(storage::DataPagePayloadSize);
    enc::TimeDeltaCompressor ts(payload);
    enc::ValueDeltaCompressor vs(Instant, 1, payload);
    uint8_t tmp[enc::tmpTimeSize + enc::tmpValueSize];
    const uint32_t since = t + 1;
    for (int i = 0;; ++i) {
      const uint32_t next = t + 1 + static_cast<uint32_t>((i * 7919) % 600);
      const double value = static_cast<double>((i * 37) % 999) / 10;
      const TimeEvaluationReport tr = ts.Evaluate(std::span(tmp, enc::tmpTimeSize), next);
      const ValueEvaluationReport vr =
          vs.Evaluate(std::span(tmp + enc::tmpTimeSize, enc::tmpValueSize), value);
      if (tr.TotalSpace + vr.TotalSpace > storage::DataPagePayloadSize) break;
      ts.Append(tr.RewindOffset, std::span<const uint8_t>(tmp, tr.ChangeSize), next);
      vs.Append(vr.RewindOffset, std::span<const uint8_t>(tmp + enc::tmpTimeSize, vr.ChangeSize),
                value, vr.Delta);
      t = next;
    }
    ts.ReplaceSinceWithUntil();
    out.push_back({since, content, ts.Size(), vs.Size()});
  }
  return out;
}

// Three such pages sealed by the page ingester as the storage writer seals them, numbered 1
// to 3 and chained; the level-0 tail holds their index records.
void pageSeeds() {
  uint32_t t = 1'700'000'000;
  const std::vector<storage::DataPayload> payloads = fullPages(3, t);
  uint32_t nextNo = 0;
  auto ingester = storage::NewPageIngester({
      .GetDataPageNumber = [&]() -> bin::Result<storage::PageNumber> {
        return storage::PageNumber{++nextNo, false};
      },
      .GetIndexPageNumber = [&]() -> bin::Result<storage::PageNumber> {
        return storage::PageNumber{++nextNo, false};
      },
  });
  const storage::IngestResult sealed = ingester->Ingest(0, {}, payloads);
  Bytes dataFile;
  for (const storage::SealedDataPage& p : sealed.DataPages)
    dataFile.insert(dataFile.end(), p.Content->begin(), p.Content->end());
  const storage::SealedIndexLevel& level0 = sealed.Levels.at(0);
  const Bytes tail0(
      level0.TailRecords->begin(),
      level0.TailRecords->begin() + level0.TailRecordsCount * storage::IndexRecordSize);

  // A sealed level-0 index page whose records lead to the three pages, and a level-1 page
  // above it, as a metric with a deeper index holds them.
  Bytes index0(storage::IndexPageSize), index1(storage::IndexPageSize);
  for (int i = 0; i < storage::maxRecordsOnIndexPage; ++i) {
    const Bytes rec = fuzz::Message(0).U32(1'600'000'000u + 1000u * i).U32(1 + i % 3).bytes;
    std::copy(rec.begin() + 1, rec.end(), index0.begin() + i * storage::IndexRecordSize);
    const Bytes up = fuzz::Message(0).U32(1'600'000'000u + 1000u * i).U32(1).bytes;
    std::copy(up.begin() + 1, up.end(), index1.begin() + i * storage::IndexRecordSize);
  }
  storage::SealIndexPage(index0, storage::maxRecordsOnIndexPage, true);
  storage::SealIndexPage(index1, storage::maxRecordsOnIndexPage, false);

  const uint32_t newest = t;
  const uint32_t oldest = payloads.front().Since;
  // Byte 0: digits 1 (bits 3-5), flags; byte 1: data pages, index pages, levels; then the
  // scan's start page, since and until; then the tails; then the pages.
  auto header = [](uint8_t flags, int data, int index, int levels, uint8_t start, uint32_t since,
                   uint32_t until) {
    return fuzz::Message(static_cast<uint8_t>(flags | (1 << 3)))
        .U8(static_cast<uint8_t>(data | index << 2 | levels << 4))
        .U8(start)
        .U32(since)
        .U32(until)
        .bytes;
  };
  const Bytes tail0Bytes = cat({{static_cast<uint8_t>(level0.TailRecordsCount)}, tail0});
  put("page_reader_fuzz", "three_pages_full_scan",
      cat({header(0, 3, 0, 1, 3, 0, 0xFFFFFFFF), tail0Bytes, dataFile}));
  put("page_reader_fuzz", "range_with_reference",
      cat({header(64, 3, 0, 1, 3, oldest + (newest - oldest) / 2, newest - 100), tail0Bytes,
           dataFile}));
  put("page_reader_fuzz", "fixed_checksums",
      cat({header(1 | 2, 3, 0, 1, 2, oldest, newest), tail0Bytes, dataFile}));
  // Two levels: the level-1 tail leads to the sealed level-0 index page 1.
  const Bytes tail1 = fuzz::Message(1).U32(1'600'000'000u).U32(1).bytes;
  put("page_reader_fuzz", "two_levels",
      cat({header(128, 3, 2, 2, 3, oldest, newest), tail0Bytes, tail1, dataFile, index0, index1}));
}

// ---- replay -----------------------------------------------------------------------------------

// The code-6 records of batches appended to an empty head page, made as the worker makes
// them: each batch's changed stream bytes from the first measure's evaluation on, and how
// many bytes at the growing ends they replace.
Bytes appendRecords(MetricType kind, uint8_t digits, int batches, int perBatch) {
  std::vector<uint8_t> page(storage::DataPagePayloadSize);
  enc::TimeDeltaCompressor ts(page);
  enc::ValueDeltaCompressor vs(kind, digits, page);
  uint8_t tmp[enc::tmpTimeSize + enc::tmpValueSize];
  Bytes body;
  bin::VectorWriter w(body);
  uint32_t t = 1'700'000'000;
  for (int b = 0; b < batches; ++b) {
    TimeEvaluationReport firstT;
    ValueEvaluationReport firstV;
    for (int i = 0; i < perBatch; ++i) {
      t += (i % 4 == 0) ? 60 : 61;
      const double v = kind == Cumulative ? 10.0 + b * perBatch + i : ((i * 13) % 50) / 10.0;
      const TimeEvaluationReport tr = ts.Evaluate(std::span(tmp, enc::tmpTimeSize), t);
      const ValueEvaluationReport vr =
          vs.Evaluate(std::span(tmp + enc::tmpTimeSize, enc::tmpValueSize), v);
      if (i == 0) {
        firstT = tr;
        firstV = vr;
      }
      ts.Append(tr.RewindOffset, std::span<const uint8_t>(tmp, tr.ChangeSize), t);
      vs.Append(vr.RewindOffset, std::span<const uint8_t>(tmp + enc::tmpTimeSize, vr.ChangeSize), v,
                vr.Delta);
    }
    storage::packMeasuresAppend(w, 1, firstT.RewindOffset, ts.Tail(firstT.Offset),
                                firstV.RewindOffset, vs.Tail(firstV.Offset));
  }
  return body;
}

void replaySeeds() {
  // Byte 0: kind and digits; an empty head page (sizes 0, no sealed page, no tails); then
  // the records.
  const Bytes empty = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes instant = empty, cumulative = empty;
  instant[0] = 1 << 1;
  cumulative[0] = 1;
  put("replay_fuzz", "instant_appends", cat({instant, appendRecords(Instant, 1, 3, 10)}));
  put("replay_fuzz", "cumulative_appends", cat({cumulative, appendRecords(Cumulative, 0, 2, 40)}));
  Bytes deleted = appendRecords(Instant, 1, 1, 5);
  const Bytes del = packed(storage::MeasuresDeleteRecord{1, {}, {}});
  put("replay_fuzz", "append_delete_append",
      cat({instant, deleted, del, appendRecords(Instant, 1, 1, 5)}));
  put("replay_fuzz", "grow_on_empty", cat({instant, packed(someRecords()[4])}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  requestSeeds();
  statusSeeds();
  logSeeds();
  streamSeeds();
  pageSeeds();
  replaySeeds();
  return 0;
}
