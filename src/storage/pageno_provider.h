#pragma once
// A page-number provider hands out page numbers for the data or the index file: a free
// number from its free list if there is one, else the number after the file's last page
// (counting pages handed out and not yet written). Used by the storage writer's task only.

#include <cstdint>
#include <memory>
#include <string>

#include "bin/io/error.h"
#include "freelist/freelist.h"
#include "storage/page_ingester.h"

namespace zolt::storage {

struct PageNoProviderOptions {
  std::string FilePath;
  int PageSize = 0;
  std::shared_ptr<freelist::FreeList> FreeList;
};

class PageNoProvider {
 public:
  PageNoProvider(const PageNoProvider&) = delete;
  PageNoProvider& operator=(const PageNoProvider&) = delete;

  // Returns a free number (Reused) or the next new one; fails with the free list's error,
  // or with "no space" once every 32-bit page number is used.
  bin::Result<PageNumber> GetPageNumber();

  // Pages the file has, counting those handed out and not yet written.
  uint32_t PagesCount() const { return pagesCount; }

 private:
  friend bin::Result<std::unique_ptr<PageNoProvider>> NewPageNoProvider(PageNoProviderOptions opts);
  PageNoProvider(std::shared_ptr<freelist::FreeList> freeList, uint32_t pagesCount)
      : freeList(std::move(freeList)), pagesCount(pagesCount) {}

  const std::shared_ptr<freelist::FreeList> freeList;
  uint32_t pagesCount;
};

// Fails with "FreeList option is required", or with the error of opening or sizing FilePath,
// which must exist. A partial last page of the file is not counted.
bin::Result<std::unique_ptr<PageNoProvider>> NewPageNoProvider(PageNoProviderOptions opts);

}  // namespace zolt::storage
