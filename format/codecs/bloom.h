// Split-block bloom filters that let a reader rule out row groups which cannot hold a value:
// built over a column's distinct stored values, probed on the stored bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "format/common/status.h"
#include "vector/vector.h"

namespace velto {

struct ColumnMetadata;

// Payload layout, little-endian:
//   u64 block_count   at least 1; only its low 32 bits are read, the high ones are written 0
//   block_count blocks of 32 bytes, each eight u32 words; block b starts at 8 + 32 * b
// A value sets one bit in each word of the one block its hash selects.
inline constexpr uint64_t kBloomHeaderBytes = 8;
inline constexpr uint64_t kBloomBlockBytes = 32;

// XXH64 with seed 0 of `len` bytes. False, with *out untouched, for null data with a non-zero
// length; null data with length 0 is the empty string.
bool bloom_hash_value(const void* data, uint32_t len, uint64_t* out);

// Fills *out with a filter over every stored value of `vector` (selection and validity are not
// consulted), sized for the false-positive rate `fpp` (0.05 when it is not inside (0, 1)).
// Returns false and leaves *out untouched when the vector gets no filter: no stored values,
// booleans, types without a fixed item width other than strings, strings without payloads.
// The vector's buffers must hold what its fields claim; the writer checks them beforehand.
bool bloom_build(const HalvekVector& vector, double fpp, std::vector<uint8_t>* out);

// The filter bloom_build makes of the values whose hashes (bloom_hash_value) these are, given
// in any order and with repeats, for a caller that knows the distinct values of a column
// without hashing every stored one. Returns false and leaves *out untouched when there are no
// hashes.
bool bloom_build_from_hashes(const std::vector<uint64_t>& hashes, double fpp,
                             std::vector<uint8_t>* out);

// The size of the largest payload that bloom_build makes for `distinct` values: the one it
// sizes at its densest rate (17.4 bits a value), with the same arithmetic.
uint64_t bloom_largest_payload_bytes(uint64_t distinct);

// *out = false when the value is certainly not in the filter of `len` bytes at `bloom`, true
// when it may be. A malformed payload is refused (Malformed) without reading past `len`, and
// *out is then left as it was. The value's bytes are given as bloom_build hashed them.
Status bloom_probe(const uint8_t* bloom, uint64_t len, const void* value, uint32_t value_len,
                   bool* out);

// bloom_probe on the column's stored filter; a column without one may contain anything.
Status bloom_may_contain(const ColumnMetadata& column, const void* value, uint32_t value_len,
                         bool* out);

}  // namespace velto
