// The copy of a stored section and its checksum in one pass (copy_hash): each stripe is hashed
// from the registers that copy it, and the caller sees each piece while it is in cache.
#include "format/read/checksum_copy.h"

#include "format/common/copy_hash.h"

namespace velto {

namespace {

bool show_piece(void* context, const uint8_t* piece, uint64_t, uint64_t n) {
  const auto& visit = *static_cast<const CopyChunkVisitor*>(context);
  if (n != 0) visit(piece, n);
  return true;
}

}  // namespace

uint64_t copy_with_checksum(void* dst, const void* src, uint64_t len,
                            const CopyChunkVisitor& visit) {
  uint64_t digest = 0;
  const CopyChunkVisitor* context = &visit;
  copy_hash(dst, src, len, &digest, visit ? show_piece : nullptr,
            const_cast<CopyChunkVisitor*>(context));
  return digest;
}

}  // namespace velto
