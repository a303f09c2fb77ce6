// Reads a connection's worth of requests the way the server does: a message-type byte from
// the buffered reader, then the matching body reader, until the stream ends, a body fails or
// the type is unknown. Every request read must encode back to exactly the bytes it came
// from, the reader must have handed out exactly those bytes, and a stream cut inside a body
// must fail with the text that names the field it was cut in.
//
// Input: byte 0 chooses the source's habits (bit 0 empty reads, bit 1 the last bytes with
// the end of the stream, bit 2 lying counts, bit 3 a one-byte buffer, bit 4 no buffered
// reader: the body readers take the source itself, which shows that they never ask for a byte
// past the body), byte 1 seeds the piece sizes, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bin/little/little.h"
#include "bufreader/bufreader.h"
#include "proto/proto.h"
#include "support/sources.h"
#include "support/wire.h"

namespace {

using namespace zolt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The bytes of the request that the reader returned must be the bytes on the wire.
// The reader must have handed out exactly those bytes.
template <class Req>
void checkEncoding(const Req& req, std::span<const uint8_t> wire, size_t handedOut) {
  const std::vector<uint8_t> again = fuzz::Encode(req);
  if (again.size() > wire.size() || std::memcmp(again.data(), wire.data(), again.size()) != 0)
    fail("a request does not encode back to its bytes");
  if (handedOut != again.size()) fail("the reader handed out more or less than the request");
}

// The text a cut body must fail with, given the body bytes that were left in the stream.
std::string expectedCut(uint8_t type, size_t left) {
  switch (type) {
    case proto::TypeListCurrentValues:
      if (left < 2) return "read req: ";
      return "read metricID (#" + std::to_string((left - 2) / 4) + "): ";
    case proto::TypeAppendMeasures: {
      if (left < 6) return "read prefix: ";
      const size_t i = (left - 6) / proto::MeasureSize;
      const bool inTimestamp = (left - 6) % proto::MeasureSize < 4;
      return std::string(inTimestamp ? "read timestamp (#" : "read value (#") + std::to_string(i) +
             "): ";
    }
    default:
      return "read req: ";
  }
}

// The connection as the readers see it: the buffered reader over the source, or the source
// alone. Position is the count of stream bytes taken so far.
struct Conn {
  fuzz::ChunkySource& src;
  bufreader::BufferedReader* buffered;

  bin::Reader& In() { return buffered ? static_cast<bin::Reader&>(*buffered) : src; }
  bin::Result<uint8_t> Type() {
    return buffered ? buffered->ReadByte() : bin::little::ReadByte(src);
  }
  size_t Position() const {
    return buffered ? static_cast<size_t>(buffered->TotalRead()) : src.Consumed();
  }
};

template <class Req>
std::optional<bin::Error> take(bin::Result<Req> (*read)(bin::Reader&), Conn& c,
                               std::span<const uint8_t> wire) {
  const size_t before = c.Position();
  auto req = read(c.In());
  if (!req) return req.error();
  checkEncoding(*req, wire, c.Position() - before + 1);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const fuzz::SourceHabits habits{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
  const std::span<const uint8_t> stream(data + 2, size - 2);
  fuzz::ChunkySource src(stream, data[1], habits);
  bufreader::BufferedReader buffered(src, (flags & 8) ? 1 : 128);
  Conn r{src, (flags & 16) ? nullptr : &buffered};
  const bool faithful = !habits.emptyReads && !habits.lies;

  for (;;) {
    const size_t at = r.Position();
    auto type = r.Type();
    if (!type) {
      if (faithful && !type.error().IsEOF()) fail("a faithful source failed with no EOF");
      if (faithful && at != stream.size()) fail("the stream ended early");
      break;
    }
    const std::span<const uint8_t> wire = stream.subspan(at);
    std::optional<bin::Error> err;
    switch (*type) {
      case proto::TypeDeleteMeasures:
        err = take(proto::ReadDeleteMeasuresReq, r, wire);
        break;
      case proto::TypeListCurrentValues:
        err = take(proto::ReadListCurrentValuesReq, r, wire);
        break;
      case proto::TypeListInstantMeasures:
        err = take(proto::ReadListInstantMeasuresReq, r, wire);
        break;
      case proto::TypeListInstantPeriods:
        err = take(proto::ReadListInstantPeriodsReq, r, wire);
        break;
      case proto::TypeGetMetric:
        err = take(proto::ReadGetMetricReq, r, wire);
        break;
      case proto::TypeAddMetric:
        err = take(proto::ReadAddMetricReq, r, wire);
        break;
      case proto::TypeListAllInstantMeasures:
        err = take(proto::ReadListAllInstantMeasuresReq, r, wire);
        break;
      case proto::TypeAppendMeasures:
        err = take(proto::ReadAppendMeasuresReq, r, wire);
        break;
      case proto::TypeDeleteMetric:
        err = take(proto::ReadDeleteMetricReq, r, wire);
        break;
      case proto::TypeListCumulativeMeasures:
        err = take(proto::ReadListCumulativeMeasuresReq, r, wire);
        break;
      case proto::TypeListCumulativePeriods:
        err = take(proto::ReadListCumulativePeriodsReq, r, wire);
        break;
      case proto::TypeListAllCumulativeMeasures:
        err = take(proto::ReadListAllCumulativeMeasuresReq, r, wire);
        break;
      case proto::TypeListMetrics:
        err = take(proto::ReadListMetricsReq, r, wire);
        break;
      case proto::TypeGetStatus:
        err = take(proto::ReadGetStatusReq, r, wire);
        break;
      default:
        return 0;  // the server closes the connection on an unknown type
    }
    if (err) {
      // Only a stream cut inside the body can fail a faithful source.
      if (faithful) {
        if (!err->IsEOF()) fail("a cut body failed with no EOF");
        if (!startsWith(err->Text(), expectedCut(*type, wire.size() - 1)))
          fail("a cut body names the wrong field");
      }
      return 0;
    }
  }
  return 0;
}
