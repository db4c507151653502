// Column encoding: validation, ordering and statistics, the selection scan, the data sections
// by type, validity, selections, zone maps and bloom filters, then the element column.
#include "format/write/column_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "format/codecs/bitpack.h"
#include "format/codecs/bloom.h"
#include "format/codecs/codec.h"
#include "format/codecs/delta.h"
#include "format/codecs/slot_check.h"
#include "format/common/checksum.h"
#include "format/common/copy_hash.h"
#include "format/common/cursor.h"
#include "format/write/ordering.h"
#include "format/write/selection_scan.h"
#include "format/write/statistics.h"
#include "vector/allocator.h"
#include "vector/string_block.h"
#include "vector/vector.h"

namespace velto {

namespace {

// How a physical type's values are stored, from the type table: the one place where the
// encoder decides by type.
enum class DataLayout {
  kFixed,    // data_length items of the type's item width (0: unsupported)
  kBitmap,   // booleans, one bit per stored value
  kOffsets,  // ARRAY: length + 1 signed 32-bit offsets into the element column
  kStrings,  // slots, then the arena
  kNone,     // type 101: no values and no validity
};

struct TypeEncoding {
  DataLayout layout;
  bool needs_descriptor;  // the stored bits mean nothing without the logical descriptor
};

TypeEncoding type_encoding(HalvekType type) {
  const PhysicalTypeTraits traits = physical_type_traits(type);
  const bool needs = traits.needs_logical;
  switch (traits.kind) {
    case ValueKind::kString:
      return {DataLayout::kStrings, needs};
    case ValueKind::kBool:
      return {DataLayout::kBitmap, needs};
    case ValueKind::kArray:
      return {DataLayout::kOffsets, needs};
    case ValueKind::kNone:
      return {DataLayout::kNone, needs};
    default:
      return {DataLayout::kFixed, needs};
  }
}

// Frees the ordered column's buffers on every path out of encode_column.
struct OrderedRelease {
  OrderedColumn* column;
  ~OrderedRelease() {
    halvek_free(column->values);
    halvek_free(column->arena);
  }
};

// Hands each piece of the copy to the caller's check while it is still in cache.
template <class ChunkSound>
struct CheckedPieces {
  const ChunkSound* chunk_sound;

  static bool piece(void* context, const uint8_t*, uint64_t done, uint64_t n) {
    return (*static_cast<CheckedPieces*>(context)->chunk_sound)(done, n);
  }
};

// Appends the bytes and sets their checksum, each stripe hashed from the registers that copy it
// (copy_hash). `chunk_sound(done, n)` sees each chunk of source bytes [done, done + n) once it
// is copied, while it is still in cache; when it refuses one, the image is cut back to its size
// on entry and false is returned. Chunks are multiples of 16 bytes, so they never split a slot.
// The image grows by the whole section uninitialised (ImageBytes), and the copy then writes
// every byte of it; a refused copy takes the section back out, so no unwritten byte stays.
template <class ChunkSound>
bool append_hashed_checked(ImageBytes* out, const void* bytes, uint64_t length,
                           const ChunkSound& chunk_sound, uint64_t* checksum) {
  const size_t begin = out->size();
  // The section is reserved with its row group; where that reservation failed, the image
  // grows as appending would grow it, so that the copy's destination stays where it is.
  if (out->capacity() - begin < length) {
    out->reserve(std::max<uint64_t>(begin + length, 2 * out->capacity()));
  }
  out->resize(begin + length);
  CheckedPieces<ChunkSound> checked{&chunk_sound};
  if (!copy_hash(out->data() + begin, bytes, length, checksum, CheckedPieces<ChunkSound>::piece,
                 &checked)) {
    out->resize(begin);
    return false;
  }
  return true;
}

uint64_t append_hashed(ImageBytes* out, const void* bytes, uint64_t length) {
  uint64_t checksum = 0;
  append_hashed_checked(
      out, bytes, length, [](uint64_t, uint64_t) { return true; }, &checksum);
  return checksum;
}

// True when the first `length` bits are all set; later bits do not matter.
bool all_rows_valid(const uint8_t* bits, uint32_t length) {
  const size_t whole = length / 8;
  size_t i = 0;
  for (; i + 8 <= whole; i += 8) {
    uint64_t word;
    std::memcpy(&word, bits + i, sizeof(word));
    if (word != ~uint64_t{0}) return false;
  }
  for (; i < whole; ++i) {
    if (bits[i] != 0xFF) return false;
  }
  const uint32_t rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>((1u << rest) - 1);
  return (bits[whole] & mask) == mask;
}

// Decides IDENTITY, CONSTANT or STORED, and checks every code against data_length so that
// neither the zone map nor the bit-packer meets a code that does not select a stored value.
// The first code out of range fails the column whatever the kind would have been. Every code
// is visited anyway, so one pass without early exits tests all three properties at once.
Status scan_selection(const char* name, const uint32_t* codes, uint32_t length,
                      uint32_t data_length, uint8_t* kind) {
  const SelectionScan scan = scan_selection_codes(codes, length, data_length);
  if (scan.out_of_range) {
    uint32_t bad = 0;
    while (codes[bad] < data_length) ++bad;
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': selection[%u] == %u is out of range for data_length %u", name,
                       bad, codes[bad], data_length);
  }
  // A single row with code 0 is both; it counts as the identity.
  if (scan.identity) {
    if (data_length != length) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': selection is the identity but data_length (%u) != "
                         "length (%u)",
                         name, data_length, length);
    }
    *kind = static_cast<uint8_t>(SelectionKind::IDENTITY);
  } else if (scan.zeros) {
    if (data_length != 1) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': every selection code is 0 but data_length is %u, so %u "
                         "data values are unreachable",
                         name, data_length, data_length - 1);
    }
    *kind = static_cast<uint8_t>(SelectionKind::CONSTANT);
  } else {
    *kind = static_cast<uint8_t>(SelectionKind::STORED);
  }
  return Status::Ok();
}

