// The slot check with AVX2. This file alone is compiled with -mavx2 and sees no inline
// function of the rest of the library, so no AVX2 code can leak into one; it runs only after
// the processor has been asked.
#include "format/codecs/slot_check_drive.h"

#if defined(VELTO_SLOT_CHECK_AVX2)
#include <immintrin.h>

namespace velto::slot_check_kernels {

namespace {

// AVX2 compares only signed lanes: flipping the top bit of both sides orders them unsigned.
__m256i greater_unsigned(__m256i flipped_a, __m256i flipped_b) {
  return _mm256_cmpgt_epi32(flipped_a, flipped_b);
}

// Eight slots at a time: four loads, and the lengths and offsets gathered into one vector each
// by unpacking, so that every compare tests eight slots. The order of the slots in the lanes
// is lost, which does not matter to a yes-or-no answer.
template <SlotTest kTest>
bool sound(const uint8_t* p, uint64_t count, uint32_t bound, uint64_t* done) {
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i inline_max = _mm256_set1_epi32(static_cast<int>(0x80000000u | 12u));
  const __m256i trap = _mm256_set1_epi32(-1);
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(0x80000000u ^ bound));
  __m256i bad = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint8_t* q = p + 16 * i;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 96));
    // Per 128-bit lane: [length_a length_b prefix_a prefix_b], [index_a index_b offset_a ..].
    const __m256i ab_low = _mm256_unpacklo_epi32(a, b);
    const __m256i ab_high = _mm256_unpackhi_epi32(a, b);
    const __m256i cd_low = _mm256_unpacklo_epi32(c, d);
    const __m256i cd_high = _mm256_unpackhi_epi32(c, d);
    const __m256i length = _mm256_unpacklo_epi64(ab_low, cd_low);
    const __m256i offset = _mm256_unpackhi_epi64(ab_high, cd_high);
    const __m256i is_long = greater_unsigned(_mm256_xor_si256(length, top), inline_max);
    if constexpr (kTest == SlotTest::kElided) {
      bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_cmpeq_epi32(offset, trap), is_long));
    } else {
      const __m256i end = _mm256_xor_si256(_mm256_add_epi32(length, offset), top);
      const __m256i carry = greater_unsigned(_mm256_xor_si256(offset, top), end);
      const __m256i past = greater_unsigned(end, limit);
      const __m256i fault = kTest == SlotTest::kInside32 ? _mm256_or_si256(carry, past)
                                                         : _mm256_and_si256(carry, past);
      bad = _mm256_or_si256(bad, _mm256_and_si256(is_long, fault));
    }
  }
  *done = i;
  return _mm256_testz_si256(bad, bad) != 0;
}

}  // namespace

bool long_slots_sound_avx2(const StringSlot* slots, uint64_t count, bool elided,
                           uint64_t arena_used) {
  return check_long_slots(
      slots, count, elided, arena_used,
      [](auto test, const uint8_t* p, uint64_t n, uint32_t bound, uint64_t* done) {
        return sound<decltype(test)::value>(p, n, bound, done);
      });
}

}  // namespace velto::slot_check_kernels
#endif
