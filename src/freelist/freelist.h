#pragma once
// A free list of page numbers of the data or the index file. It keeps a run of numbers in
// memory and spills the rest, a page of numbers at a time, into a base file and a delta
// file. The first base pages are frozen: the latest snapshot counts on them, so they stay
// unchanged until Merge folds the delta file into the base file at the next snapshot.
// Created by recovery at start-up; used afterwards by the storage writer's task only.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bin/io/error.h"
#include "file/file.h"

namespace zolt::freelist {

// The page size of both free lists of a database.
inline constexpr int FreeListPageSize = 2048;

inline constexpr int crcSize = 4;
inline constexpr int ptrSize = 4;

struct Options {
  int PageSize = 0;
  std::string BaseFilePath;
  std::string DeltaFilePath;
  int64_t FrozenPageCount = 0;  // from the snapshot; 0 without one
};

class FreeList {
 public:
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // Adds free numbers; spills whole pages to disk while more than flushTreshold numbers
  // are in memory.
  bin::Result<void> AddPageNumbers(std::span<const uint32_t> numbers);

  // Removes every copy of these numbers and every repeated number from the list, wherever
  // it holds them: it loads all the pages that still count into memory (frozen base pages
  // stay on disk, unchanged, as the latest snapshot needs them), filters, and spills whole
  // pages again as AddPageNumbers does. Does nothing for an empty list. Used at start-up,
  // where the log says which numbers were taken again or freed since the snapshot.
  bin::Result<void> RemovePageNumbers(std::span<const uint32_t> numbers);

  // Returns a free number, the most recently added first, or 0 when there is none.
  bin::Result<uint32_t> GetPageNumber();

  // Folds the delta file into the base file and freezes the base file as it then is.
  // Called at a log rotation, after the snapshot that records Pages() and Cached() exists.
  bin::Result<void> Merge();

  // Returns the pages that still hold free numbers (base and delta).
  int64_t Pages() const { return basePagesCount + deltaPagesCount; }
  // Returns the numbers in memory, the list's own array: valid until the next change.
  const std::vector<uint32_t>& Cached() const { return free; }

  int PointersOnPage() const { return pointersOnPage; }
  // How many free numbers the list holds, on its counted pages and in memory (a full page's
  // worth for each page: the figure the monitoring and the start-up summary show).
  int64_t FreeNumbers() const {
    return Pages() * pointersOnPage + static_cast<int64_t>(free.size());
  }
  int FlushTreshold() const { return flushTreshold; }
  int64_t FrozenPageCount() const { return frozenPageCount; }
  int64_t BasePagesCount() const { return basePagesCount; }
  int64_t DeltaPagesCount() const { return deltaPagesCount; }

 private:
  friend bin::Result<std::shared_ptr<FreeList>> New(Options opts);
  FreeList(file::File base, file::File delta, int pageSize, int64_t frozenPageCount);

  // Writes the first pointersOnPage numbers of `numbers` as the next page.
  bin::Result<void> save(std::span<const uint32_t> numbers);
  // Saves pages while more than flushTreshold numbers are in memory.
  bin::Result<void> spill();
  bin::Result<void> loadLastPage();

  file::File baseFile;
  file::File deltaFile;
  const int pageSize;
  const int pointersOnPage;
  const int flushTreshold;
  int64_t frozenPageCount;
  int64_t basePagesCount;
  int64_t deltaPagesCount = 0;
  std::vector<uint32_t> free;
  std::vector<uint8_t> page;  // scratch of pageSize bytes
};

// Opens (creating if missing) the base file and the delta file, emptying the delta file.
// Base pages beyond FrozenPageCount are ignored and overwritten later.
bin::Result<std::shared_ptr<FreeList>> New(Options opts);

// Finishes a Merge that a stop cut short, before New empties the delta file. A snapshot
// records the page count of base and delta pages together and Merge then appends the delta
// pages to the counted base pages; if the process stopped in between, the last of the
// FrozenPageCount base pages may still hold older numbers. When the delta file holds d
// whole pages, every checksum valid, and d <= FrozenPageCount, this copies them over base
// pages FrozenPageCount - d up to FrozenPageCount - 1 and syncs the base file. Returns the
// pages copied: 0 when the delta file is missing, empty, longer than the frozen count or
// ends in a partial page, and also when a delta page no longer reads whole but the base pages
// it would go to all do: the merge had copied and synced them and was emptying the delta file.
// A delta page with a wrong checksum is an error otherwise. The caller knows whether a merge
// can have been cut short (the snapshot has no log of its own yet).
bin::Result<int64_t> FinishMerge(const Options& opts);

}  // namespace zolt::freelist
