// Value ordering of the string types.
#include "format/write/ordering_phases.h"

namespace velto::ordering {

Status order_strings(const HalvekVector& v, const char* name, const StringBlock& block,
                     const Referenced& ref, OrderedColumn* out) {
  return order_values(
      v, name, StringValues{reinterpret_cast<const uint8_t*>(block.slots), block.arena}, ref, out);
}

}  // namespace velto::ordering
