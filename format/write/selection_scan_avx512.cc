// The selection scan with AVX-512F. This file alone is compiled with -mavx512f and sees no
// inline function of the rest of the library, so no AVX-512 code can leak into one; it runs
// only after the processor has been asked.
#include "format/write/selection_scan_kernels.h"

#if defined(VELTO_SELECTION_SCAN_AVX512)
// g++ 12 flags the deliberately undefined vectors of its own AVX-512 intrinsics once they are
// inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace velto::selection_scan_kernels {

// Thirty-two codes a step in two vectors: the largest code so far, unsigned, answers both the
// range check and whether every code is 0, and the codes XOR their rows gather the identity.
SelectionScan scan_avx512(const uint32_t* codes, uint32_t length, uint32_t data_length) {
  const __m512i step = _mm512_set1_epi32(32);
  __m512i rows_a = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i rows_b = _mm512_add_epi32(rows_a, _mm512_set1_epi32(16));
  __m512i max_a = _mm512_setzero_si512();
  __m512i max_b = _mm512_setzero_si512();
  __m512i diff_a = _mm512_setzero_si512();
  __m512i diff_b = _mm512_setzero_si512();
  uint32_t i = 0;
  for (; length - i >= 32; i += 32) {
    const __m512i a = _mm512_loadu_si512(codes + i);
    const __m512i b = _mm512_loadu_si512(codes + i + 16);
    max_a = _mm512_max_epu32(max_a, a);
    max_b = _mm512_max_epu32(max_b, b);
    diff_a = _mm512_or_si512(diff_a, _mm512_xor_si512(a, rows_a));
    diff_b = _mm512_or_si512(diff_b, _mm512_xor_si512(b, rows_b));
    rows_a = _mm512_add_epi32(rows_a, step);
    rows_b = _mm512_add_epi32(rows_b, step);
  }
  SelectionScan result;
  if (i != 0) {
    const __m512i diff = _mm512_or_si512(diff_a, diff_b);
    const uint32_t largest = _mm512_reduce_max_epu32(_mm512_max_epu32(max_a, max_b));
    result.identity = _mm512_test_epi32_mask(diff, diff) == 0;
    result.zeros = largest == 0;
    result.out_of_range = largest >= data_length;
  }
  scan_rows_portable(codes, i, length - i, data_length, &result);
  return result;
}

}  // namespace velto::selection_scan_kernels
#pragma GCC diagnostic pop
#endif
