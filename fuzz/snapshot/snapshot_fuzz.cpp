// Reads arbitrary bytes as a snapshot file, as recovery does at start-up. ReadSnapshot must
// return the metrics or an error, never crash, hang or allocate without bound. What it
// accepts must stay within a page and an index page per tail, and must survive the way the
// worker takes it: where the checked compressors accept a metric's streams, the record built
// from their committed streams, as the worker builds it, writes a snapshot that reads back
// the same.
//
// Input: byte 0 bit 0 writes the right checksum over the rest (so that the fields get
// parsed as far as they go), the rest is the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bin/little/little.h"
#include "enc/time_delta.h"
#include "enc/value_delta.h"
#include "file/file.h"
#include "snapshot/snapshot.h"
#include "storage/head_page.h"
#include "storage/items.h"
#include "util/crc32.h"

namespace {

using namespace zolt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::string path, again;

void writeFile(const std::string& p, std::span<const uint8_t> bytes) {
  if (!file::WriteFile(p, bytes, 0600)) fail("cannot write the scratch file");
}

std::span<uint8_t> payloadOf(const storage::PageBuffer& b) {
  return storage::HeadPayload(b);
}

bool sameTails(const std::vector<storage::IndexLevelTail>& a,
               const std::vector<storage::IndexLevelTail>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t n = static_cast<size_t>(a[i].RecordsCount) * storage::IndexRecordSize;
    if (a[i].RecordsCount != b[i].RecordsCount ||
        !std::equal(a[i].Buffer->begin(), a[i].Buffer->begin() + n, b[i].Buffer->begin()))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  path = std::string(base) + "/snapshot_fuzz." + std::to_string(::getpid());
  again = path + ".again";
  std::atexit([] {
    ::unlink(path.c_str());
    ::unlink(again.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) && file.size() >= 4) {
    const uint32_t crc = util::CalculateCRC32(std::span(file).first(file.size() - 4));
    bin::little::PutUint32(std::span(file).last(4), crc);
  }
  writeFile(path, file);

  auto snap = snapshot::ReadSnapshot(path);
  if (!snap) return 0;
  if (snap->Metrics.size() * 15 > file.size()) fail("more metrics than the file can hold");

  // The records and the stream bytes they view, one metric after another.
  std::vector<snapshot::MetricRecord> records;
  std::vector<std::vector<uint8_t>> streams;
  streams.reserve(snap->Metrics.size());
  for (auto& [id, rm] : snap->Metrics) {
    if (rm.TimestampsSize + rm.ValuesSize > storage::DataPagePayloadSize)
      fail("streams larger than a page");
    for (const storage::IndexLevelTail& t : rm.IndexLevelTails) {
      if (t.RecordsCount < 0 || t.RecordsCount > storage::maxRecordsOnIndexPage ||
          t.Buffer->size() != static_cast<size_t>(storage::IndexPageSize))
        fail("a tail larger than an index page");
    }
    // The worker rebuilds the compressors without checks; build only what they accept.
    auto ts = enc::TimeDeltaCompressor::Restore(payloadOf(rm.Buf), rm.TimestampsSize);
    auto vs = enc::ValueDeltaCompressor::Restore(rm.MetricType, rm.FracDigits, payloadOf(rm.Buf),
                                                 rm.ValuesSize);
    if (!ts || !vs) continue;
    std::vector<uint8_t>& bytes = streams.emplace_back();
    bin::VectorWriter w(bytes);
    if (!ts->WriteCommitedTo(w) || !vs->WriteCommitedTo(w)) fail("a stream cannot be copied");
    const size_t t = static_cast<size_t>(ts->CommitedSize());
    records.push_back(snapshot::MetricRecord{id, rm.MetricType, rm.FracDigits, rm.LastPageNo,
                                             std::span(bytes).first(t), std::span(bytes).subspan(t),
                                             rm.IndexLevelTails});
  }

  snapshot::RecordList list(records);
  snapshot::WriteSnapshotIn in;
  in.Metrics = &list;
  in.FrozenIndexPagesCount = snap->FrozenIndexPagesCount;
  in.IndexPageNumbers = snap->IndexPageNumbers;
  in.FrozenDataPagesCount = snap->FrozenDataPagesCount;
  in.DataPageNumbers = snap->DataPageNumbers;
  if (!snapshot::writeSnapshot(again, in)) fail("a snapshot cannot be written again");
  auto back = snapshot::ReadSnapshot(again);
  if (!back) fail("a snapshot written again does not read back");
  if (back->Metrics.size() != records.size() ||
      back->FrozenIndexPagesCount != snap->FrozenIndexPagesCount ||
      back->IndexPageNumbers != snap->IndexPageNumbers ||
      back->FrozenDataPagesCount != snap->FrozenDataPagesCount ||
      back->DataPageNumbers != snap->DataPageNumbers)
    fail("a snapshot written again reads back other counts");
  for (const snapshot::MetricRecord& r : records) {
    const storage::ReplayMetric& a = snap->Metrics.at(r.MetricID);
    const storage::ReplayMetric& b = back->Metrics.at(r.MetricID);
    const auto ts = [](const storage::ReplayMetric& r) {
      return storage::HeadTimestamps(r.Buf, r.TimestampsSize);
    };
    const auto vs = [](const storage::ReplayMetric& r) {
      return storage::HeadValues(r.Buf, r.ValuesSize);
    };
    if (a.MetricType != b.MetricType || a.FracDigits != b.FracDigits ||
        a.LastPageNo != b.LastPageNo || !std::ranges::equal(ts(a), ts(b)) ||
        !std::ranges::equal(vs(a), vs(b)) || !sameTails(a.IndexLevelTails, b.IndexLevelTails))
      fail("a metric written again reads back other");
  }
  return 0;
}
