// Value ordering of the unsigned integers.
#include "format/write/ordering_phases.h"

namespace velto::ordering {

template OrderFixed order_fixed<uint8_t>;
template OrderFixed order_fixed<uint16_t>;
template OrderFixed order_fixed<uint32_t>;
template OrderFixed order_fixed<uint64_t>;

}  // namespace velto::ordering
