#pragma once
// ChunkedResponder frames the records of one list answer into the chunks of a record stream
// (255, a 32-bit record count, the records) ended by the single byte 254. A record writer
// owns one; the worker task buffers records into it while it serves a scan, and the
// connection task ends the stream afterwards. It is used by one task at a time, unlocked.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "log/log.h"

namespace zolt::transform {

// A chunk is sent once it has grown to this many bytes, header included.
inline constexpr size_t chunkSendSize = 1500;
inline constexpr size_t chunkHeaderSize = 5;
// The most records a chunk built by AppendRecord under a larger send size may hold.
inline constexpr int64_t maxChunkRecords = 65535;

class ChunkedResponder {
 public:
  // Starts an empty chunk for a stream written to dst, which must outlive the responder.
  explicit ChunkedResponder(bin::Writer& dst);

  ChunkedResponder(const ChunkedResponder&) = delete;
  ChunkedResponder& operator=(const ChunkedResponder&) = delete;
  ChunkedResponder(ChunkedResponder&&) = default;
  ChunkedResponder& operator=(ChunkedResponder&&) = delete;

  // Adds the record's bytes (copied) to the pending chunk. Never sends, so a chunk built by
  // BufferRecord alone grows until the next AppendRecord or Flush sends it whole.
  void BufferRecord(std::span<const uint8_t> rec) {
    if (broken) return;
    std::memcpy(addRecord(rec.size()), rec.data(), rec.size());
    if (log::TraceOn()) [[unlikely]]
      traceAdd("BufferRecord");
  }

  // Adds a record of `size` bytes to the pending chunk, as BufferRecord does, and returns
  // where its bytes go; the caller fills all of them before the next call on the
  // responder. Once the stream has broken or ended the bytes go nowhere.
  uint8_t* NewRecord(size_t recordSize) { return newRecord(recordSize, "BufferRecord"); }

  // Adds the record, then sends the pending chunk once it holds SendSize() bytes or more
  // (or maxChunkRecords records). Returns the write's error; the chunk then stays pending
  // and is sent again, with the records added meanwhile, by the next AppendRecord or Flush.
  bin::Result<void> AppendRecord(std::span<const uint8_t> rec);

  // AppendRecord in two steps: NewAppendedRecord adds a record of `size` bytes and returns
  // where its bytes go (as NewRecord does); SendIfFull then sends the chunk if it is full
  // and returns what AppendRecord would.
  uint8_t* NewAppendedRecord(size_t recordSize) { return newRecord(recordSize, "AppendRecord"); }
  bin::Result<void> SendIfFull() {
    if (!Full()) [[likely]]
      return {};
    return sendFull();
  }
  // True when SendIfFull would write (or fail): the chunk is full or the stream broken.
  bool Full() const { return size >= sendSize || recordsQty >= maxChunkRecords || broken; }

  // For writers that add many records at once: how many records of recordSize bytes the
  // pending chunk takes until it is Full (at least 1: a full chunk whose send failed takes
  // one more before it is tried again).
  size_t RecordsUntilFull(size_t recordSize) const {
    const size_t bySize = size >= sendSize ? 1 : (sendSize - size + recordSize - 1) / recordSize;
    const int64_t byCount = recordsQty >= maxChunkRecords ? 1 : maxChunkRecords - recordsQty;
    return std::min(bySize, static_cast<size_t>(byCount));
  }
  // Returns room for `count` records of recordSize bytes after the pending chunk's records,
  // for the caller to fill; CommitRecords then adds the first `filled` of them to the chunk.
  // nullptr once the stream has broken or ended, and while tracing is on: the caller then
  // adds its records one at a time.
  uint8_t* ReserveRecords(size_t recordSize, size_t count) {
    if (broken || log::TraceOn()) [[unlikely]]
      return nullptr;
    if (capacity - size < recordSize * count) [[unlikely]]
      reserve(size + recordSize * count);
    return buf.get() + size;
  }
  void CommitRecords(size_t recordSize, size_t filled) {
    size += recordSize * filled;
    recordsQty += static_cast<int64_t>(filled);
  }

  // Sends the pending chunk if it holds a record, then the end byte, both in one write.
  // Returns the write's error: a chunk that did not go out stays pending, one that did is
  // dropped, and the next Flush sends what is left. Ends the stream: later calls add nothing
  // and fail.
  bin::Result<void> Flush();

  // Returns the records in the pending chunk.
  int64_t RecordsQty() const { return recordsQty; }

  // The size a chunk grows to before AppendRecord sends it: chunkSendSize unless changed.
  size_t SendSize() const { return sendSize; }
  // Lets AppendRecord build chunks of up to `bytes` (at least chunkSendSize), for answers
  // that are fed in bulk; BufferRecord and Flush are unchanged.
  void SetSendSize(size_t bytes);

 private:
  uint8_t* newRecord(size_t recordSize, const char* traceWord) {
    if (broken) [[unlikely]]
      return discard(recordSize);
    uint8_t* p = addRecord(recordSize);
    if (log::TraceOn()) [[unlikely]]
      traceAdd(traceWord);
    return p;
  }
  // Counts one more record and returns where its n bytes go in the pending chunk.
  uint8_t* addRecord(size_t n) {
    if (capacity - size < n) [[unlikely]]
      reserve(size + n);
    uint8_t* p = buf.get() + size;
    size += n;
    ++recordsQty;
    return p;
  }
  [[gnu::cold]] void traceAdd(const char* what) const;
  void reserve(size_t bytes);
  uint8_t* discard(size_t n);
  bin::Result<void> sendFull();
  // Writes the pending chunk, followed by the end byte when withEnd is set.
  bin::Result<void> sendBuffered(bool withEnd);
  void startChunk();

  int64_t recordsQty = 0;
  // The chunk being built: its header, then the records; size bytes of capacity in use.
  std::unique_ptr<uint8_t[]> buf;
  size_t size = 0;
  size_t capacity = 0;
  size_t sendSize = chunkSendSize;
  bin::Writer* const dst;
  // Set once part of a chunk reached the connection and the rest did not, or once the end
  // byte was written: the stream can no longer be continued.
  std::optional<bin::Error> broken;
};

// Returns a responder over dst (which must outlive it) with an empty first chunk.
inline ChunkedResponder NewChunkedResponder(bin::Writer& dst) {
  return ChunkedResponder(dst);
}

}  // namespace zolt::transform
