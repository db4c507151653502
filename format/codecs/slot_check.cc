// The portable slot check, which the wider builds must agree with, and the dispatch between
// them.
#include "format/codecs/slot_check.h"

#include <limits>

#include "format/codecs/slot_check_kernels.h"
#include "format/common/processor.h"

namespace velto {

namespace slot_check_kernels {

// Passes without branches in 32-bit lanes, which the compiler turns into vector code of the
// baseline instruction set.
bool long_slots_sound_portable(const StringSlot* slots, uint64_t count, bool elided,
                               uint64_t arena_used) {
  uint32_t bad = 0;
  if (elided) {
    for (uint64_t i = 0; i < count; ++i) {
      bad |= static_cast<uint32_t>(slots[i].length > StringSlot::kInlineMax) &
             static_cast<uint32_t>(slots[i].offset != StringSlot::kElidedOffset);
    }
  } else if (arena_used <= std::numeric_limits<uint32_t>::max()) {
    // With fewer than 2^32 arena bytes an end that carries out of 32 bits is past them.
    const auto used = static_cast<uint32_t>(arena_used);
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t length = slots[i].length;
      const uint32_t offset = slots[i].offset;
      const uint32_t end = offset + length;
      bad |= static_cast<uint32_t>(length > StringSlot::kInlineMax) &
             (static_cast<uint32_t>(end < offset) | static_cast<uint32_t>(end > used));
    }
  } else {
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t end = uint64_t{slots[i].offset} + slots[i].length;
      bad |= static_cast<uint32_t>(slots[i].length > StringSlot::kInlineMax) &
             static_cast<uint32_t>(end > arena_used);
    }
  }
  return bad == 0;
}

namespace {

constexpr KernelBuilds<KernelFn> kBuilds {
  long_slots_sound_portable,
#if defined(VELTO_SLOT_CHECK_AVX2)
      long_slots_sound_avx2,
#else
      nullptr,
#endif
#if defined(VELTO_SLOT_CHECK_AVX512)
      long_slots_sound_avx512,
#else
      nullptr,
#endif
};

}  // namespace

const char* kernel_name(Kernel k) {
  return KernelBuilds<KernelFn>::name(k);
}

bool kernel_supported(Kernel k) {
  return kBuilds.supported(k);
}

KernelFn kernel_function(Kernel k) {
  return kBuilds.function(k);
}

Kernel active_kernel() {
  static const Kernel chosen = kBuilds.widest();
  return chosen;
}

}  // namespace slot_check_kernels

bool long_slots_sound(const StringSlot* slots, uint64_t count, bool elided, uint64_t arena_used) {
  static const slot_check_kernels::KernelFn kernel =
      slot_check_kernels::kernel_function(slot_check_kernels::active_kernel());
  return kernel(slots, count, elided, arena_used);
}

}  // namespace velto
