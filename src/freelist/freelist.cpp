/*
 * Keeps free page numbers as a stack whose top is in memory and whose older part lies in
 * checksummed pages on disk. New numbers go to the end of `free`, spill moves the oldest ones out
 * through save, and GetPageNumber takes from the end, calling loadLastPage once memory is empty.
 * Delta pages lie above the base pages: they appear only when the base count has dropped below the
 * frozen count, and they are taken back first. save, loadLastPage and Merge share the scratch
 * buffer `page`, so its content does not outlast a call. Where a merge may have been cut short,
 * FinishMerge has to run before New.
 */
#include "freelist/freelist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <unordered_set>

#include "bin/little/little.h"
#include "log/log.h"
#include "util/crc32.h"

namespace zolt::freelist {

namespace little = bin::little;

bin::Result<std::shared_ptr<FreeList>> New(Options opts) {
  // The minimum of 8 bytes keeps pointersOnPage at 1 or more; with 0, the loop in spill would
  // never advance.
  if (opts.PageSize < crcSize + ptrSize)
    return bin::Fail(fmt::format("page size {} holds no page number", opts.PageSize));
  if (opts.FrozenPageCount < 0)
    return bin::Fail(fmt::format("negative frozen page count {}", opts.FrozenPageCount));
  auto base = file::File::Open(opts.BaseFilePath, O_RDWR | O_CREAT, 0666);
  if (!base) return bin::Fail(base.error());
  auto delta = file::File::Open(opts.DeltaFilePath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!delta) return bin::Fail(delta.error());
  return std::shared_ptr<FreeList>(
      new FreeList(std::move(*base), std::move(*delta), opts.PageSize, opts.FrozenPageCount));
}

// A 2048-byte page holds (2048 - 4) / 4 = 511 numbers, and the threshold is 511 * 1.3 = 664.3, cut
// to 664. The 665th number thus writes one page and leaves 154 in memory, so that adding and
// taking a few numbers around that point does not write and load a page each time.
FreeList::FreeList(file::File base, file::File delta, int pageSize, int64_t frozenPageCount)
    : baseFile(std::move(base)),
      deltaFile(std::move(delta)),
      pageSize(pageSize),
      pointersOnPage((pageSize - crcSize) / ptrSize),
      flushTreshold(static_cast<int>(static_cast<double>(pointersOnPage) * 1.3)),
      frozenPageCount(frozenPageCount),
      basePagesCount(frozenPageCount),
      page(static_cast<size_t>(pageSize)) {}

bin::Result<void> FreeList::AddPageNumbers(std::span<const uint32_t> numbers) {
  if (numbers.empty()) return {};
  free.insert(free.end(), numbers.begin(), numbers.end());
  return spill();
}

bin::Result<void> FreeList::spill() {
  size_t saved = 0;
  bin::Result<void> result;
  while (free.size() - saved > static_cast<size_t>(flushTreshold)) {
    result = save(std::span<const uint32_t>(free).subspan(saved));
    if (!result) break;
    saved += static_cast<size_t>(pointersOnPage);
    ZOLT_TRACE("free: [{}]", fmt::join(std::span<const uint32_t>(free).subspan(saved), " "));
  }
  // Only numbers whose page was saved leave memory; after a failed save, those of that page and
  // the later ones stay in the list.
  free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(saved));
  return result;
}

bin::Result<void> FreeList::RemovePageNumbers(std::span<const uint32_t> numbers) {
  if (numbers.empty()) return {};
  // This brings the base count to 0, so if any page is frozen, the spill at the end writes to the
  // delta file.
  while (basePagesCount > 0 || deltaPagesCount > 0) {
    if (auto r = loadLastPage(); !r) return r;
  }
  // The set starts with the numbers to drop and gathers those kept, so one failed insert covers
  // both cases: removing 7 from 3 7 3 9 keeps 3 9.
  std::unordered_set<uint32_t> seen(numbers.begin(), numbers.end());
  std::vector<uint32_t> kept;
  kept.reserve(free.size());
  for (uint32_t n : free) {
    if (seen.insert(n).second) kept.push_back(n);
  }
  free = std::move(kept);
  return spill();
}

