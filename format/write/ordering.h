// Value ordering: a column whose values repeat is rewritten as the ascending dictionary of the
// distinct values its valid rows select, each row's new code being the rank of its value.
#pragma once

#include <cstdint>
#include <vector>

#include "format/common/status.h"
#include "vector/types.h"
#include "vector/vector.h"

namespace velto {

// Filled by order_column and owned by its caller, who frees `values` and `arena` with
// halvek_free. Every field but `ordered` means something only when `ordered` is true.
struct OrderedColumn {
  bool ordered = false;
  void* values = nullptr;    // data_length items of the item width, or 16-byte StringSlots
  uint8_t* arena = nullptr;  // strings: the long payloads in dictionary order; null when none
  uint64_t arena_bytes = 0;  // strings: bytes in arena
  uint64_t slot_count = 0;   // strings: slots in values (= data_length)
  std::vector<uint32_t> selection;  // per input row: the rank of its value, 0 for a null row
  uint32_t data_length = 0;         // distinct values
  uint8_t vector_flags = 0;         // flags that go with the new selection
};

// Types whose values have a total order: the integers, floats, intervals, 128-bit integers and
// the string types that carry ordinals.
bool type_is_orderable(HalvekType t);

// Orders the column when a sample (or, for long string columns, a distinct-value sketch)
// shows that its values repeat. Returns code 0 whether or not it ordered; fails when a valid
// row selects a position at or beyond data_length, or when a result buffer cannot be
// allocated, leaving `out` as it was. When it orders, buffers `out` already held are freed
// before the new ones are installed. `logical` is not consulted.
Status order_column(const HalvekVector& vector, const LogicalType* logical, const char* name,
                    OrderedColumn* out);

}  // namespace velto
