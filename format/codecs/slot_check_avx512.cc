// The slot check with AVX-512 (F only). This file alone is compiled with -mavx512f and sees
// no inline function of the rest of the library, so no AVX-512 code can leak into one; it runs
// only after the processor has been asked.
#include "format/codecs/slot_check_drive.h"

#if defined(VELTO_SLOT_CHECK_AVX512)
// g++ 12 flags the deliberately undefined vectors of its own AVX-512 intrinsics once they are
// inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace velto::slot_check_kernels {

namespace {

// Sixteen slots at a time: four loads, and the lengths and offsets gathered into one vector
// each by unpacking, so that every compare tests sixteen slots. The order of the slots in the
// lanes is lost, which does not matter to a yes-or-no answer.
template <SlotTest kTest>
bool sound(const uint8_t* p, uint64_t count, uint32_t bound, uint64_t* done) {
  const __m512i inline_max = _mm512_set1_epi32(12);
  const __m512i trap = _mm512_set1_epi32(-1);
  const __m512i limit = _mm512_set1_epi32(static_cast<int>(bound));
  __mmask16 bad = 0;
  uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t* q = p + 16 * i;
    const __m512i a = _mm512_loadu_si512(q);
    const __m512i b = _mm512_loadu_si512(q + 64);
    const __m512i c = _mm512_loadu_si512(q + 128);
    const __m512i d = _mm512_loadu_si512(q + 192);
    // Per 128-bit lane: [length_a length_b prefix_a prefix_b], [index_a index_b offset_a ..].
    const __m512i ab_low = _mm512_unpacklo_epi32(a, b);
    const __m512i ab_high = _mm512_unpackhi_epi32(a, b);
    const __m512i cd_low = _mm512_unpacklo_epi32(c, d);
    const __m512i cd_high = _mm512_unpackhi_epi32(c, d);
    const __m512i length = _mm512_unpacklo_epi64(ab_low, cd_low);
    const __m512i offset = _mm512_unpackhi_epi64(ab_high, cd_high);
    const __mmask16 is_long = _mm512_cmpgt_epu32_mask(length, inline_max);
    if constexpr (kTest == SlotTest::kElided) {
      bad |= _mm512_mask_cmpneq_epu32_mask(is_long, offset, trap);
    } else {
      const __m512i end = _mm512_add_epi32(length, offset);
      const __mmask16 carry = _mm512_mask_cmplt_epu32_mask(is_long, end, offset);
      if constexpr (kTest == SlotTest::kInside32) {
        bad |= carry | _mm512_mask_cmpgt_epu32_mask(is_long, end, limit);
      } else {
        bad |= _mm512_mask_cmpgt_epu32_mask(carry, end, limit);
      }
    }
  }
  *done = i;
  return bad == 0;
}

}  // namespace

bool long_slots_sound_avx512(const StringSlot* slots, uint64_t count, bool elided,
                             uint64_t arena_used) {
  return check_long_slots(
      slots, count, elided, arena_used,
      [](auto test, const uint8_t* p, uint64_t n, uint32_t bound, uint64_t* done) {
        return sound<decltype(test)::value>(p, n, bound, done);
      });
}

}  // namespace velto::slot_check_kernels
#pragma GCC diagnostic pop
#endif
