// The builds of XXH3-64 that checksum_xxh3_64 chooses from, one per instruction set, each
// compiled in a translation unit of its own with that set enabled. Exposed so that tests and
// benchmarks can hold every build the processor runs against xxHash's reference.
#pragma once

#include <cstdint>

namespace velto::checksum_kernels {

enum class Kernel { kSse2, kAvx2, kAvx512 };

using KernelFn = uint64_t (*)(const void* data, uint64_t len);
// Feeds bytes into a reset XXH3_state_t.
using UpdateFn = void (*)(void* state, const void* data, uint64_t len);

// The long-input loop of XXH3-64 fused with a copy: each 64-byte stripe is stored to dst from
// the registers that load it for the accumulators. `blocks` copies and accumulates whole blocks
// of kCopyHashBlockBytes, scrambling after each; `tail` copies the last 1 to
// kCopyHashBlockBytes bytes of an input longer than XXH3's mid-size limit and accumulates them,
// its last stripe read back from dst (which must hold the 64 bytes before dst + rest).
inline constexpr uint64_t kCopyHashBlockBytes = 1024;
using CopyBlocksFn = void (*)(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks);
using CopyTailFn = void (*)(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest);
struct CopyHashFns {
  CopyBlocksFn blocks;
  CopyTailFn tail;
};

// "sse2", "avx2", "avx512".
const char* kernel_name(Kernel k);
// Whether this build has the kernel and the running processor (and its OS) can execute it.
bool kernel_supported(Kernel k);
// The kernel's entry point; call it only when kernel_supported(k).
KernelFn kernel_function(Kernel k);
UpdateFn update_function(Kernel k);
CopyHashFns copy_hash_functions(Kernel k);
// The kernel that checksum_xxh3_64 uses for long inputs, chosen once per process.
Kernel active_kernel();

// Defined in checksum.cc, checksum_avx2.cc and checksum_avx512.cc.
uint64_t xxh3_64_sse2(const void* data, uint64_t len);
uint64_t xxh3_64_avx2(const void* data, uint64_t len);
uint64_t xxh3_64_avx512(const void* data, uint64_t len);
void xxh3_update_sse2(void* state, const void* data, uint64_t len);
void xxh3_update_avx2(void* state, const void* data, uint64_t len);
void xxh3_update_avx512(void* state, const void* data, uint64_t len);
void copy_hash_blocks_sse2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks);
void copy_hash_blocks_avx2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks);
void copy_hash_blocks_avx512(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t blocks);
void copy_hash_tail_sse2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest);
void copy_hash_tail_avx2(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest);
void copy_hash_tail_avx512(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest);

}  // namespace velto::checksum_kernels
