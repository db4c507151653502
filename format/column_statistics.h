// The 48-byte statistics record stored in files byte for byte (one per column node and row
// group), and the slot that pairs it with a presence byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velto {

// Which fields of a ColumnStatistics are valid.
inline constexpr uint32_t kStatMinValid = 0x01;
inline constexpr uint32_t kStatMaxValid = 0x02;
inline constexpr uint32_t kStatNullCountValid = 0x04;
inline constexpr uint32_t kStatSumValid = 0x08;
inline constexpr uint32_t kStatVectorFlag10 = 0x10;
inline constexpr uint32_t kStatVectorFlag20 = 0x20;

// Little-endian, unaligned in files; a field whose flag is clear holds 0. The sum is the
// signed 128-bit number sum_hi * 2^64 + sum_lo.
struct ColumnStatistics {
  uint32_t flags = 0;
  uint32_t reserved = 0;
  int64_t min_ordinal = 0;
  int64_t max_ordinal = 0;
  uint64_t null_count = 0;
  uint64_t sum_lo = 0;
  int64_t sum_hi = 0;
};
static_assert(sizeof(ColumnStatistics) == 48);
static_assert(offsetof(ColumnStatistics, flags) == 0);
static_assert(offsetof(ColumnStatistics, reserved) == 4);
static_assert(offsetof(ColumnStatistics, min_ordinal) == 8);
static_assert(offsetof(ColumnStatistics, max_ordinal) == 16);
static_assert(offsetof(ColumnStatistics, null_count) == 24);
static_assert(offsetof(ColumnStatistics, sum_lo) == 32);
static_assert(offsetof(ColumnStatistics, sum_hi) == 40);

// One per column node and row group: present 1 when statistics exist, else all zero.
struct StatisticsSlot {
  uint8_t present = 0;
  ColumnStatistics statistics;
};

}  // namespace velto
