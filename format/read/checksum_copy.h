// Copying a stored section out of an image and checksumming it in one pass, each chunk shown to
// the caller while it is in cache, so that a plain section costs one read of its bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "format/common/copy_hash.h"

namespace velto {

// Bytes of each chunk but the last: small enough to stay in cache until the caller looks at it.
inline constexpr uint64_t kCopyChunkBytes = kCopyHashPieceBytes;

// Sees one chunk just written to the destination, while it is in cache.
using CopyChunkVisitor = std::function<void(const uint8_t* chunk, uint64_t len)>;

// Copies len bytes from src to dst (which must not overlap) and returns the XXH3-64 of the
// bytes written to dst, equal to checksum_xxh3_64 of them. `visit`, when given, is called on
// each chunk in order, every one but the last kCopyChunkBytes long.
uint64_t copy_with_checksum(void* dst, const void* src, uint64_t len,
                            const CopyChunkVisitor& visit = nullptr);

}  // namespace velto
