#include "transform/responder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bin/little/little.h"
#include "proto/proto.h"
#include "zolt/trace.h"

namespace zolt::transform {

ChunkedResponder::ChunkedResponder(bin::Writer& dst) : dst(&dst) {
  buf.reserve(chunkSendSize + 64);
  startChunk();
}

void ChunkedResponder::startChunk() {
  buf.assign(chunkHeaderSize, 0);
  buf[0] = proto::RespPartOfValue;
  recordsQty = 0;
}

void ChunkedResponder::add(std::span<const uint8_t> rec) {
  buf.insert(buf.end(), rec.begin(), rec.end());
  ++recordsQty;
}

void ChunkedResponder::BufferRecord(std::span<const uint8_t> rec) {
  if (broken) return;
  add(rec);
  ZOLT_TRACE("BufferRecord {}", recordsQty);
}

bin::Result<void> ChunkedResponder::AppendRecord(std::span<const uint8_t> rec) {
  if (broken) return bin::Fail(*broken);
  add(rec);
  ZOLT_TRACE("AppendRecord {}", recordsQty);
  if (buf.size() < chunkSendSize) return {};
  if (auto sent = sendBuffered(); !sent) return sent;
  startChunk();
  return {};
}

bin::Result<void> ChunkedResponder::Flush() {
  if (broken) return bin::Fail(*broken);
  ZOLT_TRACE("Flush {}", recordsQty);
  if (recordsQty > 0) {
    if (auto sent = sendBuffered(); !sent) return sent;
    startChunk();
  }
  bin::IoResult res = dst->Write(proto::endMsg);
  if (res.err) return bin::Fail(*res.err);
  if (res.n != 1) return bin::Fail(fmt::format("incomplete write {} bytes instead of 1", res.n));
  broken = bin::Error("responder: stream already ended");
  return {};
}

bin::Result<void> ChunkedResponder::sendBuffered() {
  ZOLT_TRACE("sendBuffered {}", recordsQty);
  bin::little::PutUint32(std::span(buf).subspan(1), static_cast<uint32_t>(recordsQty));
  ZOLT_TRACE("put uint16: [{}]", fmt::join(std::span(buf).first(3), " "));
  ZOLT_TRACE("send {} records", recordsQty);
  ZOLT_TRACE("send buffered: [{}], qty: {}", fmt::join(buf, " "), recordsQty);

  bin::IoResult res = dst->Write(buf);
  std::optional<bin::Error> err = res.err;
  if (!err && res.n != static_cast<int64_t>(buf.size()))
    err = bin::Error(fmt::format("incomplete write {} bytes instead of {}", res.n, buf.size()));
  if (err) {
    // Resending a chunk whose first bytes already went out would corrupt the stream.
    if (res.n > 0) broken = err;
    return bin::Fail(*err);
  }
  buf.clear();
  return {};
}

}  // namespace zolt::transform
