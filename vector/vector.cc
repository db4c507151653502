// The three process-wide shared buffers and the vector constructors. Buffers only grow; a
// replaced buffer is left in place, so every pointer handed out stays valid and unchanged.
#include "vector/vector.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vector/allocator.h"

namespace {

// Serves every request for zero entries.
alignas(8) const uint8_t kZeroBlock[8] = {};

struct SharedBuffer {
  std::atomic<uint32_t> capacity{0};  // entries (selections) or bytes (bitmap)
  std::atomic<void*> buffer{nullptr};
  std::mutex mutex;
};

SharedBuffer g_identity;
SharedBuffer g_zero_sel;
SharedBuffer g_zero_validity;

enum class Fill { kIdentity, kZero };

[[noreturn]] void die(const char* what, uint64_t need) {
  std::fprintf(stderr, "halvek: cannot grow the shared %s to %llu entries\n", what,
               static_cast<unsigned long long>(need));
  std::fflush(stderr);
  std::abort();
}

// `need` is in entries; `entry_bytes` is 4 for a selection and 1 for the bitmap.
const void* shared_buffer(SharedBuffer& b, uint32_t need, uint32_t entry_bytes, Fill fill,
                          const char* what) {
  if (b.capacity.load(std::memory_order_acquire) >= need) {
    return b.buffer.load(std::memory_order_acquire);
  }
  std::lock_guard<std::mutex> lock(b.mutex);
  uint32_t cap = b.capacity.load(std::memory_order_relaxed);
  if (cap >= need) return b.buffer.load(std::memory_order_relaxed);
  // Smallest 1024 * 2^k not below need, in 64 bits so that it cannot wrap.
  uint64_t grown = cap == 0 ? 1024 : cap;
  while (grown < need) grown *= 2;
  if (grown > UINT32_MAX) die(what, need);
  void* p = halvek_malloc(grown * entry_bytes);
  if (p == nullptr) die(what, need);
  if (fill == Fill::kIdentity) {
    uint32_t* sel = static_cast<uint32_t*>(p);
    for (uint64_t i = 0; i < grown; ++i) sel[i] = static_cast<uint32_t>(i);
  } else {
    std::memset(p, 0, grown * entry_bytes);
  }
  b.buffer.store(p, std::memory_order_release);
  b.capacity.store(static_cast<uint32_t>(grown), std::memory_order_release);
  return p;
}

}  // namespace

const char* selection_kind_name(uint8_t kind) {
  switch (kind) {
    case 0:
      return "CONSTANT";
    case 1:
      return "IDENTITY";
    case 2:
      return "STORED";
    default:
      return nullptr;
  }
}

extern "C" {

const uint32_t* halvek_identity_sel(uint32_t n) {
  if (n == 0) return reinterpret_cast<const uint32_t*>(kZeroBlock);
  return static_cast<const uint32_t*>(
      shared_buffer(g_identity, n, 4, Fill::kIdentity, "identity selection"));
}

const uint32_t* halvek_zero_sel(uint32_t n) {
  if (n == 0) return reinterpret_cast<const uint32_t*>(kZeroBlock);
  return static_cast<const uint32_t*>(
      shared_buffer(g_zero_sel, n, 4, Fill::kZero, "zero selection"));
}

const uint8_t* halvek_zero_validity(uint32_t n) {
  if (n == 0) return kZeroBlock;
  // Rows to bytes, rounded up to a multiple of 8; in 64 bits so that the largest row counts
  // do not wrap to a zero-byte request.
  uint32_t need = static_cast<uint32_t>(((uint64_t{n} + 7) / 8 + 7) & ~uint64_t{7});
  return static_cast<const uint8_t*>(
      shared_buffer(g_zero_validity, need, 1, Fill::kZero, "null bitmap"));
}

HalvekVector halvek_vector_from_dense(const void* data, uint32_t length, HalvekType type,
                                      const uint8_t* validity) {
  return HalvekVector{data,
                      halvek_identity_sel(length),
                      length,
                      length,
                      validity,
                      type,
                      static_cast<uint8_t>(SEL_IDENTITY | SEL_PERMUTATION)};
}

HalvekVector halvek_vector_from_constant(const void* data, uint32_t length, HalvekType type,
                                         const uint8_t* validity) {
  return HalvekVector{data, halvek_zero_sel(length), 1, length, validity, type, 0};
}

HalvekVector halvek_vector_from_dict(const void* data, uint32_t data_length, const uint32_t* codes,
                                     uint32_t length, HalvekType type, const uint8_t* validity) {
  return HalvekVector{data, codes, data_length, length, validity, type, 0};
}

}  // extern "C"
