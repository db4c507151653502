// Selection codes packed to the fewest bits (section encoding BITPACK).
//
// Payload, little-endian:
//   0  u32  count   number of codes
//   4  u8   width   bits per code, 0..32
//   5  3    reserved, written 0, ignored on reading
//   8  ...  body    ceil(count * width / 8) bytes, code i at bits i*width.., LSB first
#pragma once

#include <cstdint>
#include <vector>

#include "format/common/status.h"

namespace velto {

// Significant bits of v: 0 for 0, 64 when the top bit is set.
uint8_t bits_required(uint64_t v);

// Packs `count` codes, each below `cardinality`. Declines (false, `out` untouched) unless the
// payload is strictly smaller than the plain 4-byte codes; on true `out` holds the payload.
bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality,
                          std::vector<uint8_t>* out);

// Unpacks a payload of `len` bytes into `count` codes at `out`. Reads nothing outside
// [data, data + len); on failure `out` may hold part of the codes.
Status bitpack_decode_codes(const uint8_t* data, uint64_t len, uint32_t count, uint32_t* out);

}  // namespace velto
