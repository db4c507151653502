// XXH3-64 through xxHash.
#include "format/checksum.h"

#include <xxhash.h>

namespace velto {

uint64_t checksum_xxh3_64(const void* data, uint64_t len) { return XXH3_64bits(data, len); }

}  // namespace velto
