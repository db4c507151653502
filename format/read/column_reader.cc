// Column reconstruction. Buffers are acquired into a local owner as they are made, so any
// failure releases everything made so far and leaves the caller's column untouched; values,
// validity and codes are decoded straight into the buffers the owner keeps.
#include "format/read/column_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "format/codecs/slot_check.h"
#include "format/common/cursor.h"
#include "format/read/section_ranges.h"
#include "vector/allocator.h"
#include "vector/page_advice.h"
#include "vector/string_block.h"
#include "vector/types.h"
#include "vector/vector.h"

namespace velto {

namespace {

using ull = unsigned long long;

// The shared selections hold at most 2^31 entries.
constexpr uint32_t kMaxSharedSelectionRows = 0x80000000u;
// The largest zeroed item made to back a constant column that stores no value.
constexpr uint64_t kMaxBackingItemBytes = 1 << 20;

// The one item behind every constant column without rows that stores no value, so that a file
// of many such columns costs what one does. No one writes through a vector's data. The owner
// does not hold it (VectorOwner and the vector library free an owner's data with halvek_free),
// and it is never freed, as the shared selections are not. Zero-initialised static storage that
// is never written stays the system's shared zero page: no resident memory, whatever its size.
alignas(64) uint8_t g_zero_item[kMaxBackingItemBytes];

// The exact product of two 64-bit sizes as decimal digits, for a message whose required size
// need not fit in 64 bits.
struct ProductDigits {
  char text[40];
};

ProductDigits product_digits(uint64_t a, uint64_t b) {
  __extension__ typedef unsigned __int128 Wide;
  Wide v = Wide{a} * b;
  char reversed[40];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  ProductDigits out;
  for (size_t i = 0; i < n; ++i) out.text[i] = reversed[n - 1 - i];
  out.text[n] = '\0';
  return out;
}

// A failure met after `ref` was found is reported only once its pending checksum, which the
// lookup would have proven first, has passed.
Status after_lookup(SectionRef* ref, const char* name, Status failure) {
  Status checksum = settle_checksum(ref, name);
  return checksum.ok() ? failure : checksum;
}

// Decodes a found section of plain_length == size bytes into a new buffer in *slot.
Status decode_owned(SectionRef* ref, const char* name, uint64_t size, uint32_t count,
                    uint64_t item_size, void** slot) {
  Status s = check_decodable(*ref, name);
  if (s.ok()) s = alloc_decode_buffer(size, slot);
  if (!s.ok()) return after_lookup(ref, name, std::move(s));
  return decode_section(*ref, name, count, item_size, *slot);
}

Status check_header(const ColumnEntry& e, const char* name) {
  switch (e.selection_kind) {
    case 1:  // IDENTITY
      if (e.data_length != e.length) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': selection_kind is IDENTITY but data_length (%u) != "
                           "length (%u)",
                           name, e.data_length, e.length);
      }
      if (e.value_order > 1) {
        return make_status(kReadMessageBuffer, kMalformed, "column '%s': unknown value_order %u",
                           name, e.value_order);
      }
      break;
    case 0:  // CONSTANT
      if (e.data_length != 1 && e.length != 0) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': selection_kind is CONSTANT but data_length is %u, not 1",
                           name, e.data_length);
      }
      [[fallthrough]];
    case 2:  // STORED
      if (e.value_order > 1) {
        return make_status(kReadMessageBuffer, kMalformed, "column '%s': unknown value_order %u",
                           name, e.value_order);
      }
      if (e.vector_flags & SEL_IDENTITY) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': SEL_IDENTITY is set but selection_kind is %u", name,
                           e.selection_kind);
      }
      if ((e.vector_flags & SEL_PERMUTATION) && e.data_length != e.length) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': SEL_PERMUTATION is set but data_length (%u) != length "
                           "(%u)",
                           name, e.data_length, e.length);
      }
      break;
    default:
      return make_status(kReadMessageBuffer, kMalformed, "column '%s': unknown selection_kind %u",
                         name, e.selection_kind);
  }
  // A column without stored codes reaches the constructors after a few bytes of file, and
  // they would then need a shared selection of `length` entries.
  const ValueKind kind = physical_type_traits(e.type).kind;
  if ((e.selection_kind != 2 || kind == ValueKind::kNone) && e.length > kMaxSharedSelectionRows) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': length %u is above %u, the most rows a shared selection "
                       "serves",
                       name, e.length, kMaxSharedSelectionRows);
  }
  // An ARRAY's data holds length + 1 offsets, so a stored value at or past length has none;
  // a column without rows reaches no stored value at all.
  if (kind == ValueKind::kArray && e.length > 0 && e.data_length > e.length) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': ARRAY data_length %u exceeds its %u rows", name, e.data_length,
                       e.length);
  }
  return Status::Ok();
}

