// Decodes arbitrary bytes as the body of a status value reply, the way a client does once it
// has read the reply's byte count. A body that decodes must write back, through the server's
// own writer, to exactly its first bytes (the fields and the version), and one that fails must
// be too short for what it announces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bin/io/io.h"
#include "proto/proto.h"

namespace {

using namespace zolt;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Keeps what is written.
class Sink final : public bin::Writer {
 public:
  bin::IoResult Write(std::span<const uint8_t> p) override {
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), std::nullopt};
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  auto status = proto::UnpackServerStatus(body);
  const size_t known = proto::StatusFixedSize + 1;
  if (!status) {
    if (size >= known && size >= known + data[proto::StatusFixedSize])
      fail("a body long enough for its fields was refused");
    return 0;
  }
  if (status->Version.size() != data[proto::StatusFixedSize]) fail("the version lost bytes");
  Sink sink;
  if (!proto::WriteStatusValue(sink, *status)) fail("the writer failed on a sink that takes all");
  const size_t used = known + status->Version.size();
  if (sink.bytes.size() != 3 + used) fail("the reply is not the size of the fields it holds");
  if (sink.bytes[0] != proto::RespValue || (sink.bytes[1] | sink.bytes[2] << 8) != used)
    fail("the reply's head does not count its body");
  if (std::memcmp(sink.bytes.data() + 3, data, used) != 0)
    fail("a decoded status does not write back to its bytes");
  return 0;
}
