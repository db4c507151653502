// The streaming form of XXH3-64 over the copy: the hash reads each chunk just after memcpy has
// written it, from cache, and covers exactly the bytes the reader keeps.
#include "format/read/checksum_copy.h"

#include <cstring>

#include "format/common/checksum.h"

namespace velto {

uint64_t copy_with_checksum(void* dst, const void* src, uint64_t len,
                            const CopyChunkVisitor& visit) {
  auto* d = static_cast<uint8_t*>(dst);
  if (len <= kCopyChunkBytes) {
    if (len != 0) std::memcpy(dst, src, len);
    const uint64_t digest = checksum_xxh3_64(dst, len);
    if (visit && len != 0) visit(d, len);
    return digest;
  }
  ChecksumStream stream;
  const auto* s = static_cast<const uint8_t*>(src);
  for (uint64_t at = 0; at < len; at += kCopyChunkBytes) {
    const uint64_t n = len - at < kCopyChunkBytes ? len - at : kCopyChunkBytes;
    std::memcpy(d + at, s + at, n);
    stream.update(d + at, n);
    if (visit) visit(d + at, n);
  }
  return stream.digest();
}

}  // namespace velto
