// String values of types 60, 63, 64 and 65: a header, 16-byte slots (short strings inline,
// long ones by prefix and arena offset) and one arena of long payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vector/types.h"

// 16 bytes, little-endian, stored in files as they stand. length <= 12: the bytes from
// offset 4 hold the string, zero-padded. length > 12: prefix, buffer_index, arena offset.
struct StringSlot {
  uint32_t length;
  uint8_t prefix[4];
  uint32_t buffer_index;
  uint32_t offset;

  static constexpr uint32_t kInlineMax = 12;
  static constexpr uint32_t kElidedOffset = 0xFFFFFFFFu;  // payloads_elided trap

  bool is_inline() const { return length <= kInlineMax; }
  // The inline bytes (valid when is_inline()).
  const uint8_t* inline_bytes() const { return reinterpret_cast<const uint8_t*>(this) + 4; }
  uint8_t* inline_bytes() { return reinterpret_cast<uint8_t*>(this) + 4; }
};
static_assert(sizeof(StringSlot) == 16);
static_assert(offsetof(StringSlot, length) == 0);
static_assert(offsetof(StringSlot, prefix) == 4);
static_assert(offsetof(StringSlot, buffer_index) == 8);
static_assert(offsetof(StringSlot, offset) == 12);

struct StringBlock {
  StringSlot* slots;        // slot_count slots; never null in blocks the reader makes
  uint8_t* arena;           // long payloads; null when arena_used is 0
  uint64_t slot_count;      // >= the vector's data_length
  uint64_t arena_used;      // arena bytes in use
  uint64_t arena_capacity;  // arena bytes available
  const uint8_t* validity;  // the column's bitmap, not owned
  uint8_t reserved_flag;
  uint8_t payloads_elided;  // long slots carry kElidedOffset and the arena is empty
  HalvekType type;
};
static_assert(sizeof(StringBlock) == 56);
static_assert(offsetof(StringBlock, slots) == 0);
static_assert(offsetof(StringBlock, arena) == 8);
static_assert(offsetof(StringBlock, slot_count) == 16);
static_assert(offsetof(StringBlock, arena_used) == 24);
static_assert(offsetof(StringBlock, arena_capacity) == 32);
static_assert(offsetof(StringBlock, validity) == 40);
static_assert(offsetof(StringBlock, reserved_flag) == 48);
static_assert(offsetof(StringBlock, payloads_elided) == 49);
static_assert(offsetof(StringBlock, type) == 52);

// String types carry a StringBlock in `data`.
inline bool is_string_type(HalvekType type) {
  return physical_type_traits(type).kind == ValueKind::kString;
}
