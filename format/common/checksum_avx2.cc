// XXH3-64 with xxHash's AVX2 loop. This file alone is compiled with -mavx2 and includes
// nothing but xxhash.h, so no AVX2 code can leak into inline functions shared with the rest
// of the library; it runs only after the processor has been asked.
#include "format/common/checksum_kernels.h"

#if defined(VELTO_XXH3_AVX2)
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace velto::checksum_kernels {

uint64_t xxh3_64_avx2(const void* data, uint64_t len) {
  return XXH3_64bits(data, len);
}

void xxh3_update_avx2(void* state, const void* data, uint64_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}

}  // namespace velto::checksum_kernels
#endif
