// Value ordering of intervals and 128-bit integers.
#include "format/ordering_phases.h"

namespace velto::ordering {

template Status order_fixed<IntervalValue>(const HalvekVector&, const char*, const Referenced&,
                                           OrderedColumn*);
template Status order_fixed<HalvekInt128>(const HalvekVector&, const char*, const Referenced&,
                                          OrderedColumn*);

}  // namespace velto::ordering