Status check_required_kinds(const RowGroupView& view, const ColumnEntry& e, const char* name) {
  for (uint64_t i = e.first_section; i < uint64_t{e.first_section} + e.section_count; ++i) {
    const uint16_t kind = view.sections[i].kind;
    if (kind < kFirstIndexSectionKind && (kind < SECTION_DATA || kind > SECTION_ARENA)) {
      return make_status(kReadMessageBuffer, kUnsupportedSection,
                         "column '%s' carries required section kind %u, which this build does not "
                         "implement; the column cannot be reconstructed without it",
                         name, kind);
    }
  }
  return Status::Ok();
}

Status read_validity(const RowGroupView& view, const ColumnNode& node, void** slot) {
  const char* name = node.name.c_str();
  SectionRef ref;
  VELTO_RETURN_IF_ERROR(find_section(view, node, name, SECTION_VALIDITY, &ref, true));
  if (!ref.found) return Status::Ok();
  const uint64_t required = (uint64_t{node.entry.length} + 7) / 8;
  if (ref.plain_length != required) {
    return after_lookup(&ref, name,
                        make_status(kReadMessageBuffer, kMalformed,
                                    "column '%s': validity is %llu bytes but %u rows require %llu",
                                    name, ull(ref.plain_length), node.entry.length, ull(required)));
  }
  // A validity bitmap is never bit-packed or delta-encoded; decoding one as such would leave
  // every row null.
  if (ref.encoding == BITPACK || ref.encoding == DELTA_BITPACK) {
    return after_lookup(&ref, name,
                        make_status(kReadMessageBuffer, kMalformed,
                                    "column '%s': section kind %u uses encoding %u, which only "
                                    "selection and data sections carry",
                                    name, ref.kind, ref.encoding));
  }
  return decode_owned(&ref, name, required, 0, 0, slot);
}

// The first slot whose long payload does not lie inside an arena of `arena_bytes`, or `count`
// when every one does.
uint64_t first_slot_outside(const StringSlot* slots, uint64_t count, uint64_t arena_bytes) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t end = uint64_t{slots[i].offset} + slots[i].length;
    if (!slots[i].is_inline() && end > arena_bytes) return i;
  }
  return count;
}

