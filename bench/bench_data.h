// Data of the benchmarks: a cheap well-mixed sequence, and strings appended as slots and arena
// bytes the way a string block holds them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vector/string_block.h"

namespace bench_data {

// Distinct values of the low-cardinality data sets.
inline constexpr uint64_t kLowCardinality = 1000;

inline uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The slot of `text`: inline up to 12 bytes, else prefix and offset into `arena`.
inline StringSlot append_string(std::vector<uint8_t>& arena, const char* text, uint32_t len) {
  StringSlot slot{};
  slot.length = len;
  if (slot.is_inline()) {
    std::memcpy(slot.inline_bytes(), text, len);
  } else {
    std::memcpy(slot.prefix, text, 4);
    slot.offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), text, text + len);
  }
  return slot;
}

}  // namespace bench_data