// The block as the vector hands it over, before its slots are looked at.
Status check_block_shape(const char* name, const StringBlock* block, uint32_t data_length) {
  if (block == nullptr) {
    return make_status(kWriteMessageBuffer, kMalformed, "column '%s': string vector has null data",
                       name);
  }
  if (block->slot_count < data_length) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': data_length %u exceeds slot count %llu", name, data_length,
                       static_cast<unsigned long long>(block->slot_count));
  }
  if (block->slot_count != 0 && block->slots == nullptr) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': %llu slots but null slot array", name,
                       static_cast<unsigned long long>(block->slot_count));
  }
  return Status::Ok();
}

// The first long slot of [first, end) that lies outside the arena, or lacks the trap offset
// when the payloads were left out.
Status check_long_slots(const char* name, const StringBlock* block, uint64_t first, uint64_t end) {
  for (uint64_t i = first; i < end; ++i) {
    const StringSlot& slot = block->slots[i];
    if (slot.is_inline()) continue;
    if (block->payloads_elided != 0) {
      if (slot.offset != StringSlot::kElidedOffset) {
        return make_status(kWriteMessageBuffer, kMalformed,
                           "column '%s': payloads_elided is set but slot %llu carries arena "
                           "offset %u, not the elided trap value",
                           name, static_cast<unsigned long long>(i), slot.offset);
      }
    } else if (uint64_t{slot.offset} + slot.length > block->arena_used) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu bytes "
                         "are used",
                         name, static_cast<unsigned long long>(i), slot.offset,
                         static_cast<unsigned long long>(uint64_t{slot.offset} + slot.length),
                         static_cast<unsigned long long>(block->arena_used));
    }
  }
  return Status::Ok();
}

// Every long slot, then the arena of a block whose payloads were left out.
Status check_slots(const char* name, const StringBlock* block) {
  const bool elided = block->payloads_elided != 0;
  if (!long_slots_sound(block->slots, block->slot_count, elided, block->arena_used)) {
    VELTO_RETURN_IF_ERROR(check_long_slots(name, block, 0, block->slot_count));
  }
  if (elided && block->arena_used != 0) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': payloads_elided is set but arena_used is %llu", name,
                       static_cast<unsigned long long>(block->arena_used));
  }
  return Status::Ok();
}