// Decodes the slots and arena straight into one StringBlock, after proving every long slot's
// bytes lie inside the arena (or carry the elided trap value). Only the header and the room
// of a column without slots are zeroed: the decodes write everything else.
Status read_strings(const RowGroupView& view, const ColumnNode& node, VectorOwner* owner) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  SectionRef slots_ref;
  VELTO_RETURN_IF_ERROR(find_section(view, node, name, SECTION_SLOTS, &slots_ref, true));
  if (!slots_ref.found) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s' is string-typed but has no slot section", name);
  }
  uint64_t slot_bytes = 0;
  const bool fits = checked_mul(e.slot_count, sizeof(StringSlot), &slot_bytes);
  if (!fits || slots_ref.plain_length != slot_bytes) {
    // A failing decode is reported before the mismatch, so it is decoded aside to learn that.
    std::vector<uint8_t> slots;
    VELTO_RETURN_IF_ERROR(decode_section_bytes(slots_ref, name, &slots));
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': slot section is %llu bytes but %llu slots require %s", name,
                       ull(slots.size()), ull(e.slot_count),
                       product_digits(e.slot_count, sizeof(StringSlot)).text);
  }
  VELTO_RETURN_IF_ERROR(check_byte_section(&slots_ref, name));

  // The arena shares the block only when it will be kept as it is; every other case ends in a
  // failure that the arena's own decode, aside, reports in its turn below. Looking it up early
  // reads nothing but the image.
  SectionRef arena_ref;
  const Status arena_found = find_section(view, node, name, SECTION_ARENA, &arena_ref, true);
  SectionRef arena_plan = arena_ref;
  const bool arena_in_block = arena_found.ok() && arena_ref.found &&
                              arena_ref.plain_length == e.arena_used && e.payloads_elided == 0 &&
                              check_byte_section(&arena_plan, name).ok();
  const uint64_t arena_bytes = arena_in_block ? arena_plan.plain_length : 0;

  // Each size is at most PTRDIFF_MAX, so the sum fits.
  const uint64_t slot_room = slot_bytes == 0 ? sizeof(StringSlot) : slot_bytes;
  const uint64_t total = sizeof(StringBlock) + slot_room + arena_bytes;
  auto* raw = static_cast<uint8_t*>(halvek_malloc(total));
  if (raw == nullptr) {
    // The checksums left to the copies are proven first: a corrupt section is reported as
    // such, whatever memory it would need.
    VELTO_RETURN_IF_ERROR(settle_checksum(&slots_ref, name));
    if (arena_in_block) VELTO_RETURN_IF_ERROR(settle_checksum(&arena_plan, name));
    return make_status(kReadMessageBuffer, kOutOfMemory, "failed to allocate %zu string bytes",
                       static_cast<size_t>(total));
  }
  // The header, the slots (or their zeroed room) and the arena fill the block.
  advise_block_pages(raw, total, total);
  halvek_free(owner->data);
  owner->data = raw;
  auto* block = reinterpret_cast<StringBlock*>(raw);
  uint8_t* slot_copy = raw + sizeof(StringBlock);
  uint8_t* arena_copy = slot_copy + slot_room;
  std::memset(raw, 0, sizeof(StringBlock));
  // The slots are checked against the arena as each chunk is copied, while it is in cache; a
  // slot outside is reported only after the checks that come before it.
  bool outside = false;
  if (slot_bytes == 0) {
    std::memset(slot_copy, 0, slot_room);
  } else {
    const auto check_chunk = [&](const uint8_t* chunk, uint64_t len) {
      outside |= !long_slots_sound(reinterpret_cast<const StringSlot*>(chunk),
                                   len / sizeof(StringSlot), false, arena_bytes);
    };
    VELTO_RETURN_IF_ERROR(decode_section(slots_ref, name, 0, 0, slot_copy, check_chunk));
  }
  const auto* slots = reinterpret_cast<const StringSlot*>(slot_copy);

  if (e.data_length > e.slot_count) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': data_length %u exceeds slot count %llu", name, e.data_length,
                       ull(e.slot_count));
  }
  VELTO_RETURN_IF_ERROR(arena_found);
  bool check_bounds = true;
  if (arena_ref.found) {
    if (!arena_in_block) {
      std::vector<uint8_t> arena;
      VELTO_RETURN_IF_ERROR(decode_section_bytes(arena_ref, name, &arena));
      if (arena.size() != e.arena_used) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': arena section is %llu bytes but arena_used is %llu", name,
                           ull(arena.size()), ull(e.arena_used));
      }
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': payloads_elided is set but the file carries %llu arena "
                         "bytes",
                         name, ull(arena.size()));
    }
    if (arena_bytes != 0) {
      VELTO_RETURN_IF_ERROR(decode_section(arena_plan, name, 0, 0, arena_copy));
    }
  } else if (e.arena_used != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': arena_used is %llu but there is no arena section", name,
                       ull(e.arena_used));
  } else if (e.payloads_elided != 0) {
    check_bounds = false;
    // The ordered walk for the slot at fault only once the fast check has refused.
    const bool trapped = long_slots_sound(slots, e.slot_count, true, 0);
    for (uint64_t i = 0; !trapped && i < e.slot_count; ++i) {
      if (!slots[i].is_inline() && slots[i].offset != StringSlot::kElidedOffset) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': payloads_elided is set but slot %llu carries arena "
                           "offset %u instead of the elided trap value",
                           name, ull(i), slots[i].offset);
      }
    }
  }
  if (check_bounds && outside) {
    const uint64_t i = first_slot_outside(slots, e.slot_count, arena_bytes);
    if (i != e.slot_count) {
      const uint64_t end = uint64_t{slots[i].offset} + slots[i].length;
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu are "
                         "present",
                         name, ull(i), slots[i].offset, ull(end), ull(arena_bytes));
    }
  }
  block->slots = reinterpret_cast<StringSlot*>(slot_copy);
  block->arena = arena_bytes == 0 ? nullptr : arena_copy;
  block->slot_count = e.slot_count;
  block->arena_used = e.arena_used;
  block->arena_capacity = e.arena_used;
  block->validity = static_cast<const uint8_t*>(owner->validity);
  block->reserved_flag = 0;
  block->payloads_elided = e.payloads_elided;
  block->type = e.type;
  return Status::Ok();
}

