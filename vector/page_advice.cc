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
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace {

void advise(uintptr_t begin, uintptr_t end, int advice) {
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// Whether every page of [begin, end) is resident; true too where the system cannot say.
bool all_resident(uintptr_t begin, uintptr_t end, uintptr_t page) {
  begin &= ~(page - 1);
  unsigned char resident[4096];
  while (begin < end) {
    const uintptr_t batch_end = std::min<uintptr_t>(end, begin + sizeof(resident) * page);
    const size_t pages = (batch_end - begin + page - 1) / page;
    if (mincore(reinterpret_cast<void*>(begin), batch_end - begin, resident) != 0) return true;
    for (size_t i = 0; i < pages; ++i) {
      if ((resident[i] & 1) == 0) return false;
    }
    begin += pages * page;
  }
  return true;
}

// A copy whose stores go past the caches: the destination is not read soon, and its fresh
// pages need not displace what the caches hold.
void copy_streaming(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
  const size_t head = std::min(n, (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15);
  std::memcpy(dst, src, head);
  size_t at = head;
  for (; at + 64 <= n; at += 64) {
    const auto* from = reinterpret_cast<const __m128i*>(src + at);
    auto* to = reinterpret_cast<__m128i*>(dst + at);
    const __m128i a = _mm_loadu_si128(from);
    const __m128i b = _mm_loadu_si128(from + 1);
    const __m128i c = _mm_loadu_si128(from + 2);
    const __m128i d = _mm_loadu_si128(from + 3);
    _mm_stream_si128(to, a);
    _mm_stream_si128(to + 1, b);
    _mm_stream_si128(to + 2, c);
    _mm_stream_si128(to + 3, d);
  }
  _mm_sfence();
  std::memcpy(dst + at, src + at, n - at);
#else
  std::memcpy(dst, src, n);
#endif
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

void copy_handing_back(void* dst, void* src, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto to = reinterpret_cast<uintptr_t>(dst);
  // A destination already in memory (a block that the allocator kept) has no faults for the
  // source's pages to serve: one copy, as the C library makes it.
  if (n < kPageAdviceMinBytes || page > kHugePageBytes || all_resident(to, to + n, page)) {
    if (n != 0) std::memcpy(dst, src, n);
    return;
  }
  const uintptr_t huge = kHugePageBytes;
  const auto from = reinterpret_cast<uintptr_t>(src);
  const uintptr_t from_end = from + n;
  // Each step ends on a huge-page boundary of the source, whose pages it then hands back
  // whole: only pages wholly inside the source, never one shared with a neighbouring block.
  for (uintptr_t at = from; at < from_end;) {
    const uintptr_t step_end = std::min(from_end, (at & ~(huge - 1)) + huge);
    copy_streaming(reinterpret_cast<uint8_t*>(to + (at - from)),
                   reinterpret_cast<const uint8_t*>(at), step_end - at);
    advise((at + page - 1) & ~(page - 1), step_end & ~(page - 1), MADV_DONTNEED);
    at = step_end;
  }
}