// The offsets as the reader will check them: none negative, none below the one before, none
// past the element column. The first need not be 0.
Status check_array_offsets(const char* name, const uint8_t* data, uint32_t length,
                           uint32_t child_length) {
  int32_t previous = 0;
  for (uint64_t i = 0; i <= length; ++i) {
    int32_t offset;
    std::memcpy(&offset, data + 4 * i, sizeof(offset));
    const auto index = static_cast<unsigned>(i);
    if (offset < 0) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': array offset[%u] is negative (%d)", name, index, offset);
    }
    if (i > 0 && offset < previous) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': array offsets are not monotonic (offset[%u] == %d follows "
                         "%d)",
                         name, index, offset, previous);
    }
    if (static_cast<uint32_t>(offset) > child_length) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': array offset[%u] == %d addresses past the %u child "
                         "elements",
                         name, index, offset, child_length);
    }
    previous = offset;
  }
  return Status::Ok();
}

// The gate of write_section: only plain data, validity, slots and arena sections of at least
// kCompressionThreshold bytes go through the codec.
bool compression_attempted(const SectionSink& sink, uint16_t kind, uint16_t encoding,
                           uint64_t length) {
  const bool compressible_kind = kind == SECTION_DATA || kind == SECTION_VALIDITY ||
                                 kind == SECTION_SLOTS || kind == SECTION_ARENA;
  return sink.codec != 0 && encoding == PLAIN && length >= kCompressionThreshold &&
         compressible_kind;
}

// The slots section of a block as it is handed over, each chunk of slots checked right after
// it is copied so that the slots cross memory once. A refused block leaves nothing of the
// section in the image, as though it had been checked before the first byte was appended.
Status append_checked_slots(SectionSink& sink, const char* name, const StringBlock* block) {
  const bool elided = block->payloads_elided != 0;
  Status fault = Status::Ok();
  const auto chunk_sound = [&](uint64_t done, uint64_t n) {
    const uint64_t first = done / sizeof(StringSlot);
    const uint64_t count = n / sizeof(StringSlot);
    if (long_slots_sound(block->slots + first, count, elided, block->arena_used)) return true;
    fault = check_long_slots(name, block, first, first + count);
    return false;
  };
  const uint64_t slot_bytes = block->slot_count * sizeof(StringSlot);
  SectionEntry entry{};
  entry.kind = SECTION_SLOTS;
  entry.encoding = PLAIN;
  entry.offset = sink.out->size();
  entry.stored_bytes = slot_bytes;
  entry.plain_bytes = slot_bytes;
  uint64_t checksum = 0;
  if (!append_hashed_checked(sink.out, block->slots, slot_bytes, chunk_sound, &checksum)) {
    return fault;
  }
  entry.checksum = checksum;
  sink.directory.push_back(entry);
  return Status::Ok();
}

Status write_string_sections(SectionSink& sink, const HalvekVector& vector,
                             const OrderedColumn& ordered, const char* name,
                             WriterColumnNode& node) {
  if (vector.length == 0) {
    // No stored values: an empty slots section, whatever the block holds.
    write_section(sink, SECTION_SLOTS, PLAIN, nullptr, 0, 0);
    return Status::Ok();
  }
  if (ordered.ordered) {
    node.slot_count = ordered.slot_count;
    node.arena_used = ordered.arena_bytes;
    node.arena_capacity = ordered.arena_bytes;
    node.payloads_elided = 0;
    const uint64_t slot_bytes = ordered.slot_count * sizeof(StringSlot);
    write_section(sink, SECTION_SLOTS, PLAIN, ordered.values, slot_bytes, slot_bytes);
    if (ordered.arena_bytes != 0) {
      write_section(sink, SECTION_ARENA, PLAIN, ordered.arena, ordered.arena_bytes,
                    ordered.arena_bytes);
    }
    return Status::Ok();
  }
  const auto* block = static_cast<const StringBlock*>(vector.data);
  VELTO_RETURN_IF_ERROR(check_block_shape(name, block, vector.data_length));
  const uint64_t slot_bytes = block->slot_count * sizeof(StringSlot);
  // The codec reads the slots again anyway, and a block that breaks the elided-arena rule
  // fails whatever its slots hold; both are checked before anything is appended.
  if (compression_attempted(sink, SECTION_SLOTS, PLAIN, slot_bytes) ||
      (block->payloads_elided != 0 && block->arena_used != 0)) {
    VELTO_RETURN_IF_ERROR(check_slots(name, block));
    write_section(sink, SECTION_SLOTS, PLAIN, block->slots, slot_bytes, slot_bytes);
  } else {
    VELTO_RETURN_IF_ERROR(append_checked_slots(sink, name, block));
  }
  node.slot_count = block->slot_count;
  node.arena_used = block->arena_used;
  node.arena_capacity = block->arena_capacity;
  node.payloads_elided = block->payloads_elided;
  if (block->arena_used != 0) {
    if (block->arena == nullptr) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': arena_used is %llu but the arena is null", name,
                         static_cast<unsigned long long>(block->arena_used));
    }
    write_section(sink, SECTION_ARENA, PLAIN, block->arena, block->arena_used, block->arena_used);
  }
  return Status::Ok();
}

