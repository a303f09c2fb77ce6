/*
 * Fixes the page count once, from the file's size at construction, and afterwards advances it in
 * memory alone, so that numbers handed out before their pages are written do not repeat.
 */
#include "storage/pageno_provider.h"

#include <fcntl.h>

#include <limits>

namespace zolt::storage {

bin::Result<std::unique_ptr<PageNoProvider>> NewPageNoProvider(PageNoProviderOptions opts) {
  if (!opts.FreeList) return bin::Fail("FreeList option is required");
  if (opts.PageSize <= 0) return bin::Fail("PageSize option is required");
  auto f = file::File::Open(opts.FilePath, O_RDONLY, 0);
  if (!f) return bin::Fail(f.error());
  auto size = f->Size();
  if (!size) return bin::Fail(size.error());
  if (auto c = f->Close(); !c) return bin::Fail(c.error());
  const int64_t pages = *size / opts.PageSize;
  if (pages > std::numeric_limits<uint32_t>::max()) return bin::Fail("no space");
  return std::unique_ptr<PageNoProvider>(
      new PageNoProvider(std::move(opts.FreeList), static_cast<uint32_t>(pages)));
}

bin::Result<PageNumber> PageNoProvider::GetPageNumber() {
  auto n = freeList->GetPageNumber();
  if (!n) return bin::Fail(n.error());
  // A 0 from the free list means it has no number to give. Page numbers therefore start at 1, and
  // with 3 pages counted the next new one is 4.
  if (*n != 0) return PageNumber{*n, true};
  if (pagesCount == std::numeric_limits<uint32_t>::max()) return bin::Fail("no space");
  return PageNumber{++pagesCount, false};
}

}  // namespace zolt::storage
