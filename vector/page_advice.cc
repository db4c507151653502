// The two pieces of advice of advise_block_pages. Huge pages are asked for on the interior
// alone, so that no page shared with a neighbouring block changes its kind; populating the
// interior as well would zero all of it before the first byte is copied, which measured slower
// than letting each huge page fault in as the copy reaches it. A block of the heap that malloc
// later reuses keeps the advice; its pages were all written, so it holds no more memory for it.
#include "vector/page_advice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace {

void advise(uintptr_t begin, uintptr_t end, int advice) {
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void advise_block_pages(void* p, size_t size, size_t written) {
  if (p == nullptr || size < kPageAdviceMinBytes) return;
  if (written > size) written = size;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t huge = kHugePageBytes;
  const uintptr_t interior_begin = (begin + huge - 1) & ~(huge - 1);
  const uintptr_t interior_end = (begin + size) & ~(huge - 1);
  advise(interior_begin, interior_end, MADV_HUGEPAGE);
  if (written == 0) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first_page = begin & ~(page - 1);
  const uintptr_t written_end = (begin + written + page - 1) & ~(page - 1);
  // A block of kPageAdviceMinBytes holds an aligned huge page, so the interior is never empty.
  advise(first_page, std::min(interior_begin, written_end), MADV_POPULATE_WRITE);
  advise(interior_end, written_end, MADV_POPULATE_WRITE);
}
