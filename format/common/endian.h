// Little-endian, unaligned loads and stores of the fixed-width integers that every record of
// the file format is made of, and of the items of vector buffers; memcpy keeps them free of
// alignment and aliasing faults.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velto {

static_assert(std::endian::native == std::endian::little,
              "the format's records are read and written as host integers");

// A value of any trivially copyable type from memory without an alignment promise (vector
// buffers and file images alike).
template <typename T>
inline T load_unaligned(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Item `index` of an array of T at `base` that carries no alignment promise.
template <typename T>
inline T load_item(const void* base, uint64_t index) {
  return load_unaligned<T>(static_cast<const uint8_t*>(base) + index * sizeof(T));
}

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
