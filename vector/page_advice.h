// Advice to the system about a large block that is about to be written for the first time.
// Fresh memory costs a page fault per 4 KiB as it is first written, which can cost more than
// writing it; huge pages on the block's aligned interior spare most of them. The advice never
// reaches past the block, and a block under kPageAdviceMinBytes gets none: the system call costs
// more than its few pages.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPageAdviceMinBytes = size_t{4} << 20;
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// [begin, end), empty when they are equal.
struct AddressRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// The whole `unit`-aligned units (a power of two) inside [p, p + n): empty when there are none,
// and for a block under kPageAdviceMinBytes.
AddressRange page_advice_interior(const void* p, size_t n, size_t unit);

// Asks for huge pages on the huge-page-aligned interior of [p, p + n) (MADV_HUGEPAGE). To be
// called before the block is first written: pages taken before keep their size. Changes nothing
// where the system's setting is `always` or `never`.
void advise_huge_pages(void* p, size_t n);
