// Copying bytes and taking their checksum in one pass: each stripe is hashed from the
// registers that copy it, so that the bytes cross memory once and are never read back.
#pragma once

#include <cstdint>

namespace velto {

// The pieces in which a copy is shown to its caller: every piece but the last is this long.
inline constexpr uint64_t kCopyHashPieceBytes = 32 * 1024;

// Sees the piece of the copy [done, done + n) of dst, just written and still in cache; false
// stops the copy.
using CopyHashPiece = bool (*)(void* context, const uint8_t* piece, uint64_t done, uint64_t n);

// Copies len bytes from src to dst (which must not overlap) and sets *checksum to
// checksum_xxh3_64 of them. `piece`, when given, is called on each piece in order (once, with
// n == 0, for an empty copy); when it refuses one, the copy stops there and false is returned
// with *checksum untouched.
bool copy_hash(void* dst, const void* src, uint64_t len, uint64_t* checksum,
               CopyHashPiece piece = nullptr, void* context = nullptr);

// The same, always through the given build's kernels (for tests and benchmarks).
namespace checksum_kernels {
enum class Kernel;
bool copy_hash_with(Kernel k, void* dst, const void* src, uint64_t len, uint64_t* checksum,
                    CopyHashPiece piece = nullptr, void* context = nullptr);
}  // namespace checksum_kernels

}  // namespace velto