// The type table decides how the values lie in the data section: strings in slots and arena,
// no values at all, one bit a value, length + 1 offsets, or data_length items of a fixed width.
// *zero_item is set when the vector's one claimed item is g_zero_item, which the owner does not
// hold.
Status read_values(const RowGroupView& view, const ColumnNode& node, VectorOwner* owner,
                   bool* zero_item) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  uint64_t required = 0;
  uint64_t item_size = 0;
  bool fits = true;
  uint64_t backing = 0;  // bytes of the one zeroed item behind a constant without values
  switch (physical_type_traits(e.type).kind) {
    case ValueKind::kString:
      return read_strings(view, node, owner);
    case ValueKind::kNone:
      return Status::Ok();
    case ValueKind::kBool:
      required = (uint64_t{e.data_length} + 7) / 8;
      break;
    case ValueKind::kArray:
      required = (uint64_t{e.length} + 1) * 4;
      break;
    default: {
      const uint64_t width = fixed_item_width(e.type, owner->logical);
      if (width == 0) {
        return make_status(kReadMessageBuffer, kUnsupportedType,
                           "column '%s': no fixed item width for physical type %u", name, e.type);
      }
      fits = checked_mul(e.data_length, width, &required);
      item_size = width;
      // A constant column without rows still claims one stored value.
      if (e.selection_kind == 0 && e.data_length == 0) {
        if (width > kMaxBackingItemBytes) {
          return make_status(kReadMessageBuffer, kMalformed,
                             "column '%s': its one constant item would be %llu bytes, above the "
                             "%llu this build backs a column without rows with",
                             name, ull(width), ull(kMaxBackingItemBytes));
        }
        backing = width;
      }
      break;
    }
  }
  SectionRef ref;
  VELTO_RETURN_IF_ERROR(find_section(view, node, name, SECTION_DATA, &ref, true));
  if (!ref.found) {
    return make_status(kReadMessageBuffer, kMalformed, "column '%s' has no data section", name);
  }
  if (!fits || ref.plain_length != required) {
    const ProductDigits shape =
        fits ? product_digits(required, 1) : product_digits(e.data_length, item_size);
    return after_lookup(&ref, name,
                        make_status(kReadMessageBuffer, kMalformed,
                                    "column '%s': data section decodes to %llu bytes but the "
                                    "declared shape requires %s",
                                    name, ull(ref.plain_length), shape.text));
  }
  if (backing > required) {
    // The section holds no bytes of values (required is 0); decoding it only proves it.
    Status s = check_decodable(ref, name);
    if (!s.ok()) return after_lookup(&ref, name, std::move(s));
    uint64_t nothing = 0;
    VELTO_RETURN_IF_ERROR(decode_section(ref, name, e.data_length, item_size, &nothing));
    *zero_item = true;
    return Status::Ok();
  }
  return decode_owned(&ref, name, required, e.data_length, item_size, &owner->data);
}

