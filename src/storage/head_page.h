#pragma once
// A metric's head data page as it is held in memory: a buffer that grows with the two
// streams, in steps from headBufferSteps[0] bytes up to the whole page, so that a metric
// holding few measures holds few bytes. Stored, logged and snapshotted, the head page is
// always the whole page; only its room in memory differs. The worker task and start-up
// recovery use these helpers on their own buffers.
//
// Layout of a head buffer of n bytes below DataPageSize: the value stream from offset 0, the
// timestamp stream ending at offset n, zeros between them, no trailer. A buffer of
// DataPageSize bytes is the data page itself: the timestamp stream ends at
// DataPagePayloadSize and the trailer follows. A null buffer holds no stream.

#include <cstdint>
#include <span>

#include "storage/items.h"

namespace zolt::storage {

// The sizes a head buffer takes, smallest first; the last one is the whole page.
inline constexpr int headBufferSteps[] = {64, 128, 256, 512, 1024, 2048, 4096, DataPageSize};

// Returns the payload bytes the buffer has room for: 0 for a null buffer, its size below
// DataPageSize, DataPagePayloadSize for a whole page.
inline int HeadCapacity(const PageBuffer& buf) {
  if (!buf) return 0;
  return buf->size() >= static_cast<size_t>(DataPageSize) ? DataPagePayloadSize
                                                          : static_cast<int>(buf->size());
}
// Returns a view of the buffer's payload, HeadCapacity bytes; empty for a null buffer.
inline std::span<uint8_t> HeadPayload(const PageBuffer& buf) {
  if (!buf) return {};
  return std::span<uint8_t>(buf->data(), static_cast<size_t>(HeadCapacity(buf)));
}
// Views of the last timestampsSize and the first valuesSize payload bytes: the streams. The
// sizes must fit the capacity.
std::span<const uint8_t> HeadTimestamps(const PageBuffer& buf, int timestampsSize);
std::span<const uint8_t> HeadValues(const PageBuffer& buf, int valuesSize);

// Returns a head buffer with room for `needed` payload bytes (at most DataPagePayloadSize)
// that holds the streams of buf: buf itself when it has the room, otherwise a new buffer of
// the smallest step that has it, the streams copied to their places; buf is left as it was.
PageBuffer GrowHead(const PageBuffer& buf, int valuesSize, int timestampsSize, int needed);

// Returns a new whole data page (DataPageSize bytes) holding the streams of buf at their
// places in a stored page, zeros elsewhere; buf is left as it was.
PageBuffer WholeHeadPage(const PageBuffer& buf, int valuesSize, int timestampsSize);

}  // namespace zolt::storage
