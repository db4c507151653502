// Value ordering of the signed integers.
#include "format/ordering_phases.h"

namespace velto::ordering {

template Status order_fixed<int8_t>(const HalvekVector&, const char*, const Referenced&,
                                    OrderedColumn*);
template Status order_fixed<int16_t>(const HalvekVector&, const char*, const Referenced&,
                                     OrderedColumn*);
template Status order_fixed<int32_t>(const HalvekVector&, const char*, const Referenced&,
                                     OrderedColumn*);
template Status order_fixed<int64_t>(const HalvekVector&, const char*, const Referenced&,
                                     OrderedColumn*);

}  // namespace velto::ordering
