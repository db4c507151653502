// Column statistics and the value ordinal: one signed 64-bit number per value whose order
// agrees with the order of the values, so that readers compare minima, maxima and zone-map
// bounds of every comparable type without knowing the type.
#pragma once

#include <cstdint>

#include "format/common/records.h"
#include "format/common/status.h"
#include "vector/types.h"
#include "vector/vector.h"

namespace velto {

// Microseconds in the 30-day month that interval values (type 43) count in their first half.
inline constexpr int64_t kMicrosPerMonth = 2'592'000'000'000;

// Ordinal of an interval of `months` months and `micros` microseconds, wrapping modulo 2^64.
inline int64_t interval_ordinal(int64_t months, int64_t micros) {
  return static_cast<int64_t>(static_cast<uint64_t>(months) *
                                  static_cast<uint64_t>(kMicrosPerMonth) +
                              static_cast<uint64_t>(micros));
}

// Types whose values have an ordinal, and therefore a minimum and a maximum.
bool type_has_min_max(HalvekType t);
// Integer types whose values are summed exactly.
bool type_has_sum(HalvekType t);

// The ordinal of the value at `position` of a bare values array of `type` (a StringBlock for
// string types); false with `out` untouched when the type has no ordinal, or when a string
// block has no payloads or the slot does not lie within the block.
bool value_ordinal(const void* values, uint32_t type, uint32_t position, int64_t* out);

// The same over a vector's stored values; `position` is a data position, not a row, and the
// caller keeps it below data_length. The descriptor plays no part.
bool column_ordinal_at(const HalvekVector& vector, const LogicalType* logical, uint32_t position,
                       int64_t* out);

// For each chunk of `rows_per_chunk` rows (the last one may be shorter), lo[c] and hi[c] = the
// smallest and largest column_ordinal_at of the selection codes of its valid rows, INT64_MAX
// and INT64_MIN when it has none: what a row-by-row walk gives, the type dispatched once.
// False when some valid row's value has no ordinal; lo and hi are then unspecified. The caller
// keeps every valid row's code below data_length.
bool column_chunk_ordinal_ranges(const HalvekVector& vector, const LogicalType* logical,
                                 uint32_t rows_per_chunk, int64_t* lo, int64_t* hi);

// Fills `out` with the null count, the vector's carried flag bits, the minimum and maximum
// ordinal and, for integer types, the exact 128-bit sum of the valid rows. `ordered_values`
// (with `ordered_count` items) is the ascending dictionary of an ordered non-string column, from
// which the minimum and maximum are taken instead of walking the rows. Fails only when a valid
// row selects a position at or beyond data_length, so that no read leaves the vector.
Status compute_statistics(const HalvekVector& vector, const LogicalType* logical, const char* name,
                          ColumnStatistics* out, const void* ordered_values,
                          uint32_t ordered_count);

// compute_statistics and, in the same walk over the rows, what column_chunk_ordinal_ranges
// fills: `lo` and `hi` get one entry per chunk of `rows_per_chunk` rows (not 0), and *ranged
// tells whether they hold, as that function's result would.
Status compute_statistics_and_ranges(const HalvekVector& vector, const LogicalType* logical,
                                     const char* name, ColumnStatistics* out,
                                     const void* ordered_values, uint32_t ordered_count,
                                     uint32_t rows_per_chunk, int64_t* lo, int64_t* hi,
                                     bool* ranged);

}  // namespace velto
