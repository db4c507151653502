// The streaming form of XXH3-64 over the copy: the hash reads each chunk just after memcpy has
// written it, from cache, and covers exactly the bytes the reader keeps.
#include "format/checksum_copy.h"

#include <cstring>

#include "format/checksum.h"

namespace velto {

namespace {

// Small enough to stay in the first-level cache between the copy and the hash.
constexpr uint64_t kChunkBytes = 16 * 1024;

}  // namespace

uint64_t copy_with_checksum(void* dst, const void* src, uint64_t len) {
  if (len <= kChunkBytes) {
    if (len != 0) std::memcpy(dst, src, len);
    return checksum_xxh3_64(dst, len);
  }
  ChecksumStream stream;
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (uint64_t at = 0; at < len; at += kChunkBytes) {
    const uint64_t n = len - at < kChunkBytes ? len - at : kChunkBytes;
    std::memcpy(d + at, s + at, n);
    stream.update(d + at, n);
  }
  return stream.digest();
}

}  // namespace velto
