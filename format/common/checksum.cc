// XXH3-64 dispatched at run time to the widest instruction set that the processor has. The
// distro's shared xxHash is built for SSE2 only, which leaves about half of an AVX2
// processor's hashing speed unused, so the library carries its own inline builds.
#include "format/common/checksum.h"

#include "format/common/checksum_kernels.h"
#include "format/common/processor.h"

// The baseline build: SSE2 on x86-64, whatever the compiler targets elsewhere.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velto {

namespace checksum_kernels {

uint64_t xxh3_64_sse2(const void* data, uint64_t len) {
  return XXH3_64bits(data, len);
}

void xxh3_update_sse2(void* state, const void* data, uint64_t len) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, len);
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
