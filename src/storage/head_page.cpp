/*
 * Finds and relocates the two streams of a head page, which lie at opposite ends of its payload.
 * Growing to a larger step and widening to a whole page share one copy routine, which sets the
 * timestamps against the end of the new payload. The buffer does not record the stream sizes, so
 * callers pass them in.
 */
#include "storage/head_page.h"

#include <cstring>

#include "log/log.h"

namespace zolt::storage {

namespace {

int capacityOfSize(size_t size) {
  return size >= static_cast<size_t>(DataPageSize) ? DataPagePayloadSize : static_cast<int>(size);
}

PageBuffer moveStreams(const PageBuffer& buf, int valuesSize, int timestampsSize, int size) {
  PageBuffer out = NewPageBuffer(static_cast<size_t>(size));
  const int capacity = capacityOfSize(out->size());
  if (valuesSize + timestampsSize > capacity || valuesSize + timestampsSize > HeadCapacity(buf))
    log::Fatal("bug: head page streams do not fit their buffer");
  const std::span<const uint8_t> ts = HeadTimestamps(buf, timestampsSize);
  const std::span<const uint8_t> vs = HeadValues(buf, valuesSize);
  // An empty stream is skipped because the view of a null buffer carries a null pointer, which
  // memcpy must not be given.
  if (!vs.empty()) std::memcpy(out->data(), vs.data(), vs.size());
  // The start of the timestamps moves with the capacity: 10 bytes at offset 54 of a 64-byte buffer
  // go to offset 118 of a 128-byte one.
  if (!ts.empty()) std::memcpy(out->data() + capacity - ts.size(), ts.data(), ts.size());
  return out;
}

}  // namespace

std::span<const uint8_t> HeadTimestamps(const PageBuffer& buf, int timestampsSize) {
  return std::span<const uint8_t>(HeadPayload(buf)).last(static_cast<size_t>(timestampsSize));
}

std::span<const uint8_t> HeadValues(const PageBuffer& buf, int valuesSize) {
  return std::span<const uint8_t>(HeadPayload(buf)).first(static_cast<size_t>(valuesSize));
}

PageBuffer GrowHead(const PageBuffer& buf, int valuesSize, int timestampsSize, int needed) {
  if (needed <= HeadCapacity(buf)) return buf;
  // The last step offers 8180 bytes, not 8192, so a need of 4097 to 8180 takes the whole page and
  // 8181 ends in the fatal error.
  for (const int size : headBufferSteps)
    if (capacityOfSize(static_cast<size_t>(size)) >= needed)
      return moveStreams(buf, valuesSize, timestampsSize, size);
  log::Fatal("bug: head page streams outgrow the page");
}

PageBuffer WholeHeadPage(const PageBuffer& buf, int valuesSize, int timestampsSize) {
  return moveStreams(buf, valuesSize, timestampsSize, DataPageSize);
}

}  // namespace zolt::storage
