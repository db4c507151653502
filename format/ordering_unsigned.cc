// Value ordering of the unsigned integers.
#include "format/ordering_phases.h"

namespace velto::ordering {

template Status order_fixed<uint8_t>(const HalvekVector&, const char*, const Referenced&,
                                     OrderedColumn*);
template Status order_fixed<uint16_t>(const HalvekVector&, const char*, const Referenced&,
                                      OrderedColumn*);
template Status order_fixed<uint32_t>(const HalvekVector&, const char*, const Referenced&,
                                      OrderedColumn*);
template Status order_fixed<uint64_t>(const HalvekVector&, const char*, const Referenced&,
                                      OrderedColumn*);

}  // namespace velto::ordering
