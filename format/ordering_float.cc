// Value ordering of floats and doubles.
#include "format/ordering_phases.h"

namespace velto::ordering {

template Status order_fixed<float>(const HalvekVector&, const char*, const Referenced&,
                                   OrderedColumn*);
template Status order_fixed<double>(const HalvekVector&, const char*, const Referenced&,
                                    OrderedColumn*);

}  // namespace velto::ordering
