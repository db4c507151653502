// The builds of the slot check that long_slots_sound chooses from, one per instruction set,
// each compiled in a translation unit of its own with that set enabled. Exposed so that tests
// and benchmarks can hold every build the processor runs against the portable one.
#pragma once

#include <cstdint>

#include "format/common/processor.h"

// Only declared here, so that the wider builds see no inline function of the vector model.
struct StringSlot;

namespace velto::slot_check_kernels {

using Kernel = KernelBuild;

using KernelFn = bool (*)(const StringSlot* slots, uint64_t count, bool elided,
                          uint64_t arena_used);

// "portable", "avx2", "avx512".
const char* kernel_name(Kernel k);
// Whether this build has the kernel and the running processor (and its OS) can execute it.
bool kernel_supported(Kernel k);
// The kernel's entry point; call it only when kernel_supported(k).
KernelFn kernel_function(Kernel k);
// The kernel that long_slots_sound uses, chosen once per process.
Kernel active_kernel();

// Defined in slot_check.cc, slot_check_avx2.cc and slot_check_avx512.cc.
bool long_slots_sound_portable(const StringSlot* slots, uint64_t count, bool elided,
                               uint64_t arena_used);
bool long_slots_sound_avx2(const StringSlot* slots, uint64_t count, bool elided,
                           uint64_t arena_used);
bool long_slots_sound_avx512(const StringSlot* slots, uint64_t count, bool elided,
                             uint64_t arena_used);

}  // namespace velto::slot_check_kernels
