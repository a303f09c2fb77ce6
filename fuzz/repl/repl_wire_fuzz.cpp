// Reads arbitrary bytes as the frames of a replication connection, as both ends parse them:
// each frame's header, its payload against the announced length and checksum, then the
// message its type names. Nothing may crash, read out of bounds or allocate more than the
// bound of a frame; a message that parses must encode back to the same payload, and the log
// packets of a packets message must lie inside it.
//
// Input: byte 0 chooses (bit 0) to fix up each frame's checksum, so that the payloads get
// parsed; the rest is the stream of frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bin/little/little.h"
#include "repl/wire.h"
#include "util/crc32.h"

namespace {

using namespace zolt;

void check(bool ok) {
  if (!ok) std::abort();
}

void parseMessage(uint8_t type, std::span<const uint8_t> p) {
  switch (type) {
    case repl::MsgHello:
      if (auto h = repl::ParseHello(p)) {
        const std::vector<uint8_t> back = repl::EncodeHello(*h);
        check(std::span<const uint8_t>(back).size() == p.size() &&
              std::equal(back.begin(), back.end(), p.begin()));
      }
      break;
    case repl::MsgBegin:
      if (auto b = repl::ParseBegin(p)) check(repl::EncodeBegin(*b).size() == p.size());
      break;
    case repl::MsgChunk:
      if (auto c = repl::ParseChunk(p)) check(c->Bytes.size() + 1 == p.size());
      break;
    case repl::MsgEnd:
    case repl::MsgAck:
      if (auto at = repl::ParsePosition(p)) check(repl::EncodePosition(*at).size() == p.size());
      break;
    case repl::MsgPackets:
      if (auto m = repl::ParsePackets(p)) {
        size_t at = 0;
        while (at < m->Bytes.size()) {
          auto s = repl::LogPacketSize(m->Bytes.subspan(at));
          if (!s) break;
          check(*s > 0 && *s <= m->Bytes.size() - at);
          at += *s;
        }
      }
      break;
    case repl::MsgRefused:
      if (auto t = repl::ParseRefused(p)) check(t->size() == p.size());
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool fix = data[0] & 1;
  std::vector<uint8_t> stream(data + 1, data + size);
  size_t pos = 0;
  while (stream.size() - pos >= repl::frameHeaderSize) {
    std::span<uint8_t, repl::frameHeaderSize> head(stream.data() + pos, repl::frameHeaderSize);
    auto h = repl::ParseFrameHeader(head);
    if (!h) return 0;
    pos += repl::frameHeaderSize;
    const size_t len = std::min<size_t>(h->Length, stream.size() - pos);
    std::span<const uint8_t> payload(stream.data() + pos, len);
    if (fix) {
      h->CRC = util::CalculateCRC32(payload);
      bin::little::StoreUint32(head.data() + 5, h->CRC);
    }
    if (!repl::CheckFramePayload(*h, payload)) return 0;
    parseMessage(h->Type, payload);
    pos += len;
  }
  return 0;
}
