// The builds of the bloom filter's bit setting that bloom_build chooses from, one per
// instruction set, each compiled in a translation unit of its own with that set enabled.
// Exposed so that tests can hold every build the processor runs against the portable one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velto::bloom_kernels {

// Sets the eight bits of each of `count` hashes in a bitset of `blocks` 32-byte blocks.
using SetBitsFn = void (*)(const uint64_t* hashes, size_t count, uint8_t* bitset, uint64_t blocks);

// Defined in bloom.cc and bloom_avx2.cc.
void set_bits_portable(const uint64_t* hashes, size_t count, uint8_t* bitset, uint64_t blocks);
void set_bits_avx2(const uint64_t* hashes, size_t count, uint8_t* bitset, uint64_t blocks);

// The AVX2 form, or null when this build lacks it or the running processor cannot execute it.
SetBitsFn avx2_set_bits();
// The form bloom_build uses, chosen once per process.
SetBitsFn active_set_bits();

}  // namespace velto::bloom_kernels
