// Copying a stored section out of an image and checksumming the copy in one pass, chunk by
// chunk while each chunk is in cache, so that a plain section costs one read of its bytes.
#pragma once

#include <cstdint>

namespace velto {

// Copies len bytes from src to dst (which must not overlap) and returns the XXH3-64 of the
// bytes written to dst, equal to checksum_xxh3_64 of them.
uint64_t copy_with_checksum(void* dst, const void* src, uint64_t len);

}  // namespace velto
