#pragma once
// The hold on freed pages that lists may still read (see FreeHold).

#include <atomic>
#include <cstdint>

namespace zolt::storage {

// Counts the deletions whose freed pages a running list may still read. The worker holds one
// for a deletion made while lists that started before it still read stored pages, and lets
// it go when the last of those lists has ended; it takes the hold before it hands the
// deletion to the storage writer. While any is held, the writer keeps the page numbers that
// logged deletions freed out of the free lists, so no new page overwrites one a list may
// still read; the first batch that finds none held puts them in. A rotation does not wait
// for it: its snapshot counts the waiting numbers as free, as a start from it runs no list.
// Safe from any task; the server owns it and it must outlive the worker and the writer.
class FreeHold {
 public:
  void Hold() { held.fetch_add(1); }
  // Lets go of one hold taken by Hold.
  void Release() { held.fetch_sub(1); }
  // True while some hold is taken.
  bool Held() const { return held.load() > 0; }
  // The holds taken and not yet let go.
  int64_t Holds() const { return held.load(); }

 private:
  std::atomic<int64_t> held{0};
};

}  // namespace zolt::storage
