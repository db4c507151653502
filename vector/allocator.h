// The allocator of every vector buffer: malloc and free, with an optional trace of each block
// (address, sizes, backtrace) on standard error, chosen by TERVANE_FREE_TRACE* at first use.
#pragma once

#include <cstddef>

extern "C" {

// malloc(size), result unchanged (null when no memory is left).
void* halvek_malloc(size_t size);
// free(p); a null pointer is ignored without reading the trace settings.
void halvek_free(void* p);

}  // extern "C"