Status write_data_sections(SectionSink& sink, const MorselColumn& column,
                           const LogicalType* logical, const OrderedColumn& ordered,
                           const char* name, WriterColumnNode& node) {
  const HalvekVector& vector = column.vector;
  const uint32_t data_length = node.data_length;
  switch (type_encoding(vector.type).layout) {
    case DataLayout::kStrings:
      return write_string_sections(sink, vector, ordered, name, node);
    case DataLayout::kBitmap: {
      const uint64_t bytes = (uint64_t{data_length} + 7) / 8;
      write_section(sink, SECTION_DATA, PLAIN, vector.data, bytes, bytes);
      return Status::Ok();
    }
    case DataLayout::kOffsets: {
      // length + 1 offsets bound the stored values, so a code at or above length would send
      // consumers past them.
      if (data_length > vector.length) {
        return make_status(kWriteMessageBuffer, kMalformed,
                           "column '%s': ARRAY data_length (%u) exceeds length (%u), but its "
                           "data holds only length + 1 offsets",
                           name, data_length, vector.length);
      }
      const auto* data = static_cast<const uint8_t*>(vector.data);
      // Without an element column the column fails once its own sections are written.
      if (column.owner && column.owner->child != nullptr) {
        VELTO_RETURN_IF_ERROR(
            check_array_offsets(name, data, vector.length, column.owner->child->vector.length));
      }
      const uint64_t bytes = 4 * (uint64_t{vector.length} + 1);
      write_section(sink, SECTION_DATA, PLAIN, data, bytes, bytes);
      return Status::Ok();
    }
    case DataLayout::kNone:
      return Status::Ok();
    case DataLayout::kFixed:
      break;
  }
  const uint64_t width = fixed_item_width(vector.type, logical);
  if (width == 0) {
    return make_status(kWriteMessageBuffer, kUnsupportedType,
                       "column '%s': no fixed item width for physical type %u", name, vector.type);
  }
  const uint64_t plain = uint64_t{data_length} * width;
  if (!ordered.ordered) {
    write_section(sink, SECTION_DATA, PLAIN, vector.data, plain, plain);
    return Status::Ok();
  }
  if (type_supports_delta(vector.type)) {
    std::vector<uint8_t> packed;
    if (delta_bitpack_encode(ordered.values, data_length, width, &packed)) {
      write_section(sink, SECTION_DATA, DELTA_BITPACK, packed.data(), packed.size(), plain);
      return Status::Ok();
    }
  }
  write_section(sink, SECTION_DATA, PLAIN, ordered.values, plain, plain);
  return Status::Ok();
}

// The chunk ranges that the statistics walk filled on its way, when it did.
struct WalkedRanges {
  std::vector<int64_t> lo, hi;
  bool held = false;
};

// Chunks of kZoneMapChunkRows rows, each with the smallest and largest ordinal of its valid
// rows, from the ranges that the statistics walk filled; false when some valid row has no
// ordinal, and the column then gets no zone map.
bool build_zone_map(const WalkedRanges& walked, std::vector<uint8_t>* out) {
  if (!walked.held) return false;
  const auto chunks = static_cast<uint32_t>(walked.lo.size());
  std::vector<uint8_t> bytes;
  bytes.reserve(kZoneMapHeaderBytes + kZoneChunkBytes * uint64_t{chunks});
  Sink sink(&bytes);
  sink.u32(kZoneMapChunkRows);
  sink.u32(chunks);
  for (uint32_t c = 0; c < chunks; ++c) {
    sink.i64(walked.lo[c]);
    sink.i64(walked.hi[c]);
  }
  *out = std::move(bytes);
  return true;
}

// The ordered strings as a block of their own, which the ordinal readers take.
StringBlock dictionary_block(const OrderedColumn& ordered, HalvekType type) {
  StringBlock block{};
  block.slots = static_cast<StringSlot*>(ordered.values);
  block.arena = ordered.arena;
  block.slot_count = ordered.slot_count;
  block.arena_used = ordered.arena_bytes;
  block.arena_capacity = ordered.arena_bytes;
  block.type = type;
  return block;
}

