// The format's one checksum: XXH3 64-bit with seed 0 and xxHash's default secret, computed
// with the widest vector instructions the processor offers.
#pragma once

#include <cstdint>

namespace velto {

uint64_t checksum_xxh3_64(const void* data, uint64_t len);

// The same checksum fed in pieces, so that a writer can hash bytes while they are still in
// cache from copying them: reset, any number of updates, digest. The digest of the
// concatenated pieces equals checksum_xxh3_64 of the whole.
class ChecksumStream {
 public:
  ChecksumStream();
  void update(const void* data, uint64_t len);
  uint64_t digest() const;

 private:
  // xxHash's XXH3_state_t, kept opaque here.
  alignas(64) unsigned char state_[576];
};

}  // namespace velto
