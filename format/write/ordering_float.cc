// Value ordering of floats and doubles.
#include "format/write/ordering_phases.h"

namespace velto::ordering {

template OrderFixed order_fixed<float>;
template OrderFixed order_fixed<double>;

}  // namespace velto::ordering
