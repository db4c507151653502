// SipHash-1-3 under a key drawn at random once per process: the hash of tables keyed by what
// a file holds, whose contents an author could otherwise choose to land in one bucket.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

namespace halvek_siphash {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace halvek_siphash

// SipHash-c-d of `n` bytes at `data`; the rounds are parameters so that the published test
// vectors of SipHash-2-4 check the same code that runs as SipHash-1-3.
template <int kCompress, int kFinal>
inline uint64_t siphash(const SipKey& key, const void* data, size_t n) {
  using halvek_siphash::load_le64;
  halvek_siphash::State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                          key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto* p = static_cast<const uint8_t*>(data);
  const uint8_t* const end = p + (n & ~size_t{7});
  for (; p != end; p += 8) {
    const uint64_t m = load_le64(p);
    s.v3 ^= m;
    for (int i = 0; i < kCompress; ++i) s.round();
    s.v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  s.v3 ^= last;
  for (int i = 0; i < kCompress; ++i) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinal; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline uint64_t siphash13(const SipKey& key, const void* data, size_t n) {
  return siphash<1, 3>(key, data, n);
}

// 128 bits from the kernel's generator. Where it cannot give them at once (a kernel without
// getrandom, a pool not yet seeded early in boot) the key falls back to what differs between
// processes and runs, which no file can know in advance either.
inline SipKey random_sip_key() {
  SipKey key{};
  size_t got = 0;
  auto* out = reinterpret_cast<unsigned char*>(&key);
  while (got < sizeof(key)) {
    const ssize_t r = getrandom(out + got, sizeof(key) - got, GRND_NONBLOCK);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got < sizeof(key)) {
    const uint64_t clock =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const SipKey mix{reinterpret_cast<uintptr_t>(&key), reinterpret_cast<uintptr_t>(&getrandom)};
    key.k0 ^= siphash13(mix, &clock, sizeof(clock));
    key.k1 ^= siphash13(SipKey{mix.k1, clock}, &mix, sizeof(mix));
  }
  return key;
}

// A hasher of byte strings for standard containers, under the key it is given.
struct KeyedBytesHash {
  SipKey key;
  size_t operator()(std::string_view s) const { return siphash13(key, s.data(), s.size()); }
};
