// XXH3-64 with xxHash's AVX-512 loop. This file alone is compiled with -mavx512f and includes
// nothing but xxhash.h, so no AVX-512 code can leak into inline functions shared with the
// rest of the library; it runs only after the processor has been asked.
#include "format/common/checksum_kernels.h"

#if defined(VELTO_XXH3_AVX512)
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX512
// g++ 12 flags the deliberately undefined vectors of its own AVX-512 intrinsics once they are
// inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <xxhash.h>

namespace velto::checksum_kernels {

uint64_t xxh3_64_avx512(const void* data, uint64_t len) {
  return XXH3_64bits(data, len);
}

void xxh3_update_avx512(void* state, const void* data, uint64_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}
#pragma GCC diagnostic pop

}  // namespace velto::checksum_kernels
#endif
