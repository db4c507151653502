// Ascending 4- or 8-byte integers stored as a first value and bit-packed differences
// (section encoding DELTA_BITPACK).
//
// Payload, little-endian:
//   0  u32  count      number of values
//   4  u8   item_size  bytes per value, 4 or 8
//   5  u8   width      bits per difference, 0..64
//   6  2    reserved, written 0, ignored on reading
//   8  item_size       the first value, as stored in memory
//   8 + item_size ...  body: the count - 1 differences, each value[i] - value[i - 1] modulo
//                      2^(8 * item_size), packed LSB first, ceil((count - 1) * width / 8) bytes
#pragma once

#include <cstdint>
#include <vector>

#include "format/common/status.h"
#include "vector/types.h"

namespace velto {

// The 4- and 8-byte integer-backed physical types: 3, 4, 5, 30, 40, 41, 42, 106, 107.
bool type_supports_delta(HalvekType t);

// Encodes `count` values of `item_size` (4 or 8) bytes. Declines (false, `out` untouched)
// unless the payload is strictly smaller than the plain values; on true `out` holds it.
bool delta_bitpack_encode(const void* values, uint32_t count, uint64_t item_size,
                          std::vector<uint8_t>* out);

// Decodes a payload of `len` bytes into `count` values of `item_size` bytes at `out`. Reads
// nothing outside [data, data + len) and writes at most count * item_size bytes; on failure
// `out` may hold part of the values.
Status delta_bitpack_decode(const uint8_t* data, uint64_t len, uint32_t count, uint64_t item_size,
                            void* out);

}  // namespace velto
