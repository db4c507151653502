// Little-endian, unaligned loads and stores of the fixed-width integers that every record of
// the file format is made of; memcpy keeps them free of alignment and aliasing faults.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velto {

static_assert(std::endian::native == std::endian::little,
              "the format's records are read and written as host integers");

inline uint16_t load_u16_le(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t load_u32_le(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t load_u64_le(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void store_u16_le(void* p, uint16_t v) {
  std::memcpy(p, &v, sizeof(v));
}
inline void store_u32_le(void* p, uint32_t v) {
  std::memcpy(p, &v, sizeof(v));
}
inline void store_u64_le(void* p, uint64_t v) {
  std::memcpy(p, &v, sizeof(v));
}

}  // namespace velto