// Reads the codes of a STORED column, or proves that another kind stores none, and builds the
// vector with the constructor of its kind.
Status build_vector(const RowGroupView& view, const ColumnNode& node, VectorOwner* owner,
                    const void* values, HalvekVector* out) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  SectionRef ref;
  VELTO_RETURN_IF_ERROR(find_section(view, node, name, SECTION_SELECTION, &ref, true));
  const auto* validity = static_cast<const uint8_t*>(owner->validity);
  if (e.selection_kind == 2) {
    if (!ref.found) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': selection_kind is STORED but there is no selection section",
                         name);
    }
    const uint64_t required = uint64_t{e.length} * 4;
    if (ref.plain_length != required) {
      return after_lookup(&ref, name,
                          make_status(kReadMessageBuffer, kMalformed,
                                      "column '%s': selection decodes to %llu bytes but %u rows "
                                      "require %llu",
                                      name, ull(ref.plain_length), e.length, ull(required)));
    }
    VELTO_RETURN_IF_ERROR(decode_owned(&ref, name, required, e.length, 4, &owner->selection));
    const auto* codes = static_cast<const uint32_t*>(owner->selection);
    for (uint32_t row = 0; row < e.length; ++row) {
      if (codes[row] >= e.data_length) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "column '%s': selection[%u] == %u is out of range for data_length %u",
                           name, row, codes[row], e.data_length);
      }
    }
    *out = halvek_vector_from_dict(values, e.data_length, codes, e.length, e.type, validity);
    return Status::Ok();
  }
  if (ref.found) {
    return after_lookup(&ref, name,
                        make_status(kReadMessageBuffer, kMalformed,
                                    "column '%s': selection_kind is %u, which stores no selection "
                                    "section, but one is present",
                                    name, e.selection_kind));
  }
  // The constructors end the process when a shared selection cannot grow; asked first, we
  // can report it instead.
  const bool constant = e.selection_kind == 0;
  if (!(constant ? try_reserve_zero_sel(e.length) : try_reserve_identity_sel(e.length))) {
    return make_status(kReadMessageBuffer, kOutOfMemory,
                       "column '%s': the shared selection cannot grow to %u entries", name,
                       e.length);
  }
  *out = constant ? halvek_vector_from_constant(values, e.length, e.type, validity)
                  : halvek_vector_from_dense(values, e.length, e.type, validity);
  return Status::Ok();
}

// Reads the element column and proves that the parent's offsets address only its elements.
Status attach_elements(const RowGroupView& view, const ColumnNode& node, VectorOwner* owner) {
  const char* name = node.name.c_str();
  if (node.children.size() != 1) {
    return make_status(kReadMessageBuffer, kMalformed, "column '%s': ARRAY with %zu children", name,
                       node.children.size());
  }
  MorselColumn child;
  VELTO_RETURN_IF_ERROR(read_column(view, node.children[0], &child));
  const auto* offsets = static_cast<const int32_t*>(owner->data);
  const uint32_t elements = child.vector.length;
  for (uint64_t i = 0; i <= node.entry.length; ++i) {
    const int32_t offset = offsets[i];
    if (offset < 0) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': array offset[%u] is negative (%d)", name,
                         static_cast<uint32_t>(i), offset);
    }
    if (i > 0 && offset < offsets[i - 1]) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': array offsets are not monotonic (offset[%u] == %d follows "
                         "%d)",
                         name, static_cast<uint32_t>(i), offset, offsets[i - 1]);
    }
    if (static_cast<uint32_t>(offset) > elements) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': array offset[%u] == %d addresses past the %u child elements",
                         name, static_cast<uint32_t>(i), offset, elements);
    }
  }
  owner->child = new VectorOwner(std::move(*child.owner));
  return Status::Ok();
}

