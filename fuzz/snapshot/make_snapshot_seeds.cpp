// Writes the seed corpus of the snapshot target: snapshots written by the snapshot writer,
// of metrics whose streams are filled as the worker fills them. Run from the fuzz build:
// make_snapshot_seeds <corpus dir>; it writes <corpus dir>/snapshot_fuzz/<name>.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "snapshot/snapshot.h"
#include "storage/items.h"

namespace {

using namespace zolt;

// A metric as the seeds hold it: its head page and tails, and the record over them.
struct SeedMetric {
  storage::PageBuffer page = storage::NewPageBuffer(storage::DataPageSize);
  std::vector<storage::IndexLevelTail> tails;
  snapshot::MetricRecord record;
};

// Adds a metric whose head page holds n measures, appended as the worker appends them, with
// `levels` index tails of a few records.
void add(std::vector<SeedMetric>& metrics, uint32_t id, MetricType kind, uint8_t digits, int n,
         int levels, uint32_t lastPageNo) {
  SeedMetric& m = metrics.emplace_back();
  const std::span<uint8_t> payload = std::span(*m.page).first(storage::DataPagePayloadSize);
  enc::TimeDeltaCompressor timestamps(payload);
  enc::ValueDeltaCompressor values(kind, digits, payload);
  uint8_t tmp[enc::tmpTimeSize + enc::tmpValueSize];
  for (int i = 0; i < n; ++i) {
    const uint32_t t = 1'700'000'000u + 900u * i + (i % 7);
    const double v = kind == Cumulative ? 100.0 + i * 1.25 : ((i * 37) % 400) / 10.0;
    const TimeEvaluationReport tr = timestamps.Evaluate(std::span(tmp, enc::tmpTimeSize), t);
    const ValueEvaluationReport vr =
        values.Evaluate(std::span(tmp + enc::tmpTimeSize, enc::tmpValueSize), v);
    timestamps.Append(tr.RewindOffset, std::span<const uint8_t>(tmp, tr.ChangeSize), t);
    values.Append(vr.RewindOffset, std::span<const uint8_t>(tmp + enc::tmpTimeSize, vr.ChangeSize),
                  v, vr.Delta);
  }
  for (int l = 0; l < levels; ++l) {
    storage::IndexLevelTail tail{storage::NewPageBuffer(storage::IndexPageSize), 2 + l};
    for (int r = 0; r < tail.RecordsCount; ++r) {
      const uint32_t rec[2] = {1'600'000'000u + 86400u * r, static_cast<uint32_t>(3 + r + l)};
      std::memcpy(tail.Buffer->data() + r * storage::IndexRecordSize, rec, sizeof rec);
    }
    m.tails.push_back(tail);
  }
  m.record = snapshot::MetricRecord{
      id, kind, digits, lastPageNo, timestamps.Tail(0), values.Tail(0), m.tails};
}

void write(const std::filesystem::path& dir, const std::string& name,
           const std::vector<SeedMetric>& metrics, std::vector<uint32_t> freeIndex,
           std::vector<uint32_t> freeData) {
  std::vector<snapshot::MetricRecord> records;
  for (const SeedMetric& m : metrics) records.push_back(m.record);
  snapshot::RecordList list(records);
  snapshot::WriteSnapshotIn in;
  in.Metrics = &list;
  in.FrozenIndexPagesCount = static_cast<int64_t>(freeIndex.size() / 2);
  in.IndexPageNumbers = freeIndex;
  in.FrozenDataPagesCount = static_cast<int64_t>(freeData.size() / 2);
  in.DataPageNumbers = freeData;
  const std::string tmp = (dir / (name + ".snapshot")).string();
  if (auto r = snapshot::writeSnapshot(tmp, in); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::exit(1);
  }
  std::ifstream f(tmp, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(tmp);
  // Byte 0 of an input: 0 keeps the written checksum.
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.put(0);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "snapshot_fuzz";
  std::filesystem::create_directories(dir);

  std::vector<SeedMetric> none;
  write(dir, "empty", none, {}, {});

  std::vector<SeedMetric> one;
  add(one, 10001, Cumulative, 2, 300, 1, 7);
  write(dir, "one_metric", one, {4, 5}, {9, 10, 11});

  std::vector<SeedMetric> several;
  add(several, 1, Instant, 1, 50, 0, 0);
  add(several, 2, Cumulative, 0, 1, 2, 12);
  add(several, 3, Instant, 7, 0, 0, 0);
  write(dir, "several_metrics", several, {}, {20, 21});
  return 0;
}
