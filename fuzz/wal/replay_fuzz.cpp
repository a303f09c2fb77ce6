// Applies arbitrary log records to a metric's replayed state, as log replay does for every
// packet but the last. A record that does not fit the state must fail and change nothing; one
// that applies must leave streams within the page and index tails within an index page.
//
// Input: byte 0 bit 0 picks the kind (1 cumulative), bits 1 to 3 the digits; then the
// state: the two stream sizes (two bytes each, cut to fit the payload) and their bytes, the
// newest sealed page (four bytes), up to three index tails (a count byte, then per tail a
// record count byte, cut to 127, and its records); the rest is a packet body of records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "bin/little/little.h"
#include "records_check.h"
#include "storage/head_page.h"
#include "storage/items.h"
#include "storage/replay_metric.h"
#include "storage/wal_records.h"

namespace {

using namespace zolt;
using namespace zolt::storage;

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() { return left ? (--left, *p++) : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  void Into(std::span<uint8_t> out) {
    for (uint8_t& b : out) b = Byte();
  }
};

// Everything of a metric's state, for comparing before and after.
std::vector<uint8_t> stateOf(const ReplayMetric& m) {
  std::vector<uint8_t> s = *WholeHeadPage(m.Buf, m.ValuesSize, m.TimestampsSize);
  const uint32_t head[] = {m.LastPageNo, static_cast<uint32_t>(m.TimestampsSize),
                           static_cast<uint32_t>(m.ValuesSize),
                           static_cast<uint32_t>(m.IndexLevelTails.size())};
  s.insert(s.end(), reinterpret_cast<const uint8_t*>(head),
           reinterpret_cast<const uint8_t*>(head) + sizeof head);
  for (const IndexLevelTail& t : m.IndexLevelTails) {
    s.push_back(static_cast<uint8_t>(t.RecordsCount));
    s.insert(s.end(), t.Buffer->begin(), t.Buffer->end());
  }
  return s;
}

void checkBounds(const ReplayMetric& m) {
  if (m.TimestampsSize < 0 || m.ValuesSize < 0 ||
      m.TimestampsSize + m.ValuesSize > DataPagePayloadSize)
    fuzz::Broken("the streams overflow the page");
  if (m.TimestampsSize + m.ValuesSize > HeadCapacity(m.Buf))
    fuzz::Broken("the streams overflow the head buffer");
  for (const IndexLevelTail& t : m.IndexLevelTails)
    if (t.RecordsCount < 0 || t.RecordsCount > maxRecordsOnIndexPage ||
        t.Buffer->size() != static_cast<size_t>(IndexPageSize))
      fuzz::Broken("an index tail overflows its page");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t flags = in.Byte();
  ReplayMetric m = ReplayMetric::New((flags & 1) ? Cumulative : Instant, (flags >> 1) & 7);
  m.TimestampsSize = in.U16() % (DataPagePayloadSize + 1);
  m.ValuesSize = in.U16() % (DataPagePayloadSize - m.TimestampsSize + 1);
  m.Buf = NewPageBuffer(DataPageSize);
  const std::span<uint8_t> page(*m.Buf);
  in.Into(page.subspan(static_cast<size_t>(DataPagePayloadSize - m.TimestampsSize),
                       static_cast<size_t>(m.TimestampsSize)));
  in.Into(page.first(static_cast<size_t>(m.ValuesSize)));
  m.LastPageNo = in.U32();
  for (int l = 0, n = in.Byte() % 4; l < n; ++l) {
    IndexLevelTail t{NewPageBuffer(IndexPageSize), in.Byte() % (maxRecordsOnIndexPage + 1)};
    in.Into(std::span(*t.Buffer).first(static_cast<size_t>(t.RecordsCount) * IndexRecordSize));
    m.IndexLevelTails.push_back(std::move(t));
  }

  std::vector<Record> records;
  if (!ParseBody(std::span<const uint8_t>(in.p, in.left), records)) return 0;
  for (const Record& r : records) {
    const std::vector<uint8_t> before = stateOf(m);
    bool ok = true;
    if (auto* a = std::get_if<MeasuresAppendRecord>(&r)) {
      ok = m.MeasuresAppend(*a).has_value();
    } else if (auto* g = std::get_if<MeasuresAppendWithGrowRecord>(&r)) {
      ok = m.MeasuresAppendWithGrow(false, *g).has_value();
    } else if (std::holds_alternative<MeasuresDeleteRecord>(r)) {
      m.MeasuresDelete();
      if (m.TimestampsSize != 0 || m.ValuesSize != 0 || m.LastPageNo != 0 ||
          !m.IndexLevelTails.empty())
        fuzz::Broken("a deletion left measures behind");
    }
    if (!ok && stateOf(m) != before) fuzz::Broken("a refused record changed the metric");
    checkBounds(m);
  }
  return 0;
}