// The stored values of an ordered string column are those of its dictionary (each value that a
// valid row selects) and those at the positions no valid row selects, so hashing the dictionary
// and those positions gives the filter of every stored value without hashing each repeat.
bool ordered_string_bloom(const HalvekVector& vector, const OrderedColumn& ordered, double fpp,
                          std::vector<uint8_t>* out) {
  const auto* block = static_cast<const StringBlock*>(vector.data);
  const uint32_t count = vector.data_length;
  // Ordering has checked every valid row's code against data_length.
  std::vector<uint64_t> selected((uint64_t{count} + 63) / 64, 0);
  for (uint32_t row = 0; row < vector.length; ++row) {
    if (vector.validity != nullptr && ((vector.validity[row >> 3] >> (row & 7)) & 1) == 0) {
      continue;
    }
    const uint32_t code = vector.selection[row];
    selected[code >> 6] |= uint64_t{1} << (code & 63);
  }
  std::vector<uint64_t> hashes;
  hashes.reserve(ordered.slot_count);
  const auto hash_slot = [&](const StringSlot& slot, const uint8_t* arena) {
    uint64_t hash = 0;
    bloom_hash_value(slot.is_inline() ? slot.inline_bytes() : arena + slot.offset, slot.length,
                     &hash);
    hashes.push_back(hash);
  };
  const auto* dictionary = static_cast<const StringSlot*>(ordered.values);
  for (uint64_t i = 0; i < ordered.slot_count; ++i) hash_slot(dictionary[i], ordered.arena);
  for (uint32_t p = 0; p < count; ++p) {
    if (((selected[p >> 6] >> (p & 63)) & 1) != 0) continue;
    // Ordering proved only the slots that valid rows select: a long slot without an arena, or
    // reaching past it, has no bytes to hash, and the column gets no filter rather than a read
    // outside its arena.
    const StringSlot& slot = block->slots[p];
    if (!slot.is_inline() &&
        (block->arena == nullptr || uint64_t{slot.offset} + slot.length > block->arena_used)) {
      return false;
    }
    hash_slot(slot, block->arena);
  }
  return bloom_build_from_hashes(hashes, fpp, out);
}

bool offered_bloom(const SectionSink& sink, const std::string& name) {
  const std::unordered_set<std::string>* names = sink.bloom_names;
  return names == nullptr || names->empty() || names->count(name) != 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return checked_add(a, b, &r) ? r : std::numeric_limits<uint64_t>::max();
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return checked_mul(a, b, &r) ? r : std::numeric_limits<uint64_t>::max();
}

}  // namespace

void append_section(SectionSink& sink, uint16_t kind, uint16_t encoding, const void* bytes,
                    uint64_t length, uint64_t plain_bytes) {
  SectionEntry entry{};
  entry.kind = kind;
  entry.encoding = encoding;
  entry.offset = sink.out->size();
  entry.stored_bytes = length;
  entry.plain_bytes = plain_bytes;
  entry.checksum = append_hashed(sink.out, bytes, length);
  sink.directory.push_back(entry);
}

void write_section(SectionSink& sink, uint16_t kind, uint16_t encoding, const void* bytes,
                   uint64_t length, uint64_t plain_bytes) {
  if (compression_attempted(sink, kind, encoding, length)) {
    // Compressed straight into the image: no buffer of its own to fault in, fill and copy.
    ImageBytes* out = sink.out;
    const uint64_t offset = out->size();
    bool packed_ok = false;
    uint16_t packed_encoding = PLAIN;
    if (sink.codec == 1) {
      packed_ok = zstd_encode_append(bytes, length, sink.zstd_level, out);
      packed_encoding = ZSTD;
    } else if (sink.codec == 2) {
      packed_ok = lz4_encode_append(bytes, length, out);
      packed_encoding = LZ4;
    }
    if (packed_ok) {
      SectionEntry entry{};
      entry.kind = kind;
      entry.encoding = packed_encoding;
      entry.offset = offset;
      entry.stored_bytes = out->size() - offset;
      entry.plain_bytes = plain_bytes;
      entry.checksum = checksum_xxh3_64(out->data() + offset, entry.stored_bytes);
      sink.directory.push_back(entry);
      return;
    }
  }
  append_section(sink, kind, encoding, bytes, length, plain_bytes);
}

