// XXH3-64 of a copy, computed by the copy: whole blocks through the build's fused loop, the
// last partial block and the input's last stripe by its tail, then xxHash's own merge. Inputs
// of XXH3's mid-size or less run no block loop: they are copied and hashed from cache.
#include "format/common/copy_hash.h"

#include <algorithm>
#include <cstring>

#include "format/common/checksum.h"
#include "format/common/checksum_kernels.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velto {

namespace checksum_kernels {

namespace {

bool run(const CopyHashFns& fns, void* dst, const void* src, uint64_t len, uint64_t* checksum,
         CopyHashPiece piece, void* context) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (len <= XXH3_MIDSIZE_MAX) {
    static const uint8_t kNothing = 0;
    if (len != 0) std::memcpy(d, s, len);
    if (piece != nullptr && !piece(context, d, 0, len)) return false;
    *checksum = checksum_xxh3_64(len == 0 ? &kNothing : d, len);
    return true;
  }
  alignas(64) uint64_t acc[8] = XXH3_INIT_ACC;
  // The last block keeps at least one byte, whose stripe closes the input.
  const uint64_t blocks = (len - 1) / kCopyHashBlockBytes;
  const uint64_t blocks_per_piece = kCopyHashPieceBytes / kCopyHashBlockBytes;
  uint64_t done = 0;
  for (uint64_t b = 0; b < blocks;) {
    const uint64_t n = std::min(blocks_per_piece, blocks - b);
    const uint64_t bytes = n * kCopyHashBlockBytes;
    // A piece that would leave the tail short of a whole one takes the tail with it.
    if (b + n == blocks && len - done <= kCopyHashPieceBytes) break;
    fns.blocks(acc, d + done, s + done, n);
    if (piece != nullptr && !piece(context, d + done, done, bytes)) return false;
    done += bytes;
    b += n;
  }
  const uint64_t whole = (blocks - done / kCopyHashBlockBytes) * kCopyHashBlockBytes;
  if (whole != 0) fns.blocks(acc, d + done, s + done, whole / kCopyHashBlockBytes);
  fns.tail(acc, d + done + whole, s + done + whole, len - done - whole);
  if (piece != nullptr && !piece(context, d + done, done, len - done)) return false;
  *checksum = XXH3_mergeAccs(acc, XXH3_kSecret + XXH_SECRET_MERGEACCS_START,
                             static_cast<uint64_t>(len) * XXH_PRIME64_1);
  return true;
}

}  // namespace

bool copy_hash_with(Kernel k, void* dst, const void* src, uint64_t len, uint64_t* checksum,
                    CopyHashPiece piece, void* context) {
  return run(copy_hash_functions(k), dst, src, len, checksum, piece, context);
}

}  // namespace checksum_kernels

bool copy_hash(void* dst, const void* src, uint64_t len, uint64_t* checksum, CopyHashPiece piece,
               void* context) {
  static const checksum_kernels::CopyHashFns fns =
      checksum_kernels::copy_hash_functions(checksum_kernels::active_kernel());
  return checksum_kernels::run(fns, dst, src, len, checksum, piece, context);
}

}  // namespace velto
