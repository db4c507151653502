// Physical type codes with their fixed item widths, and the 12-byte logical descriptor that
// files store byte for byte and that the process interns so that owners can point at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "vector/export.h"

using HalvekType = uint32_t;

// The one physical type with a name of its own: offsets plus one element vector.
inline constexpr HalvekType ARRAY = 80;

// Entry type - 1 is the item width of codes 1..107; 0 means no fixed width.
struct ItemWidthTable {
  uint8_t width[107];
};

constexpr ItemWidthTable make_item_width_table() {
  ItemWidthTable t{};
  auto set = [&t](HalvekType code, uint8_t w) { t.width[code - 1] = w; };
  set(1, 1);
  set(2, 2);
  set(3, 4);
  set(4, 8);
  set(5, 8);
  set(20, 4);
  set(21, 8);
  set(30, 4);
  set(40, 8);
  set(41, 4);
  set(42, 8);
  set(43, 16);
  set(103, 16);
  set(104, 1);
  set(105, 2);
  set(106, 4);
  set(107, 8);
  return t;
}

inline constexpr ItemWidthTable kItemWidths = make_item_width_table();

// 12 bytes, in this order, stored in files as they stand (reserved written 0).
struct LogicalType {
  uint8_t kind;
  uint8_t unit;
  int16_t offset_minutes;
  uint8_t precision;
  uint8_t scale;
  uint8_t reserved[2];
  uint32_t dimension;
};
static_assert(sizeof(LogicalType) == 12);
static_assert(alignof(LogicalType) == 4);
static_assert(offsetof(LogicalType, kind) == 0);
static_assert(offsetof(LogicalType, unit) == 1);
static_assert(offsetof(LogicalType, offset_minutes) == 2);
static_assert(offsetof(LogicalType, precision) == 4);
static_assert(offsetof(LogicalType, scale) == 5);
static_assert(offsetof(LogicalType, reserved) == 6);
static_assert(offsetof(LogicalType, dimension) == 8);

// Equality as interning sees it: every byte but the two reserved ones.
inline bool logical_type_equal(const LogicalType& a, const LogicalType& b) {
  return std::memcmp(&a, &b, 6) == 0 && a.dimension == b.dimension;
}

// Item width in bytes of `type`, or 0 when it has none. Type 102 takes its width from the
// descriptor (2 bytes per dimension); 64-bit so that a huge dimension cannot wrap.
inline uint64_t fixed_item_width(HalvekType type, const LogicalType* logical) {
  if (type == 102) {
    return (logical != nullptr && logical->dimension != 0) ? 2ull * logical->dimension : 0ull;
  }
  if (type >= 1 && type <= 107) return kItemWidths.width[type - 1];
  return 0;
}

// One process-wide address per distinct descriptor, valid until exit. The registry, its
// mutex and its guard are function-local statics of an inline function, so the compiler gives
// them process-unique symbols and every module that includes this header shares them; the
// explicit visibility keeps that true in modules built with hidden visibility.
HALVEK_EXPORT inline const LogicalType* logical_type_intern(LogicalType const& logical) {
  static std::deque<LogicalType> registry;
  static std::mutex registry_mutex;
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (const LogicalType& entry : registry) {
    if (logical_type_equal(entry, logical)) return &entry;
  }
  registry.push_back(logical);
  return &registry.back();
}