Status encode_column(SectionSink& sink, const MorselColumn& column, const std::string& name,
                     uint32_t field_id, const WriteOptions& options, bool top_level,
                     WriterColumnNode& node) {
  const HalvekVector& vector = column.vector;
  const char* cname = name.c_str();
  const TypeEncoding encoding = type_encoding(vector.type);

  node.name = name;
  node.name_length = static_cast<uint32_t>(name.size());
  node.field_id = field_id;
  node.type = vector.type;
  node.vector_flags = vector.flags;
  node.length = vector.length;
  // A column without rows stores no values, whatever its vector holds, so that it reads back.
  node.data_length = vector.length == 0 ? 0 : vector.data_length;
  node.value_order = 0;

  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  if (logical != nullptr) {
    // Field by field, so that the reserved bytes are stored as 0 whatever memory holds.
    LogicalType stored{};
    stored.kind = logical->kind;
    stored.unit = logical->unit;
    stored.offset_minutes = logical->offset_minutes;
    stored.precision = logical->precision;
    stored.scale = logical->scale;
    stored.dimension = logical->dimension;
    std::memcpy(node.logical, &stored, sizeof(stored));
    node.has_logical = 1;
  } else if (encoding.needs_descriptor) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': physical type %u requires a LogicalType descriptor and has "
                       "none — the stored bits would be uninterpretable",
                       cname, vector.type);
  }

  OrderedColumn ordered;
  const OrderedRelease release{&ordered};
  StringBlock dictionary{};  // an ordered string column's values, as a block
  // The column as its statistics and zone map read it: an ordered string column through its
  // dictionary and new codes, any other column as it is.
  HalvekVector by_dictionary = vector;
  const bool zoned = options.read_acceleration && vector.length > kZoneMapChunkRows &&
                     type_has_min_max(vector.type);
  WalkedRanges walked;
  const uint32_t* selection = vector.selection;
  if (options.read_acceleration) {
    if (top_level) {
      VELTO_RETURN_IF_ERROR(order_column(vector, logical, cname, &ordered));
      if (ordered.ordered) {
        node.value_order = 1;
        node.vector_flags = ordered.vector_flags;
        if (vector.length != 0) node.data_length = ordered.data_length;
        selection = ordered.selection.data();
      }
    }
    const bool ordered_strings = ordered.ordered && is_string_type(vector.type);
    if (ordered_strings) {
      // Each valid row's value is one of the dictionary's, whose ordinals are read once each
      // instead of a slot and its payload on every row; the rows' walks go through it.
      dictionary = dictionary_block(ordered, vector.type);
      by_dictionary.data = &dictionary;
      by_dictionary.data_length = ordered.data_length;
      by_dictionary.selection = ordered.selection.data();
    }
    const void* ordered_values = ordered.ordered && !ordered_strings ? ordered.values : nullptr;
    const uint32_t ordered_count = ordered.ordered ? ordered.data_length : 0;
    if (zoned) {
      // The zone map's chunk ranges come out of the same walk over the rows.
      const uint64_t chunks = (uint64_t{vector.length} + kZoneMapChunkRows - 1) / kZoneMapChunkRows;
      walked.lo.resize(chunks);
      walked.hi.resize(chunks);
      VELTO_RETURN_IF_ERROR(compute_statistics_and_ranges(
          by_dictionary, logical, cname, &node.statistics, ordered_values, ordered_count,
          kZoneMapChunkRows, walked.lo.data(), walked.hi.data(), &walked.held));
    } else {
      VELTO_RETURN_IF_ERROR(compute_statistics(by_dictionary, logical, cname, &node.statistics,
                                               ordered_values, ordered_count));
    }
    node.statistics_length = kStatisticsRecordBytes;
    node.has_statistics = 1;
  }

  if (vector.length != 0 && selection == nullptr) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': selection is null; the unified vector model guarantees it "
                       "is never null",
                       cname);
  }
  node.selection_kind = static_cast<uint8_t>(SelectionKind::IDENTITY);
  if (selection == vector.selection && selection_is_shared_identity(vector)) {
    if (node.data_length < vector.length) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': selection[%u] == %u is out of range for data_length %u",
                         cname, node.data_length, node.data_length, node.data_length);
    }
    if (node.data_length != vector.length) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': selection is the identity but data_length (%u) != "
                         "length (%u)",
                         cname, node.data_length, vector.length);
    }
  } else if (vector.length != 0) {
    VELTO_RETURN_IF_ERROR(
        scan_selection(cname, selection, vector.length, node.data_length, &node.selection_kind));
  }

  node.first_section = static_cast<uint32_t>(sink.directory.size());
  VELTO_RETURN_IF_ERROR(write_data_sections(sink, column, logical, ordered, cname, node));

  if (encoding.layout != DataLayout::kNone && vector.validity != nullptr &&
      !all_rows_valid(vector.validity, vector.length)) {
    const uint64_t bytes = (uint64_t{vector.length} + 7) / 8;
    write_section(sink, SECTION_VALIDITY, PLAIN, vector.validity, bytes, bytes);
  }

  if (node.selection_kind == static_cast<uint8_t>(SelectionKind::STORED)) {
    std::vector<uint8_t> packed;
    const uint64_t plain = 4 * uint64_t{vector.length};
    if (bitpack_encode_codes(selection, vector.length, node.data_length, &packed)) {
      write_section(sink, SECTION_SELECTION, BITPACK, packed.data(), packed.size(), plain);
    } else {
      write_section(sink, SECTION_SELECTION, PLAIN, selection, plain, plain);
    }
  }

  if (zoned) {
    IndexSection zone{SECTION_ZONE_MAP, {}};
    if (build_zone_map(walked, &zone.bytes)) {
      node.index_sections.push_back(std::move(zone));
    }
  }

  if (options.read_acceleration && offered_bloom(sink, name)) {
    HalvekVector offered = vector;
    if (ordered.ordered && !is_string_type(vector.type)) {
      offered.data = ordered.values;
      offered.data_length = ordered.data_length;
    }
    if (vector.length == 0) offered.data_length = 0;
    IndexSection bloom{SECTION_BLOOM, {}};
    const double fpp = options.bloom_false_positive_rate;
    const bool built = ordered.ordered && is_string_type(vector.type)
                           ? ordered_string_bloom(offered, ordered, fpp, &bloom.bytes)
                           : bloom_build(offered, fpp, &bloom.bytes);
    if (built) node.index_sections.push_back(std::move(bloom));
  }

  node.section_count = static_cast<uint32_t>(sink.directory.size() - node.first_section);

  if (encoding.layout == DataLayout::kOffsets) {
    if (!column.owner || column.owner->child == nullptr) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': ARRAY column has no child owner; its elements are "
                         "unreachable",
                         cname);
    }
    const MorselColumn element = array_element_column(column);
    node.children.emplace_back();
    VELTO_RETURN_IF_ERROR(encode_column(sink, element, name + ".element", field_id, options, false,
                                        node.children.back()));
    node.child_count = 1;
  }
  return Status::Ok();
}

