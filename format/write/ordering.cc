// Value ordering: the codes' check and the dispatch on the type, and the phases that do not
// depend on the value kind. The kinds' phases are in ordering_phases.h.
#include "format/write/ordering.h"

#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "format/common/endian.h"
#include "format/write/ordering_phases.h"
#include "vector/allocator.h"
#include "vector/string_block.h"

namespace velto {

namespace ordering {

uint64_t placement_multiplier() {
  static const uint64_t multiplier = [] {
    uint64_t r = 0;
    if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(r))) {
      // Without the kernel's pool (early in boot, or in a sandbox without the call): what
      // differs between processes and runs, mixed so that every bit depends on all of it.
      r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&r);
      r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9u;
      r = (r ^ (r >> 27)) * 0x94D049BB133111EBu;
      r ^= r >> 31;
    }
    return r | 1;
  }();
  return multiplier;
}

// Each valid row's new code, the rank of its value; returns the flags that go with them.
uint8_t selection_phase(const HalvekVector& v, const Referenced& ref, Candidates& c, const Ranks& r,
                        bool merge, uint64_t d, std::vector<uint32_t>& selection) {
  const uint32_t length = v.length;
  uint32_t* of = c.of.get();
  // Many ranks no longer stay in cache: fold them into the candidates in one sequential pass,
  // so that each row costs one lookup.
  bool direct = !merge;
  if (merge && r.rank_of.size() > (1u << 16)) {
    ref.for_each([&](uint32_t p) { of[p] = r.rank_of[of[p]]; });
    direct = true;
  }
  auto fill = [&](auto rank_at) {
    const uint32_t* sel = v.selection;
    for (uint32_t row = 0; row < length; ++row) {
      if (row_valid(v.validity, row)) selection[row] = rank_at(sel[row]);
    }
  };
  if (direct) {
    fill([&](uint32_t s) { return of[s]; });
  } else {
    fill([&](uint32_t s) { return r.rank_of[of[s]]; });
  }

  // d distinct values among `length` rows leave no row null or repeated.
  uint8_t flags = static_cast<uint8_t>((v.flags & 0x30) | kFlagsOrdered);
  if (d == length) {
    flags |= SEL_PERMUTATION;
    uint32_t row = 0;
    while (row < length && selection[row] == row) ++row;
    if (row == length) flags |= SEL_IDENTITY;
  }
  return flags;
}

// Frees what `out` held and hands it the new dictionary and selection.
void install_phase(bool strings, Dictionary& dict, std::vector<uint32_t>& selection, uint64_t d,
                   uint8_t flags, OrderedColumn* out) {
  halvek_free(out->values);
  out->values = dict.values;
  if (strings) {
    halvek_free(out->arena);
    out->arena = dict.arena;
    out->arena_bytes = dict.arena_bytes;
    out->slot_count = d;
  }
  out->selection = std::move(selection);
  out->data_length = static_cast<uint32_t>(d);
  out->vector_flags = flags;
  out->ordered = true;
}

