// What the wider builds of the slot check share: the three forms of the test on a long slot,
// the choice between them from the arena's size, and the portable build for the slots left
// after the last whole vector. Included only by those builds, each instantiating it with its
// own vector loop, so it holds no code of its own instruction set.
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/codecs/slot_check_kernels.h"

namespace velto::slot_check_kernels {

// `bound` is the 32-bit arena size, or for kCarryPast what lies past 2^32 of it.
enum class SlotTest {
  kElided,     // the offset is not the trap value
  kInside32,   // offset + length carries out of 32 bits or exceeds bound
  kCarryPast,  // offset + length carries out of 32 bits and its low half exceeds bound
};

template <SlotTest kTest>
using SlotTestTag = std::integral_constant<SlotTest, kTest>;

// sound(SlotTestTag<test>{}, bytes, count, bound, &done) tests whole vectors of slots from the
// start, sets done to the slots it covered, and tells whether every long one among them is
// sound.
template <class Sound>
bool check_long_slots(const StringSlot* slots, uint64_t count, bool elided, uint64_t arena_used,
                      Sound sound) {
  const auto* p = reinterpret_cast<const uint8_t*>(slots);
  constexpr uint64_t kFourGiB = uint64_t{1} << 32;
  uint64_t done = 0;
  bool ok = true;
  if (elided) {
    ok = sound(SlotTestTag<SlotTest::kElided>{}, p, count, 0, &done);
  } else if (arena_used < kFourGiB) {
    ok = sound(SlotTestTag<SlotTest::kInside32>{}, p, count, static_cast<uint32_t>(arena_used),
               &done);
  } else if (arena_used - kFourGiB >= kFourGiB - 2) {
    // No slot reaches past 2 * (2^32 - 1) bytes.
    return true;
  } else {
    ok = sound(SlotTestTag<SlotTest::kCarryPast>{}, p, count,
               static_cast<uint32_t>(arena_used - kFourGiB), &done);
  }
  return ok && long_slots_sound_portable(reinterpret_cast<const StringSlot*>(p + 16 * done),
                                         count - done, elided, arena_used);
}

}  // namespace velto::slot_check_kernels