uint64_t estimate_column_bytes(const MorselColumn& column, uint32_t depth_left) {
  const HalvekVector& vector = column.vector;
  const LogicalType* logical = column.owner ? column.owner->logical : nullptr;
  uint64_t bytes = 0;
  const DataLayout layout = type_encoding(vector.type).layout;
  switch (layout) {
    case DataLayout::kStrings: {
      const auto* block = static_cast<const StringBlock*>(vector.data);
      if (block != nullptr) {
        bytes = saturating_add(saturating_mul(block->slot_count, sizeof(StringSlot)),
                               block->arena_used);
      }
      break;
    }
    case DataLayout::kBitmap:
      bytes = (uint64_t{vector.data_length} + 7) / 8;
      break;
    case DataLayout::kOffsets:
      bytes = 4 * (uint64_t{vector.length} + 1);
      break;
    case DataLayout::kNone:
      break;
    case DataLayout::kFixed:
      bytes = saturating_mul(vector.data_length, fixed_item_width(vector.type, logical));
      break;
  }
  if (vector.validity != nullptr) bytes = saturating_add(bytes, (uint64_t{vector.length} + 7) / 8);
  if ((vector.flags & SEL_IDENTITY) == 0 && vector.data_length != 1) {
    bytes = saturating_add(bytes, 4 * uint64_t{vector.length});
  }
  if (layout == DataLayout::kOffsets && depth_left != 0 && column.owner &&
      column.owner->child != nullptr) {
    bytes =
        saturating_add(bytes, estimate_column_bytes(array_element_column(column), depth_left - 1));
  }
  return bytes;
}

}  // namespace velto