namespace {

template <bool kValidity>
bool mark_referenced(const HalvekVector& v, Referenced& ref, uint32_t* bad_row) {
  const uint32_t* sel = v.selection;
  const uint32_t limit = v.data_length;
  uint64_t* bits = ref.bits.data();
  uint64_t valid = 0;
  for (uint32_t row = 0; row < v.length; ++row) {
    if constexpr (kValidity) {
      if (((v.validity[row >> 3] >> (row & 7)) & 1) == 0) continue;
    }
    const uint32_t c = sel[row];
    if (c >= limit) {
      *bad_row = row;
      return false;
    }
    bits[c >> 6] |= uint64_t{1} << (c & 63);
    ++valid;
  }
  ref.valid_rows = valid;
  return true;
}

// The same marks for a selection known to be the identity (selection_is_shared_identity) with
// data_length at least length: each valid row marks its own position, so the marks are the
// validity bits (every row's without them), read a word at a time instead of a code a row.
// The valid rows are then as many as the marks, which the caller counts.
void mark_identity(const HalvekVector& v, Referenced& ref) {
  uint64_t* bits = ref.bits.data();
  const uint32_t whole = v.length / 64;
  for (uint32_t w = 0; w < whole; ++w) {
    bits[w] = v.validity != nullptr ? load_u64_le(v.validity + uint64_t{w} * 8) : ~uint64_t{0};
  }
  const uint32_t rest = v.length % 64;
  if (rest != 0) {
    uint64_t last = (uint64_t{1} << rest) - 1;
    if (v.validity != nullptr) {
      uint64_t held = 0;
      for (uint32_t b = 0; b < (rest + 7) / 8; ++b) {
        held |= uint64_t{v.validity[uint64_t{whole} * 8 + b]} << (8 * b);
      }
      last &= held;
    }
    bits[whole] = last;
  }
}

// A referenced long string must lie within the arena, which must exist.
bool string_block_usable(const StringBlock& block, const HalvekVector& v, const Referenced& ref) {
  if (v.data_length > block.slot_count || block.slots == nullptr) return false;
  bool usable = true;
  const auto* slots = reinterpret_cast<const uint8_t*>(block.slots);
  ref.for_each([&](uint32_t p) {
    const uint8_t* s = slots + uint64_t{p} * sizeof(StringSlot);
    const uint32_t len = load_unaligned<uint32_t>(s);
    if (len <= StringSlot::kInlineMax) return;
    const uint64_t end = uint64_t{load_unaligned<uint32_t>(s + 12)} + len;
    if (block.arena == nullptr || end > block.arena_used) usable = false;
  });
  return usable;
}

}  // namespace

}  // namespace ordering

using ordering::mark_identity;
using ordering::mark_referenced;
using ordering::Referenced;
using ordering::string_block_usable;

bool type_is_orderable(HalvekType t) {
  return physical_type_traits(t).orderable;
}

Status order_column(const HalvekVector& vector, const LogicalType* /*logical*/, const char* name,
                    OrderedColumn* out) {
  out->ordered = false;
  const HalvekType type = vector.type;
  if (!type_is_orderable(type)) return Status::Ok();
  const auto* block = static_cast<const StringBlock*>(vector.data);
  if (is_string_type(type) && (block == nullptr || block->payloads_elided != 0)) {
    return Status::Ok();
  }
  // Rows without a selection are refused by the writer's own checks.
  if (vector.length > 0 && vector.selection == nullptr) return Status::Ok();

  Referenced ref;
  ref.bits.assign((uint64_t{vector.data_length} + 63) / 64, 0);
  uint32_t bad_row = 0;
  bool in_range = true;
  const bool identity = vector.data_length >= vector.length && selection_is_shared_identity(vector);
  if (identity) {
    mark_identity(vector, ref);
  } else {
    in_range = vector.validity != nullptr ? mark_referenced<true>(vector, ref, &bad_row)
                                          : mark_referenced<false>(vector, ref, &bad_row);
  }
  if (!in_range) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': selection[%u] == %u is out of range for data_length %u", name,
                       bad_row, vector.selection[bad_row], vector.data_length);
  }
  for (const uint64_t w : ref.bits) ref.count += static_cast<uint64_t>(std::popcount(w));
  if (identity) ref.valid_rows = ref.count;
  if (ref.count == 0) return Status::Ok();

  Status status;
  const bool fixed = visit_fixed_width(type, [&](auto tag) {
    status = ordering::order_fixed<typename decltype(tag)::type>(vector, name, ref, out);
  });
  if (fixed) return status;
  // The orderable types without a fixed width are the strings. The writer checks string blocks
  // only after ordering; a block whose referenced slots do not lie within it is left unordered
  // for those checks to report.
  if (!string_block_usable(*block, vector, ref)) return Status::Ok();
  return ordering::order_strings(vector, name, *block, ref, out);
}

}  // namespace velto
