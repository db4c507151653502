// The three process-wide shared buffers and the vector constructors. Buffers only grow; a
// replaced buffer is left in place, so every pointer handed out stays valid and unchanged.
#include "vector/vector.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vector/allocator.h"

namespace {

// Serves every request for zero entries. Declared as 32-bit words so that it can be read as a
// selection without type punning; the bitmap reads it as bytes.
alignas(8) const uint32_t kZeroBlock[2] = {};

struct SharedBuffer {
  std::atomic<uint32_t> capacity{0};  // entries (selections) or bytes (bitmap)
  std::atomic<void*> buffer{nullptr};
  std::mutex mutex;
  // Replaced buffers, still read through pointers handed out earlier. Listing them keeps them
  // reachable, so that leak checkers do not report them. Capacities run from 2^10 to 2^31,
  // so there are at most 21.
  void* replaced[21] = {};
  int replaced_count = 0;
};

SharedBuffer g_identity;
SharedBuffer g_zero_sel;
SharedBuffer g_zero_validity;

enum class Fill { kIdentity, kZero };

// What a shared buffer is, for the message of a buffer that cannot grow.
struct BufferKind {
  const char* name;
  const char* unit;      // what capacity counts
  uint32_t entry_bytes;  // 4 for a selection, 1 for the bitmap
  Fill fill;
};

constexpr BufferKind kIdentityKind{"identity selection", "entries", 4, Fill::kIdentity};
constexpr BufferKind kZeroSelKind{"zero selection", "entries", 4, Fill::kZero};
constexpr BufferKind kValidityKind{"all-null validity bitmap", "bytes", 1, Fill::kZero};

// Callers rely on never getting null or a short buffer, and cannot be told of a failure, so a
// buffer that cannot grow ends the process.
[[noreturn]] void cannot_grow(const BufferKind& kind, uint32_t need, const char* reason) {
  std::fprintf(stderr, "halvek: cannot grow the shared %s to %u %s: %s\n", kind.name, need,
               kind.unit, reason);
  std::fflush(stderr);
  std::abort();
}

// Null when the buffer cannot grow and the caller asked to be told rather than end the process.
const void* shared_buffer(SharedBuffer& b, uint32_t need, const BufferKind& kind,
                          bool end_on_failure = true) {
  if (b.capacity.load(std::memory_order_acquire) >= need) {
    return b.buffer.load(std::memory_order_acquire);
  }
  std::lock_guard<std::mutex> lock(b.mutex);
  // Another thread may have grown it while this one waited for the lock.
  uint32_t cap = b.capacity.load(std::memory_order_relaxed);
  if (cap >= need) return b.buffer.load(std::memory_order_relaxed);
  // Smallest 1024 * 2^k not below need, in 64 bits so that it cannot wrap; a selection of
  // more than 2^31 entries would need a capacity of 2^32, which does not fit.
  uint64_t grown = cap == 0 ? 1024 : cap;
  while (grown < need) grown *= 2;
  if (grown > UINT32_MAX) {
    if (!end_on_failure) return nullptr;
    cannot_grow(kind, need, "beyond the 32-bit capacity limit");
  }
  void* p = halvek_malloc(grown * kind.entry_bytes);
  if (p == nullptr) {
    if (!end_on_failure) return nullptr;
    cannot_grow(kind, need, "out of memory");
  }
  if (kind.fill == Fill::kIdentity) {
    uint32_t* sel = static_cast<uint32_t*>(p);
    for (uint64_t i = 0; i < grown; ++i) sel[i] = static_cast<uint32_t>(i);
  } else {
    std::memset(p, 0, grown * kind.entry_bytes);
  }
  if (cap != 0) b.replaced[b.replaced_count++] = b.buffer.load(std::memory_order_relaxed);
  // Buffer before capacity: a reader that sees the new capacity also sees the new buffer.
  b.buffer.store(p, std::memory_order_release);
  b.capacity.store(static_cast<uint32_t>(grown), std::memory_order_release);
  return p;
}

// Rows to bitmap bytes, rounded up to a multiple of 8; in 64 bits so that the largest row
// counts do not wrap to a zero-byte request.
uint32_t validity_bytes(uint32_t n) {
  return static_cast<uint32_t>(((uint64_t{n} + 7) / 8 + 7) & ~uint64_t{7});
}

// The most entries a shared selection serves: one more doubling would not fit in 32 bits.
constexpr uint32_t kMaxSelectionEntries = 0x80000000u;

// Whether `bound`, a function as this module's code sees it through the dynamic symbol table,
// is the definition in this module (the object that holds our buffers) rather than one that
// a library loaded earlier into the global scope put in its place.
bool bound_here(const void* bound) {
  Dl_info ours{};
  Dl_info theirs{};
  if (dladdr(&g_identity, &ours) == 0 || dladdr(bound, &theirs) == 0) return true;
  return ours.dli_fbase == theirs.dli_fbase;
}

// Grows our buffer for n entries, unless the constructors' calls bind to another library's
// definition: its buffer is then the one they use, and growing ours would serve nothing.
bool try_reserve_selection(SharedBuffer& b, uint32_t n, const BufferKind& kind, bool here) {
  if (!here) return n <= kMaxSelectionEntries;
  return n == 0 || shared_buffer(b, n, kind, false) != nullptr;
}

}  // namespace

bool try_reserve_identity_sel(uint32_t n) {
  // The binding is settled when the module is loaded, so it is looked up once.
  static const bool here = bound_here(reinterpret_cast<const void*>(&halvek_identity_sel));
  return try_reserve_selection(g_identity, n, kIdentityKind, here);
}

bool try_reserve_zero_sel(uint32_t n) {
  static const bool here = bound_here(reinterpret_cast<const void*>(&halvek_zero_sel));
  return try_reserve_selection(g_zero_sel, n, kZeroSelKind, here);
}

bool try_reserve_zero_validity(uint32_t n) {
  return n == 0 ||
         shared_buffer(g_zero_validity, validity_bytes(n), kValidityKind, false) != nullptr;
}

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
  if (n == 0) return kZeroBlock;
  return static_cast<const uint32_t*>(shared_buffer(g_identity, n, kIdentityKind));
}

const uint32_t* halvek_zero_sel(uint32_t n) {
  if (n == 0) return kZeroBlock;
  return static_cast<const uint32_t*>(shared_buffer(g_zero_sel, n, kZeroSelKind));
}

const uint8_t* halvek_zero_validity(uint32_t n) {
  if (n == 0) return reinterpret_cast<const uint8_t*>(kZeroBlock);
  return static_cast<const uint8_t*>(
      shared_buffer(g_zero_validity, validity_bytes(n), kValidityKind));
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

const uint32_t* identity_sel_if_held(uint32_t n) {
  if (n == 0 || g_identity.capacity.load(std::memory_order_acquire) < n) return nullptr;
  // Stored before its capacity: at least as long as the capacity just read.
  return static_cast<const uint32_t*>(g_identity.buffer.load(std::memory_order_acquire));
}

bool selection_is_shared_identity(const HalvekVector& vector) {
  if ((vector.flags & SEL_IDENTITY) == 0 || vector.length == 0) return false;
  // A vector that points at the shared buffer was built with it at least this long already.
  const uint32_t* shared = identity_sel_if_held(vector.length);
  return shared != nullptr && vector.selection == shared;
}
