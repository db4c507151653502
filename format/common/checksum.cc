// XXH3-64 dispatched at run time to the widest instruction set that the processor has. The
// distro's shared xxHash is built for SSE2 only, which leaves about half of an AVX2
// processor's hashing speed unused, so the library carries its own inline builds.
#include "format/common/checksum.h"

#include "format/common/checksum_kernels.h"
#include "format/common/processor.h"

// The baseline build: SSE2 on x86-64, whatever the compiler targets elsewhere.
#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/common/copy_hash_loop.h"

namespace velto {

namespace checksum_kernels {

uint64_t xxh3_64_sse2(const void* data, uint64_t len) {
  return XXH3_64bits(data, len);
}

void xxh3_update_sse2(void* state, const void* data, uint64_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
}

namespace {

struct BaselineStep {
  static void stripe(uint64_t* acc, uint8_t* dst, const uint8_t* src, const uint8_t* secret) {
#if defined(__SSE2__)
    auto* a = reinterpret_cast<__m128i*>(acc);
    for (int i = 0; i < 4; ++i) {
      const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src) + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst) + i, data);
      const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret) + i);
      const __m128i data_key = _mm_xor_si128(data, key);
      const __m128i data_key_hi = _mm_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
      const __m128i product = _mm_mul_epu32(data_key, data_key_hi);
      const __m128i swapped = _mm_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
      a[i] = _mm_add_epi64(product, _mm_add_epi64(a[i], swapped));
    }
#else
    XXH3_accumulate_512(acc, src, secret);
    std::memcpy(dst, src, copy_hash_loop::kStripe);
#endif
  }
};

}  // namespace

void copy_hash_blocks_sse2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks) {
  copy_hash_loop::blocks<BaselineStep>(acc, dst, src, blocks);
}

void copy_hash_tail_sse2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest) {
  copy_hash_loop::tail<BaselineStep>(acc, dst, src, rest);
}

const char* kernel_name(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
      return "avx512";
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kSse2:
      break;
  }
  return "sse2";
}

bool kernel_supported(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
#if defined(VELTO_XXH3_AVX512)
      return processor_has_avx512f();
#else
      return false;
#endif
    case Kernel::kAvx2:
#if defined(VELTO_XXH3_AVX2)
      return processor_has_avx2();
#else
      return false;
#endif
    case Kernel::kSse2:
      break;
  }
  return true;
}

KernelFn kernel_function(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
#if defined(VELTO_XXH3_AVX512)
      return xxh3_64_avx512;
#else
      break;
#endif
    case Kernel::kAvx2:
#if defined(VELTO_XXH3_AVX2)
      return xxh3_64_avx2;
#else
      break;
#endif
    case Kernel::kSse2:
      break;
  }
  return xxh3_64_sse2;
}

UpdateFn update_function(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
#if defined(VELTO_XXH3_AVX512)
      return xxh3_update_avx512;
#else
      break;
#endif
    case Kernel::kAvx2:
#if defined(VELTO_XXH3_AVX2)
      return xxh3_update_avx2;
#else
      break;
#endif
    case Kernel::kSse2:
      break;
  }
  return xxh3_update_sse2;
}

CopyHashFns copy_hash_functions(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
#if defined(VELTO_XXH3_AVX512)
      return {copy_hash_blocks_avx512, copy_hash_tail_avx512};
#else
      break;
#endif
    case Kernel::kAvx2:
#if defined(VELTO_XXH3_AVX2)
      return {copy_hash_blocks_avx2, copy_hash_tail_avx2};
#else
      break;
#endif
    case Kernel::kSse2:
      break;
  }
  return {copy_hash_blocks_sse2, copy_hash_tail_sse2};
}

Kernel active_kernel() {
  static const Kernel chosen = [] {
    if (kernel_supported(Kernel::kAvx512)) return Kernel::kAvx512;
    if (kernel_supported(Kernel::kAvx2)) return Kernel::kAvx2;
    return Kernel::kSse2;
  }();
  return chosen;
}

}  // namespace checksum_kernels

uint64_t checksum_xxh3_64(const void* data, uint64_t len) {
  // Up to 240 bytes XXH3 runs no vector loop, so short inputs skip the indirect call.
  if (len <= XXH3_MIDSIZE_MAX) return XXH3_64bits(data, len);
  static const checksum_kernels::KernelFn long_kernel =
      checksum_kernels::kernel_function(checksum_kernels::active_kernel());
  return long_kernel(data, len);
}

// The accumulators are eight 64-bit lanes whatever the instruction set, so one state can be
// reset and digested by the baseline build and fed by the widest one.
static_assert(sizeof(XXH3_state_t) <= sizeof(ChecksumStream));
static_assert(alignof(XXH3_state_t) <= alignof(ChecksumStream));

ChecksumStream::ChecksumStream() {
  XXH3_64bits_reset(reinterpret_cast<XXH3_state_t*>(state_));
}

void ChecksumStream::update(const void* data, uint64_t len) {
  static const checksum_kernels::UpdateFn update =
      checksum_kernels::update_function(checksum_kernels::active_kernel());
  if (len != 0) update(state_, data, len);
}

uint64_t ChecksumStream::digest() const {
  return XXH3_64bits_digest(reinterpret_cast<const XXH3_state_t*>(state_));
}

}  // namespace velto
