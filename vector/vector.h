// The vector record: one column of one morsel as pointers and counts that own nothing, with
// its flags, the selection kinds that files store, and the process-wide shared selections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vector/export.h"
#include "vector/types.h"

// Layout shared with the vector library: field order and widths are fixed.
struct HalvekVector {
  const void* data;           // values; layout by type
  const uint32_t* selection;  // row -> stored value; never null
  uint32_t data_length;       // stored values
  uint32_t length;            // rows
  const uint8_t* validity;    // row-indexed bitmap, LSB first, 1 = valid; null = no nulls
  HalvekType type;
  uint8_t flags;
};
static_assert(sizeof(HalvekVector) == 40);
static_assert(alignof(HalvekVector) == 8);
static_assert(offsetof(HalvekVector, data) == 0);
static_assert(offsetof(HalvekVector, selection) == 8);
static_assert(offsetof(HalvekVector, data_length) == 16);
static_assert(offsetof(HalvekVector, length) == 20);
static_assert(offsetof(HalvekVector, validity) == 24);
static_assert(offsetof(HalvekVector, type) == 32);
static_assert(offsetof(HalvekVector, flags) == 36);

// Vector flags.
inline constexpr uint8_t SEL_IDENTITY = 0x01;     // row i shows stored value i
inline constexpr uint8_t SEL_PERMUTATION = 0x02;  // every stored value shown by exactly one row
inline constexpr uint8_t kFlagsOrdered = 0x0C;    // set together by value ordering

// How a column's selection is stored in a file (one byte per column).
enum class SelectionKind : uint8_t {
  CONSTANT = 0,  // the shared all-zero selection, one stored value
  IDENTITY = 1,  // the shared identity selection, one stored value per row
  STORED = 2,    // explicit codes owned by the column
};

// "CONSTANT", "IDENTITY", "STORED", or null for any other byte.
const char* selection_kind_name(uint8_t kind);

// Grow our shared buffers so that a request of n entries (rows, for the bitmap) is served at
// once; false, and the process goes on, when they cannot grow (beyond 2^31 entries or out of
// memory). Callers that can report a failure ask here before a constructor would end the
// process. Where this module's calls of halvek_identity_sel / halvek_zero_sel bind to another
// library's definition, that library's buffer is the one used: nothing of ours is grown, and
// only a request beyond 2^31 entries is refused.
bool try_reserve_identity_sel(uint32_t n);
bool try_reserve_zero_sel(uint32_t n);
bool try_reserve_zero_validity(uint32_t n);

extern "C" {

// Shared buffers: never null, never shorter than asked, never changed once returned; a
// request for 0 entries gets one read-only block of 8 zero bytes. A buffer that cannot grow
// (no memory, or a selection beyond 2^31 entries) ends the process with a message on stderr.
HALVEK_EXPORT const uint32_t* halvek_identity_sel(uint32_t n);  // entry i = i
HALVEK_EXPORT const uint32_t* halvek_zero_sel(uint32_t n);      // all 0
HALVEK_EXPORT const uint8_t* halvek_zero_validity(uint32_t n);  // every row null

// Constructors: check nothing, allocate nothing beyond the shared buffers.
HALVEK_EXPORT HalvekVector halvek_vector_from_dense(const void* data, uint32_t length,
                                                    HalvekType type, const uint8_t* validity);
HALVEK_EXPORT HalvekVector halvek_vector_from_constant(const void* data, uint32_t length,
                                                       HalvekType type, const uint8_t* validity);
HALVEK_EXPORT HalvekVector halvek_vector_from_dict(const void* data, uint32_t data_length,
                                                   const uint32_t* codes, uint32_t length,
                                                   HalvekType type, const uint8_t* validity);

}  // extern "C"

// This module's identity selection as it stands: its buffer when that already holds n > 0
// entries, else null. It never grows the buffer, so a caller that only compares a vector's
// selection with it leaves the process's memory as it found it.
const uint32_t* identity_sel_if_held(uint32_t n);

// True when the vector is flagged as the identity and its selection is this module's identity
// buffer, which holds i at entry i for good: no code of it needs to be read to know them.
// Only compared, never grown: a vector that points elsewhere (made before a growth, or by
// another library's constructor) is not known this way, and its codes are for the caller to
// read.
bool selection_is_shared_identity(const HalvekVector& vector);
