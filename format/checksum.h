// The format's one checksum: XXH3 64-bit, seed 0, default secret.
#pragma once

#include <cstdint>

namespace velto {

uint64_t checksum_xxh3_64(const void* data, uint64_t len);

}  // namespace velto
