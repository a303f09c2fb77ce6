// Parses arbitrary bytes as log records: byte 0 picks one record type whose Parse takes the
// rest (any other value parses the rest as a whole packet body). Whatever parses must pack
// back into a body that parses into the same records; nothing may read past the input or
// allocate more than the input can describe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "records_check.h"
#include "storage/wal_records.h"

namespace {

using namespace zolt;

template <class Rec>
void parseOne(std::span<const uint8_t> in) {
  bin::SpanReader r(in);
  Rec rec;
  if (!rec.Parse(r)) return;
  const std::vector<storage::Record> records{rec};
  // The code byte is not part of `in`.
  fuzz::CheckRepack(records, in.size() - r.Remaining() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0]) {
    case storage::CodeMetricAdd:
      parseOne<storage::MetricAddRecord>(in);
      break;
    case storage::CodeMetricDelete:
      parseOne<storage::MetricDeleteRecord>(in);
      break;
    case storage::CodeMeasuresAppendWithGrow:
      parseOne<storage::MeasuresAppendWithGrowRecord>(in);
      break;
    case storage::CodeMeasuresAppend:
      parseOne<storage::MeasuresAppendRecord>(in);
      break;
    case storage::CodeMeasuresDelete:
      parseOne<storage::MeasuresDeleteRecord>(in);
      break;
    default: {
      std::vector<storage::Record> records;
      if (storage::ParseBody(in, records)) fuzz::CheckRepack(records, in.size());
      break;
    }
  }
  return 0;
}
