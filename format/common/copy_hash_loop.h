// The fused copy and XXH3 accumulate loop, instantiated by each build of the checksum with its
// own stripe step. Included only after xxhash.h with XXH_INLINE_ALL, in a file compiled for the
// build's instruction set; it defines nothing with external linkage.
#pragma once

#include <cstdint>
#include <cstring>

#include "format/common/checksum_kernels.h"

namespace velto::checksum_kernels::copy_hash_loop {

// XXH3's default secret: 16 stripes a block, each taking the secret 8 bytes further on; the
// scramble takes its last 64 bytes, the input's last stripe those 7 bytes before.
inline constexpr uint64_t kStripe = 64;
inline constexpr uint64_t kStripesPerBlock = kCopyHashBlockBytes / kStripe;
inline constexpr uint64_t kSecretLimit = sizeof(XXH3_kSecret) - kStripe;
inline constexpr uint64_t kLastStripeSecret = kSecretLimit - 7;
static_assert(kStripesPerBlock == (sizeof(XXH3_kSecret) - kStripe) / 8);

// Step is a class with `static void stripe(uint64_t* acc, uint8_t* dst, const uint8_t* src,
// const uint8_t* secret)`: stores the stripe at src to dst and accumulates it.
template <class Step>
inline void blocks(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t count) {
  alignas(64) uint64_t a[8];
  std::memcpy(a, acc, sizeof(a));
  for (uint64_t b = 0; b < count; ++b) {
    for (uint64_t s = 0; s < kStripesPerBlock; ++s) {
      Step::stripe(a, dst + s * kStripe, src + s * kStripe, XXH3_kSecret + 8 * s);
    }
    XXH3_scrambleAcc(a, XXH3_kSecret + kSecretLimit);
    dst += kCopyHashBlockBytes;
    src += kCopyHashBlockBytes;
  }
  std::memcpy(acc, a, sizeof(a));
}

template <class Step>
inline void tail(uint64_t* acc, uint8_t* dst, const uint8_t* src, uint64_t rest) {
  alignas(64) uint64_t a[8];
  std::memcpy(a, acc, sizeof(a));
  const uint64_t stripes = (rest - 1) / kStripe;
  for (uint64_t s = 0; s < stripes; ++s) {
    Step::stripe(a, dst + s * kStripe, src + s * kStripe, XXH3_kSecret + 8 * s);
  }
  const uint64_t done = stripes * kStripe;
  std::memcpy(dst + done, src + done, rest - done);
  // The last stripe ends with the input and may reach back into bytes already copied.
  XXH3_accumulate_512(a, dst + rest - kStripe, XXH3_kSecret + kLastStripeSecret);
  std::memcpy(acc, a, sizeof(a));
}

}  // namespace velto::checksum_kernels::copy_hash_loop
