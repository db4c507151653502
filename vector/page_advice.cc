#include "vector/page_advice.h"

#include <sys/mman.h>

AddressRange page_advice_interior(const void* p, size_t n, size_t unit) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (n < kPageAdviceMinBytes || at > UINTPTR_MAX - n) return {};
  const uintptr_t begin = at % unit == 0 ? at : at - at % unit + unit;
  const uintptr_t end = (at + n) - (at + n) % unit;
  if (begin < at || begin >= end) return {};
  return {begin, end};
}

void advise_huge_pages(void* p, size_t n) {
  const AddressRange r = page_advice_interior(p, n, kHugePageBytes);
  if (r.begin == r.end) return;
  // Advice only: where it is refused, the block takes small pages as it would have.
  (void)madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_HUGEPAGE);
}
