// Value ordering of intervals and 128-bit integers.
#include "format/write/ordering_phases.h"

namespace velto::ordering {

template OrderFixed order_fixed<IntervalValue>;
template OrderFixed order_fixed<HalvekInt128>;

}  // namespace velto::ordering
