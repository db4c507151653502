// The format's one checksum: XXH3 64-bit with seed 0 and xxHash's default secret, computed
// with the widest vector instructions the processor offers.
#pragma once

#include <cstdint>

namespace velto {

uint64_t checksum_xxh3_64(const void* data, uint64_t len);

}  // namespace velto
