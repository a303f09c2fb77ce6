#pragma once
// The write preparer turns one batch of storage items into the log packet, the sealed data
// and index pages to write and the commits to hand back, touching no file. It runs on the
// storage writer's task and reuses its packet buffer from batch to batch.

#include <cstdint>
#include <span>
#include <vector>

#include "bin/io/error.h"
#include "bin/io/io.h"
#include "storage/items.h"
#include "storage/page_ingester.h"

namespace zolt::storage {

struct PreparedData {
  // The packet, a view into the preparer's buffer: valid until the next Prepare or Reset.
  std::span<const uint8_t> Packet;
  std::vector<PageToWrite> WriteToIndex;
  std::vector<PageToWrite> WriteToData;
  std::vector<Commit> Commits;  // one per item, in item order
};

class WritePreparer {
 public:
  explicit WritePreparer(PageIngester ingester) : ingester(std::move(ingester)) {}
  WritePreparer(const WritePreparer&) = delete;
  WritePreparer& operator=(const WritePreparer&) = delete;
  WritePreparer(WritePreparer&&) = default;

  // Packs the items, in order, into one packet; seals and numbers the pages that grow items
  // completed and extends their index levels in place. The items' views and buffers must
  // stay alive until the pages are written. Fails, before any page number is taken, on a
  // page buffer of the wrong size ("wrong data page size: %d", "wrong index page size: %d").
  bin::Result<PreparedData> Prepare(std::span<const StorageItem> items);

  // Empties the packet buffer and starts new lists of pages and commits.
  void Reset();

 private:
  void prepareGrow(const MeasuresAppendWithGrow& item, bin::Writer& sink, PreparedData& out);

  PageIngester ingester;
  std::vector<uint8_t> packetBuffer;
  PreparedData current;
};

}  // namespace zolt::storage
