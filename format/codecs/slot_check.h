// Whether string slots may be trusted with their long payloads: the check that the writer runs
// on a vector's slots before storing them and the reader on a file's slots before handing them
// out, dispatched at run time to the widest instruction set that the processor has.
#pragma once

#include <cstdint>

#include "vector/string_block.h"

namespace velto {

// Whether every slot of slots[0, count) longer than 12 bytes is sound: with `elided`, it
// carries the trap offset 0xFFFFFFFF; otherwise offset + length, in 64 bits, is at most
// `arena_used`. Says nothing of which slot is at fault; the callers find that with an ordered
// walk once this has refused.
bool long_slots_sound(const StringSlot* slots, uint64_t count, bool elided, uint64_t arena_used);

}  // namespace velto