bin::Result<void> FreeList::save(std::span<const uint32_t> numbers) {
  // Needs at least pointersOnPage numbers; spill sees to that, as its threshold is never below one
  // page.
  numbers = numbers.first(static_cast<size_t>(pointersOnPage));
  ZOLT_TRACE("save: [{}]", fmt::join(numbers, " "));

  std::memset(page.data(), 0, page.size());
  for (size_t i = 0; i < numbers.size(); ++i)
    little::PutUint32(std::span<uint8_t>(page).subspan(crcSize + i * ptrSize), numbers[i]);
  little::PutUint32(page, util::CalculateCRC32(std::span<const uint8_t>(page).subspan(crcSize)));

  file::File* file;
  int64_t offset;
  // A base count below the frozen count means the next base slot still holds a page the snapshot
  // needs. With 5 frozen pages and 5 counted, the new page goes to base slot 5; with 4 counted, it
  // goes to delta slot 0.
  if (deltaPagesCount > 0 || basePagesCount < frozenPageCount) {
    file = &deltaFile;
    offset = deltaPagesCount * pageSize;
  } else {
    file = &baseFile;
    offset = basePagesCount * pageSize;
  }
  ZOLT_TRACE("write at: {}", offset);

  bin::IoResult w = file->WriteAt(page, offset);
  if (w.err) return bin::Fail(*w.err);
  if (w.n != pageSize)
    return bin::Fail(fmt::format("written size {} bytes not equal page size {}", w.n, pageSize));
  // The count rises only after the sync, so a page that failed to reach the disk stays uncounted
  // and the next save writes to the same slot.
  if (auto r = file->Sync(); !r) return r;
  if (file == &deltaFile)
    deltaPagesCount++;
  else
    basePagesCount++;
  return {};
}

bin::Result<void> FreeList::loadLastPage() {
  const bool fromDelta = deltaPagesCount > 0;
  file::File& file = fromDelta ? deltaFile : baseFile;
  const int64_t index = fromDelta ? deltaPagesCount - 1 : basePagesCount - 1;
  const int64_t offset = index * pageSize;

  bin::IoResult r = file.ReadAt(page, offset);
  if (r.err) return bin::Fail(r.err->Wrap("file.Seek"));
  if (r.n != pageSize)
    return bin::Fail(
        bin::Damaged(fmt::format("read size {} bytes not equal page size {}", r.n, pageSize)));
  std::span<const uint8_t> p(page);
  if (util::CalculateCRC32(p.subspan(crcSize)) != little::LoadUint32(p.data()))
    return bin::Fail(bin::Damaged(fmt::format("page {} is corrupted", basePagesCount)));

  for (int i = 0; i < pointersOnPage; ++i)
    free.push_back(little::LoadUint32(p.data() + crcSize + i * ptrSize));

  // The count drops before the truncation: if that fails, the numbers are already in memory and
  // must not be loaded a second time.
  if (fromDelta) {
    deltaPagesCount--;
  } else {
    basePagesCount--;
    // With 5 frozen pages, going from 5 to 4 returns here and leaves the file alone, while going
    // from 6 to 5 cuts it to 5 pages.
    if (basePagesCount < frozenPageCount) return {};
  }
  if (auto t = file.Truncate(offset); !t) return t;
  return file.Sync();
}

bin::Result<uint32_t> FreeList::GetPageNumber() {
  if (free.empty()) {
    if (basePagesCount <= 0 && deltaPagesCount <= 0) return 0u;
    if (auto r = loadLastPage(); !r) return bin::Fail(r.error());
    if (free.empty()) return 0u;
  }
  uint32_t n = free.back();
  free.pop_back();
  return n;
}

