#pragma once
// The WALReplayer applies a write-ahead log to the metric states loaded from the snapshot
// that the log follows, so that every metric ends as the worker left it after the last
// logged change. It keeps the free page numbers in step with the log (numbers freed by
// deletions, numbers taken again by sealed pages) and rebuilds the pages of the last packet,
// which the writer may not have written before the process stopped. Used by recovery alone.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bin/io/error.h"
#include "storage/items.h"
#include "storage/replay_metric.h"
#include "storage/wal_reader.h"

namespace zolt::storage {

// The free numbers of one kind of page (data or index) as the log moves them. The latest
// change of a number decides: freed last, it is free; taken last, it is not, wherever the
// free list keeps it.
class PageNumberLedger {
 public:
  void Free(uint32_t pageNo) { last[pageNo] = Change{true, ++seq}; }
  void Take(uint32_t pageNo) { last[pageNo] = Change{false, ++seq}; }

  // Returns `initial` without the numbers the log touched (and without repeats), followed
  // by the numbers whose latest change freed them, in the order of that change.
  std::vector<uint32_t> Apply(std::span<const uint32_t> initial) const;
  // Returns every number the log took or freed: wherever else the free list holds one of
  // them (its pages on disk), that copy is stale.
  std::vector<uint32_t> Touched() const;

 private:
  struct Change {
    bool freed = false;
    uint64_t seq = 0;
  };
  std::unordered_map<uint32_t, Change> last;
  uint64_t seq = 0;
};

struct WALReplayerOptions {
  storage::WALReader* WALReader = nullptr;  // must outlive the replayer
  ReplayMetrics* Metrics = nullptr;         // changed in place; must outlive the replayer
  std::vector<uint32_t> FreeIndexPages;     // the free numbers the snapshot recorded
  std::vector<uint32_t> FreeDataPages;
};

class WALReplayer {
 public:
  WALReplayer(const WALReplayer&) = delete;
  WALReplayer& operator=(const WALReplayer&) = delete;

  // Applies every packet of the log in order; returns the first reader or record error.
  // On an error the metrics hold the state after the packets before the failing one.
  bin::Result<void> Replay();

  // The pages of the last packet to write back, in record order (a rebuilt head page first).
  const std::vector<PageToWrite>& DataPagesToRewrite() const { return dataPages; }
  const std::vector<PageToWrite>& IndexPagesToRewrite() const { return indexPages; }
  // The snapshot's free numbers with the log's changes applied, without repeats.
  std::vector<uint32_t> FreeIndexPages() const { return indexLedger.Apply(initialIndex); }
  std::vector<uint32_t> FreeDataPages() const { return dataLedger.Apply(initialData); }
  // The numbers the log took or freed (see PageNumberLedger::Touched).
  std::vector<uint32_t> TouchedIndexPages() const { return indexLedger.Touched(); }
  std::vector<uint32_t> TouchedDataPages() const { return dataLedger.Touched(); }

 private:
  friend bin::Result<std::unique_ptr<WALReplayer>> NewWALReplayer(WALReplayerOptions opts);
  explicit WALReplayer(WALReplayerOptions opts)
      : reader(*opts.WALReader),
        metrics(*opts.Metrics),
        initialIndex(std::move(opts.FreeIndexPages)),
        initialData(std::move(opts.FreeDataPages)) {}

  bin::Result<void> apply(const RecordView& rec, bool isLastPacket);

  WALReader& reader;
  ReplayMetrics& metrics;
  const std::vector<uint32_t> initialIndex;
  const std::vector<uint32_t> initialData;
  PageNumberLedger indexLedger;
  PageNumberLedger dataLedger;
  std::vector<PageToWrite> indexPages;
  std::vector<PageToWrite> dataPages;
};

// Fails with "required option: WALReader", then "required option: Metrics".
bin::Result<std::unique_ptr<WALReplayer>> NewWALReplayer(WALReplayerOptions opts);

}  // namespace zolt::storage
