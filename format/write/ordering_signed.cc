// Value ordering of the signed integers.
#include "format/write/ordering_phases.h"

namespace velto::ordering {

template OrderFixed order_fixed<int8_t>;
template OrderFixed order_fixed<int16_t>;
template OrderFixed order_fixed<int32_t>;
template OrderFixed order_fixed<int64_t>;

}  // namespace velto::ordering