bin::Result<void> FreeList::Merge() {
  if (deltaPagesCount > 0) {
    const int64_t want = deltaPagesCount * pageSize;
    const int64_t at = basePagesCount * pageSize;
    int64_t copied = 0;
    for (;;) {
      bin::IoResult r = deltaFile.ReadAt(page, copied);
      if (r.err) return bin::Fail(*r.err);
      if (r.n == 0) break;
      std::span<const uint8_t> chunk(page.data(), static_cast<size_t>(r.n));
      bin::IoResult w = baseFile.WriteAt(chunk, at + copied);
      if (w.err) return bin::Fail(*w.err);
      copied += w.n;
      if (w.n != r.n) break;
    }
    if (copied != want) return bin::Fail("copy failed");
    // Until this sync succeeds the delta file may hold the only durable copy, so it is emptied
    // afterwards; FinishMerge relies on this order.
    if (auto r = baseFile.Sync(); !r) return r;
    if (auto r = deltaFile.Truncate(0); !r) return r;
    basePagesCount += deltaPagesCount;
    deltaPagesCount = 0;
  }
  // With 5 frozen pages, 3 base and 1 delta, the copy fills slot 3, the base count becomes 4 and
  // the stale slot 4 is cut off.
  if (basePagesCount < frozenPageCount) {
    if (auto r = baseFile.Truncate(basePagesCount * pageSize); !r) return r;
  }
  frozenPageCount = basePagesCount;
  return {};
}

}  // namespace zolt::freelist

namespace zolt::freelist {

bin::Result<int64_t> FinishMerge(const Options& opts) {
  if (opts.PageSize < crcSize + ptrSize)
    return bin::Fail(fmt::format("page size {} holds no page number", opts.PageSize));
  auto delta = file::File::Open(opts.DeltaFilePath, O_RDONLY, 0);
  if (!delta) return int64_t{0};
  auto size = delta->Size();
  if (!size) return bin::Fail(size.error());
  const int64_t pages = *size / opts.PageSize;
  if (pages == 0 || *size % opts.PageSize != 0 || pages > opts.FrozenPageCount) return int64_t{0};

  std::vector<uint8_t> all(static_cast<size_t>(*size));
  bin::IoResult r = delta->ReadAt(all, 0);
  if (r.err) return bin::Fail(*r.err);
  if (r.n != *size)
    return bin::Fail(
        fmt::format("{}: read {} bytes instead of {}", opts.DeltaFilePath, r.n, *size));
  const auto whole = [&](std::span<const uint8_t> p) {
    return util::CalculateCRC32(p.subspan(crcSize)) == little::LoadUint32(p.data());
  };
  // A frozen count of 5 and 2 delta pages of 2048 bytes give slots 3 and 4, from offset 3 * 2048 =
  // 6144. The check above against the frozen count keeps this from going negative.
  const int64_t at = (opts.FrozenPageCount - pages) * opts.PageSize;
  // Every delta page is checked before the base file is opened for writing, so a bad one leaves
  // the base file unchanged.
  for (int64_t i = 0; i < pages; ++i) {
    std::span<const uint8_t> p(all.data() + i * opts.PageSize, static_cast<size_t>(opts.PageSize));
    if (whole(p)) continue;
    // Every change of the delta file is synced before Merge begins, and Merge empties it only
    // after the base file holding the copy is synced: a delta page that no longer reads whole
    // was being emptied, and the copy is done. Unless the base pages say so too, it is damage.
    auto base = file::File::Open(opts.BaseFilePath, O_RDONLY, 0);
    std::vector<uint8_t> copy(all.size());
    bool done = false;
    if (base) {
      bin::IoResult r = base->ReadAt(copy, at);
      done = !r.err && r.n == *size;
    }
    for (int64_t j = 0; done && j < pages; ++j)
      done = whole(std::span<const uint8_t>(copy.data() + j * opts.PageSize,
                                            static_cast<size_t>(opts.PageSize)));
    if (done) return int64_t{0};
    return bin::Fail(bin::Damaged(fmt::format("{}: page {} is corrupted", opts.DeltaFilePath, i)));
  }
  auto base = file::File::Open(opts.BaseFilePath, O_WRONLY | O_CREAT, 0666);
  if (!base) return bin::Fail(base.error());
  bin::IoResult w = base->WriteAt(all, at);
  if (w.err) return bin::Fail(*w.err);
  if (w.n != *size)
    return bin::Fail(
        fmt::format("{}: wrote {} bytes instead of {}", opts.BaseFilePath, w.n, *size));
  if (auto s = base->Sync(); !s) return bin::Fail(s.error());
  // The delta file is left as it was, so a further run with the same options writes the same bytes
  // to the same place.
  return pages;
}

}  // namespace zolt::freelist
