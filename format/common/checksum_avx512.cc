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

#include <immintrin.h>

#include "format/common/copy_hash_loop.h"

namespace velto::checksum_kernels {

namespace {

struct Avx512Step {
  static void stripe(uint64_t* acc, uint8_t* dst, const uint8_t* src, const uint8_t* secret) {
    auto* a = reinterpret_cast<__m512i*>(acc);
    const __m512i data = _mm512_loadu_si512(src);
    _mm512_storeu_si512(dst, data);
    const __m512i key = _mm512_loadu_si512(secret);
    const __m512i data_key = _mm512_xor_si512(data, key);
    const __m512i data_key_hi =
        _mm512_shuffle_epi32(data_key, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(0, 3, 0, 1)));
    const __m512i product = _mm512_mul_epu32(data_key, data_key_hi);
    const __m512i swapped =
        _mm512_shuffle_epi32(data, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(1, 0, 3, 2)));
    *a = _mm512_add_epi64(product, _mm512_add_epi64(*a, swapped));
  }
};

}  // namespace

void copy_hash_blocks_avx512(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks) {
  copy_hash_loop::blocks<Avx512Step>(acc, dst, src, blocks);
}

void copy_hash_tail_avx512(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest) {
  copy_hash_loop::tail<Avx512Step>(acc, dst, src, rest);
}

uint64_t xxh3_64_avx512(const void* data, uint64_t len) {
  return XXH3_64bits(data, len);
}

void xxh3_update_avx512(void* state, const void* data, uint64_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}
#pragma GCC diagnostic pop

}  // namespace velto::checksum_kernels
#endif
