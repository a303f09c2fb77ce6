#include "transform/responder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "bin/little/little.h"
#include "proto/proto.h"

namespace zolt::transform {

namespace {

// What NewRecord hands out once the stream cannot take records any more.
constexpr size_t discardSize = 64;

}  // namespace

ChunkedResponder::ChunkedResponder(bin::Writer& dst) : dst(&dst) {
  reserve(chunkSendSize + 64);
  startChunk();
}

void ChunkedResponder::reserve(size_t bytes) {
  if (bytes <= capacity) return;
  const size_t want = std::max(bytes, capacity * 2);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[want]);
  if (size > 0) std::memcpy(grown.get(), buf.get(), size);
  buf = std::move(grown);
  capacity = want;
}

uint8_t* ChunkedResponder::discard(size_t n) {
  // The pending chunk is never sent again: its space takes the bytes.
  reserve(std::max(n, discardSize));
  return buf.get();
}

void ChunkedResponder::SetSendSize(size_t bytes) {
  sendSize = std::max(bytes, chunkSendSize);
  reserve(sendSize + 64);
}

void ChunkedResponder::startChunk() {
  buf[0] = proto::RespPartOfValue;
  std::memset(buf.get() + 1, 0, chunkHeaderSize - 1);
  size = chunkHeaderSize;
  recordsQty = 0;
}

void ChunkedResponder::traceAdd(const char* what) const {
  log::TraceLine(fmt::format("{} {}", what, recordsQty));
}

bin::Result<void> ChunkedResponder::AppendRecord(std::span<const uint8_t> rec) {
  if (broken) return bin::Fail(*broken);
  std::memcpy(addRecord(rec.size()), rec.data(), rec.size());
  ZOLT_TRACE("AppendRecord {}", recordsQty);
  return SendIfFull();
}

bin::Result<void> ChunkedResponder::sendFull() {
  if (broken) return bin::Fail(*broken);
  if (auto sent = sendBuffered(false); !sent) return sent;
  startChunk();
  return {};
}

bin::Result<void> ChunkedResponder::Flush() {
  if (broken) return bin::Fail(*broken);
  ZOLT_TRACE("Flush {}", recordsQty);
  if (recordsQty > 0) {
    // The end byte leaves in the chunk's write.
    if (auto sent = sendBuffered(true); !sent) return sent;
    startChunk();
    broken = bin::Error("responder: stream already ended");
    return {};
  }
  bin::IoResult res = dst->Write(proto::endMsg);
  if (res.err) return bin::Fail(*res.err);
  if (res.n != 1) return bin::Fail(fmt::format("incomplete write {} bytes instead of 1", res.n));
  broken = bin::Error("responder: stream already ended");
  return {};
}

bin::Result<void> ChunkedResponder::sendBuffered(bool withEnd) {
  const std::span<uint8_t> chunk(buf.get(), size);
  bin::little::PutUint32(chunk.subspan(1), static_cast<uint32_t>(recordsQty));
  if (log::TraceOn()) [[unlikely]] {
    log::TraceLine(fmt::format("sendBuffered {}", recordsQty));
    log::TraceLine(fmt::format("put uint16: [{}]", fmt::join(chunk.first(3), " ")));
    log::TraceLine(fmt::format("send {} records", recordsQty));
    log::TraceLine(fmt::format("send buffered: [{}], qty: {}", fmt::join(chunk, " "), recordsQty));
  }

  size_t total = size;
  if (withEnd) {
    reserve(size + 1);
    buf[size] = proto::endMsg[0];
    ++total;
  }
  bin::IoResult res = dst->Write(std::span<const uint8_t>(buf.get(), total));
  std::optional<bin::Error> err = res.err;
  if (!err && res.n != static_cast<int64_t>(total))
    err = bin::Error(fmt::format("incomplete write {} bytes instead of {}", res.n, total));
  if (!err) return {};
  if (res.n >= static_cast<int64_t>(size)) {
    // The chunk went out whole and only the end byte did not: the next Flush writes it.
    startChunk();
  } else if (res.n > 0) {
    // Resending a chunk whose first bytes already went out would corrupt the stream.
    broken = err;
  }
  return bin::Fail(*err);
}

}  // namespace zolt::transform
