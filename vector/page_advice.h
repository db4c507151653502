// Advice to the system on a large block before it is first written. A block fresh from the
// system faults in one 4 KiB page at a time as it is written, and on a virtual machine that
// costs more than the writing; a 2 MiB huge page takes one fault where small pages take 512.
#pragma once

#include <cstddef>

// The smallest block that is advised: any block this large holds a whole aligned huge page,
// and below it a system call of its own would cost more than the faults it spares.
inline constexpr size_t kPageAdviceMinBytes = size_t{4} << 20;
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Before the block [p, p + size) is first written: asks for huge pages on its 2 MiB-aligned
// interior, and populates, writable and in one call for each end, the small pages of the first
// `written` bytes that lie outside that interior (at the block's two ends). Nothing else is
// populated, and nothing at all is done for a block below kPageAdviceMinBytes. The contents stay as
// they are; the advice is only advice, so a system that refuses it (no huge pages, a kernel before
// Linux 5.14 for the populating) leaves the block as malloc gave it.
void advise_block_pages(void* p, size_t size, size_t written);

// Copies n bytes from src to dst (which must not overlap). Where the destination is not wholly
// resident (a block fresh from the system), the copy runs in steps that end on src's huge-page
// boundaries, its stores past the caches, and hands each step's whole pages of src back to the
// system (MADV_DONTNEED) once they are copied: the faults of the destination's next pages are
// then served by pages just freed, rather than by memory that the system must make anew. A huge
// page of src is handed back whole or not at all, so none is split. Only for a source that is
// read never again: its pages that were handed back read as zeros. A resident destination, or
// a copy below kPageAdviceMinBytes, is one plain copy.
void copy_handing_back(void* dst, void* src, size_t n);
