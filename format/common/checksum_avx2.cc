// XXH3-64 with xxHash's AVX2 loop. This file alone is compiled with -mavx2 and includes
// nothing but xxhash.h, so no AVX2 code can leak into inline functions shared with the rest
// of the library; it runs only after the processor has been asked.
#include "format/common/checksum_kernels.h"

#if defined(VELTO_XXH3_AVX2)
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

#include <immintrin.h>

#include "format/common/copy_hash_loop.h"

namespace velto::checksum_kernels {

namespace {

struct Avx2Step {
  static void stripe(uint64_t* acc, uint8_t* dst, const uint8_t* src, const uint8_t* secret) {
    auto* a = reinterpret_cast<__m256i*>(acc);
    for (int i = 0; i < 2; ++i) {
      const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src) + i);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst) + i, data);
      const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(secret) + i);
      const __m256i data_key = _mm256_xor_si256(data, key);
      const __m256i data_key_hi = _mm256_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
      const __m256i product = _mm256_mul_epu32(data_key, data_key_hi);
      const __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
      a[i] = _mm256_add_epi64(product, _mm256_add_epi64(a[i], swapped));
    }
  }
};

}  // namespace

void copy_hash_blocks_avx2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks) {
  copy_hash_loop::blocks<Avx2Step>(acc, dst, src, blocks);
}

void copy_hash_tail_avx2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest) {
  copy_hash_loop::tail<Avx2Step>(acc, dst, src, rest);
}

uint64_t xxh3_64_avx2(const void* data, uint64_t len) {
  return XXH3_64bits(data, len);
}

void xxh3_update_avx2(void* state, const void* data, uint64_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}

}  // namespace velto::checksum_kernels
#endif
