// The selection scan with AVX2. This file alone is compiled with -mavx2 and sees no inline
// function of the rest of the library, so no AVX2 code can leak into one; it runs only after
// the processor has been asked.
#include "format/write/selection_scan_kernels.h"

#if defined(VELTO_SELECTION_SCAN_AVX2)
#include <immintrin.h>

namespace velto::selection_scan_kernels {

// Sixteen codes a step in two vectors: the largest code so far, unsigned, answers both the
// range check and whether every code is 0, and the codes XOR their rows gather the identity.
SelectionScan scan_avx2(const uint32_t* codes, uint32_t length, uint32_t data_length) {
  const __m256i step = _mm256_set1_epi32(16);
  __m256i rows_a = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i rows_b = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
  __m256i max_a = _mm256_setzero_si256();
  __m256i max_b = _mm256_setzero_si256();
  __m256i diff_a = _mm256_setzero_si256();
  __m256i diff_b = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; length - i >= 16; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i + 8));
    max_a = _mm256_max_epu32(max_a, a);
    max_b = _mm256_max_epu32(max_b, b);
    diff_a = _mm256_or_si256(diff_a, _mm256_xor_si256(a, rows_a));
    diff_b = _mm256_or_si256(diff_b, _mm256_xor_si256(b, rows_b));
    rows_a = _mm256_add_epi32(rows_a, step);
    rows_b = _mm256_add_epi32(rows_b, step);
  }
  SelectionScan result;
  if (i != 0) {
    const __m256i diff = _mm256_or_si256(diff_a, diff_b);
    const __m256i max8 = _mm256_max_epu32(max_a, max_b);
    __m128i top = _mm_max_epu32(_mm256_castsi256_si128(max8), _mm256_extracti128_si256(max8, 1));
    top = _mm_max_epu32(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(1, 0, 3, 2)));
    top = _mm_max_epu32(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
    const auto largest = static_cast<uint32_t>(_mm_cvtsi128_si32(top));
    result.identity = _mm256_testz_si256(diff, diff) != 0;
    result.zeros = largest == 0;
    result.out_of_range = largest >= data_length;
  }
  scan_rows_portable(codes, i, length - i, data_length, &result);
  return result;
}

}  // namespace velto::selection_scan_kernels
#endif
