#pragma once
// ChunkedResponder frames the records of one list answer into the chunks of a record stream
// (255, a 32-bit record count, the records) ended by the single byte 254. A record writer
// owns one; the worker task buffers records into it while it serves a scan, and the
// connection task ends the stream afterwards. It is used by one task at a time, unlocked.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bin/little/error.h"
#include "bin/little/io.h"

namespace zolt::transform {

// A chunk is sent once it has grown to this many bytes, header included.
inline constexpr size_t chunkSendSize = 1500;
inline constexpr size_t chunkHeaderSize = 5;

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
  void BufferRecord(std::span<const uint8_t> rec);

  // Adds the record, then sends the pending chunk once it holds chunkSendSize bytes or more.
  // Returns the write's error; the chunk then stays pending and is sent again, with the
  // records added meanwhile, by the next AppendRecord or Flush.
  bin::Result<void> AppendRecord(std::span<const uint8_t> rec);

  // Sends the pending chunk if it holds a record, then the end byte. Returns the first write
  // error; after a failed chunk the end byte is not written. Ends the stream: later calls
  // add nothing and fail.
  bin::Result<void> Flush();

  // Returns the records in the pending chunk.
  int64_t RecordsQty() const { return recordsQty; }

 private:
  void add(std::span<const uint8_t> rec);
  bin::Result<void> sendBuffered();
  void startChunk();

  int64_t recordsQty = 0;
  std::vector<uint8_t> buf;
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
