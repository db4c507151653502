// The bloom filter's bit setting with AVX2: the eight salted bits of a hash are one vector
// multiply, shift and or. This file alone is compiled with -mavx2 and sees no inline function
// of the rest of the library; it runs only after the processor has been asked.
#include "format/codecs/bloom_kernels.h"

#if defined(VELTO_BLOOM_AVX2)
#include <immintrin.h>

namespace velto::bloom_kernels {

void set_bits_avx2(const uint64_t* hashes, size_t count, uint8_t* bitset, uint64_t blocks) {
  const __m256i salt = _mm256_setr_epi32(0x47B6137B, 0x44974D91, static_cast<int>(0x8824AD5Bu),
                                         static_cast<int>(0xA2B7289Du), 0x705495C7, 0x2DF1424B,
                                         static_cast<int>(0x9EFC4947u), 0x5C6BFB31);
  const __m256i one = _mm256_set1_epi32(1);
  for (size_t h = 0; h < count; ++h) {
    const uint64_t hash = hashes[h];
    // The words are little-endian in the payload, as in the registers of this processor.
    auto* block = reinterpret_cast<__m256i*>(bitset + 32 * (((hash >> 32) * blocks) >> 32));
    const __m256i key = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(hash)));
    const __m256i bit = _mm256_srli_epi32(_mm256_mullo_epi32(key, salt), 27);
    const __m256i mask = _mm256_sllv_epi32(one, bit);
    _mm256_storeu_si256(block, _mm256_or_si256(_mm256_loadu_si256(block), mask));
  }
}

}  // namespace velto::bloom_kernels

#endif