// The kinds that read_column looks up in a node's data slice, in the order it looks them up.
struct KindsRead {
  uint16_t kinds[4];
  int count;
};

KindsRead kinds_read(uint32_t type) {
  switch (physical_type_traits(type).kind) {
    case ValueKind::kString:
      return {{SECTION_VALIDITY, SECTION_SLOTS, SECTION_ARENA, SECTION_SELECTION}, 4};
    case ValueKind::kNone:
      return {{SECTION_VALIDITY, SECTION_SELECTION, 0, 0}, 2};
    default:
      return {{SECTION_VALIDITY, SECTION_DATA, SECTION_SELECTION, 0}, 3};
  }
}

// Adds the stored bytes of the sections that read_column decodes for the node and its element
// column, as far as the checks that it makes of their entries before decoding pass. False at
// the first that fails, where the read itself stops, so that the read reports that failure as
// it always has unless the sections before it already share bytes.
bool add_read_ranges(const RowGroupView& view, const ColumnNode& node, RangeSink* ranges) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  if (!check_header(e, name).ok() ||
      !check_slice(name, "", e.first_section, e.section_count, view.sections.size()).ok() ||
      !check_required_kinds(view, e, name).ok()) {
    return false;
  }
  const KindsRead read = kinds_read(e.type);
  const uint64_t end = uint64_t{e.first_section} + e.section_count;
  for (int k = 0; k < read.count; ++k) {
    bool found = false;
    for (uint64_t i = e.first_section; i < end; ++i) {
      const SectionEntry& s = view.sections[i];
      if (s.kind != read.kinds[k]) continue;
      // A second section of a kind is refused by the lookup, as an unsound entry is.
      if (found || !section_entry_sound(view, s)) return false;
      found = true;
      ranges->add(s, name);
    }
  }
  if (physical_type_traits(e.type).kind != ValueKind::kArray) return true;
  return node.children.size() == 1 && add_read_ranges(view, node.children[0], ranges);
}

}  // namespace

Status check_reads_disjoint(const RowGroupView& view, const std::vector<ColumnNode>& columns,
                            const std::vector<const ColumnNode*>& chosen, uint64_t rows) {
  return check_disjoint([&](RangeSink& ranges) {
    // A column asked for twice is one entry: its sections are counted once.
    std::vector<bool> counted(columns.size());
    for (const ColumnNode* node : chosen) {
      if (node->entry.length != rows) break;  // read_morsel refuses it before reading it
      const auto at = static_cast<size_t>(node - columns.data());
      if (counted[at]) continue;
      counted[at] = true;
      if (!add_read_ranges(view, *node, &ranges)) break;
    }
  });
}

Status read_column(const RowGroupView& view, const ColumnNode& node, MorselColumn* out) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  VELTO_RETURN_IF_ERROR(check_header(e, name));
  VELTO_RETURN_IF_ERROR(
      check_slice(name, "", e.first_section, e.section_count, view.sections.size()));
  VELTO_RETURN_IF_ERROR(check_required_kinds(view, e, name));

  VectorOwner owner;
  if (e.has_logical != 0) owner.logical = logical_type_intern(node.logical);
  VELTO_RETURN_IF_ERROR(read_validity(view, node, &owner.validity));
  bool zero_item = false;
  VELTO_RETURN_IF_ERROR(read_values(view, node, &owner, &zero_item));
  HalvekVector vector{};
  VELTO_RETURN_IF_ERROR(
      build_vector(view, node, &owner, zero_item ? g_zero_item : owner.data, &vector));
  vector.flags = e.vector_flags;
  owner.vector = vector;
  if (physical_type_traits(e.type).kind == ValueKind::kArray) {
    VELTO_RETURN_IF_ERROR(attach_elements(view, node, &owner));
  }

  std::shared_ptr<VectorOwner> shared = make_shared_owner(std::move(owner));
  out->vector = shared->vector;
  out->owner = std::move(shared);
  return Status::Ok();
}

}  // namespace velto
