// Every build of the slot check that this processor runs agrees with the portable one and with
// the expected answer, for a slot at fault (or a sound one at an edge) placed at every position
// of short runs, so that it lands in each lane of a vector and in the tail after the last full
// vector, and at the edges of a longer run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "format/codecs/slot_check.h"
#include "format/codecs/slot_check_kernels.h"
#include "vector/string_block.h"

namespace velto {
namespace {

using slot_check_kernels::Kernel;

struct Build {
  const char* name;
  slot_check_kernels::KernelFn fn;
};

// The dispatching entry point, then each kernel the processor can run.
std::vector<Build> runnable_builds() {
  std::vector<Build> builds = {{"long_slots_sound", long_slots_sound}};
  for (Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    if (slot_check_kernels::kernel_supported(k)) {
      builds.push_back(
          {slot_check_kernels::kernel_name(k), slot_check_kernels::kernel_function(k)});
    } else {
      std::printf("kernel %s not runnable here\n", slot_check_kernels::kernel_name(k));
    }
  }
  return builds;
}

constexpr uint64_t k4G = uint64_t{1} << 32;

// Sound slots around the one under test: inline strings of every length up to 12 whose unused
// bytes (the offset's place among them) are not zero, and, where the arena has room, long
// strings at its start, or with the trap offset when the payloads are elided.
StringSlot background_slot(uint64_t i, bool elided, uint64_t arena_used) {
  StringSlot s;
  std::memset(&s, 0xAB, sizeof(s));
  if (i % 3 == 0 && (elided || arena_used >= 13)) {
    s.length = 13;
    s.offset = elided ? StringSlot::kElidedOffset : 0;
  } else {
    s.length = static_cast<uint32_t>(i % 13);
  }
  return s;
}

struct Case {
  const char* what;
  bool elided;
  uint64_t arena_used;
  uint32_t length;  // of the slot under test
  uint32_t offset;
  bool sound;
};

const Case kCases[] = {
    {"inline 12 bytes with any offset", false, 100, 12, 0xFFFFFFF0u, true},
    {"13 bytes ending at the arena's end", false, 100, 13, 87, true},
    {"13 bytes one past the arena's end", false, 100, 13, 88, false},
    {"long slot in an empty arena", false, 0, 13, 0, false},
    {"end wraps to 0 in 32 bits", false, 100, 0xFFFFFFFFu, 1, false},
    {"end wraps past 0 in 32 bits", false, 100, 20, 0xFFFFFFF0u, false},
    {"trap offset without elision", false, 100, 13, StringSlot::kElidedOffset, false},
    {"end at 2^32 - 1 bytes of arena", false, k4G - 1, 16, 0xFFFFFFEFu, true},
    {"end at 2^32, one past 2^32 - 1 bytes", false, k4G - 1, 16, 0xFFFFFFF0u, false},
    {"end past 2^32 inside a larger arena", false, k4G + 5, 16, 0xFFFFFFF5u, true},
    {"end one past a larger arena", false, k4G + 5, 16, 0xFFFFFFF6u, false},
    {"largest end, one byte short", false, 2 * k4G - 3, 0xFFFFFFFFu, 0xFFFFFFFFu, false},
    {"largest end, just inside", false, 2 * k4G - 2, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
    {"elided, trap offset", true, 0, 13, StringSlot::kElidedOffset, true},
    {"elided, longest string with the trap", true, 0, 0xFFFFFFFFu, StringSlot::kElidedOffset, true},
    {"elided, offset 0", true, 0, 13, 0, false},
    {"elided, offset one below the trap", true, 0, 13, 0xFFFFFFFEu, false},
    {"elided, inline 12 bytes without the trap", true, 0, 12, 5, true},
};

void expect_case(const Case& c, uint64_t count, uint64_t at, const std::vector<Build>& builds) {
  std::vector<StringSlot> slots(count);
  for (uint64_t i = 0; i < count; ++i) slots[i] = background_slot(i, c.elided, c.arena_used);
  slots[at].length = c.length;
  slots[at].offset = c.offset;
  for (const Build& b : builds) {
    ASSERT_EQ(b.fn(slots.data(), count, c.elided, c.arena_used), c.sound)
        << c.what << ", " << b.name << ", slot " << at << " of " << count;
  }
}

TEST(SlotCheck, EveryBuildAgreesOnEachCaseAtEveryPosition) {
  const std::vector<Build> builds = runnable_builds();
  for (const Case& c : kCases) {
    for (const Build& b : builds) EXPECT_TRUE(b.fn(nullptr, 0, c.elided, c.arena_used)) << b.name;
    for (uint64_t count = 1; count <= 40; ++count) {
      for (uint64_t at = 0; at < count; ++at) expect_case(c, count, at, builds);
    }
    // A run of whole vectors and a tail: the first, the last full vector's edges, the tail.
    for (const uint64_t at : {0, 7, 8, 15, 16, 4079, 4080, 4095, 4096, 4098}) {
      expect_case(c, 4099, at, builds);
    }
  }
}

TEST(SlotCheck, DispatchPicksTheWidestRunnableKernel) {
  Kernel expected = Kernel::kPortable;
  if (slot_check_kernels::kernel_supported(Kernel::kAvx2)) expected = Kernel::kAvx2;
  if (slot_check_kernels::kernel_supported(Kernel::kAvx512)) expected = Kernel::kAvx512;
  EXPECT_EQ(slot_check_kernels::active_kernel(), expected);
}

}  // namespace
}  // namespace velto
