// Value ordinals by physical type, and the statistics walk: one pass over the valid rows with
// the reader, the selection check and the accumulators specialised per type.
#include "format/write/statistics.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

#include "format/common/endian.h"
#include "vector/string_block.h"

namespace velto {

namespace {

// 64-bit values of 2^32 - 1 rows cannot overflow it.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr uint64_t kTopBit = uint64_t{1} << 63;

// Ordinal of a 64-bit float given its bit pattern: -0.0 sits just below +0.0, NaNs with a
// clear sign bit above +infinity and NaNs with a set sign bit below -infinity.
inline int64_t double_bits_ordinal(uint64_t bits) {
  const int64_t b = static_cast<int64_t>(bits);
  return b >= 0 ? b : static_cast<int64_t>(~bits | kTopBit);
}

// The writer checks string blocks only after statistics, so every slot is tested against its
// block here before a payload byte is read.
bool string_ordinal(const StringBlock* block, uint32_t position, int64_t* out) {
  if (block == nullptr || block->payloads_elided != 0 || block->slots == nullptr ||
      position >= block->slot_count) {
    return false;
  }
  StringSlot slot;
  std::memcpy(&slot, block->slots + position, sizeof(slot));
  const uint8_t* payload;
  if (slot.is_inline()) {
    payload = reinterpret_cast<const uint8_t*>(block->slots + position) + 4;
  } else {
    if (block->arena == nullptr || uint64_t{slot.offset} + slot.length > block->arena_used) {
      return false;
    }
    payload = block->arena + slot.offset;
  }
  uint64_t v = 0;
  if (slot.length >= 8) {
    v = __builtin_bswap64(load_item<uint64_t>(payload, 0));
  } else {
    for (uint32_t i = 0; i < slot.length; ++i) v |= uint64_t{payload[i]} << (56 - 8 * i);
  }
  *out = static_cast<int64_t>(v >> 1);
  return true;
}

enum class Kind { kSigned, kUnsigned, kFlipped, kFloat, kDouble, kInterval, kBit, kString };

// Reads ordinals (and, for integer kinds, summands) of one physical type.
template <Kind K, typename T>
struct Reader {
  const uint8_t* base;
  const StringBlock* block;

  bool ordinal(uint32_t i, int64_t* out) const {
    if constexpr (K == Kind::kSigned || K == Kind::kUnsigned) {
      *out = static_cast<int64_t>(load_item<T>(base, i));
    } else if constexpr (K == Kind::kFlipped) {
      *out = static_cast<int64_t>(load_item<uint64_t>(base, i) ^ kTopBit);
    } else if constexpr (K == Kind::kFloat) {
      const double d = load_item<float>(base, i);
      *out = double_bits_ordinal(std::bit_cast<uint64_t>(d));
    } else if constexpr (K == Kind::kDouble) {
      *out = double_bits_ordinal(load_item<uint64_t>(base, i));
    } else if constexpr (K == Kind::kInterval) {
      *out = interval_ordinal(load_item<int64_t>(base, 2 * uint64_t{i}),
                              load_item<int64_t>(base, 2 * uint64_t{i} + 1));
    } else if constexpr (K == Kind::kBit) {
      *out = (base[i >> 3] >> (i & 7)) & 1;
    } else {
      return string_ordinal(block, i, out);
    }
    return true;
  }

  // Signed kinds sign-extend, unsigned ones zero-extend.
  Int128 summand(uint32_t i) const {
    if constexpr (K == Kind::kSigned || K == Kind::kUnsigned || K == Kind::kFlipped) {
      return static_cast<Int128>(load_item<T>(base, i));
    } else {
      return 0;
    }
  }
};

// Ordinals of every stored value read once, for columns whose rows select few stored values
// many times over: a string's ordinal costs a slot and a payload read on every row otherwise.
struct TableReader {
  const int64_t* ordinals;
  const uint8_t* known;
  uint32_t count;

  bool ordinal(uint32_t i, int64_t* out) const {
    if (i >= count) return false;  // callers keep codes in range; this only bounds the table
    *out = ordinals[i];
    return known[i] != 0;
  }
  Int128 summand(uint32_t) const { return 0; }
};

// Worth it once each stored value is selected by several rows on average.
bool table_pays(const HalvekVector& v) {
  return is_string_type(v.type) && v.data_length <= v.length / 4;
}

struct OrdinalTable {
  std::vector<int64_t> ordinals;
  std::vector<uint8_t> known;

  template <class R>
  TableReader fill(const R& reader, uint32_t count) {
    ordinals.assign(count, 0);
    known.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) known[i] = reader.ordinal(i, &ordinals[i]) ? 1 : 0;
    return TableReader{ordinals.data(), known.data(), count};
  }
};

struct Walk {
  int64_t min = INT64_MAX;
  int64_t max = INT64_MIN;
  Int128 sum = 0;
  uint64_t valid_rows = 0;
  bool every_ordinal = true;
  bool out_of_range = false;
  uint32_t bad_row = 0;
  uint32_t bad_code = 0;
};

// Where a walk also leaves each chunk's smallest and largest ordinal.
struct Chunks {
  uint32_t rows_per_chunk;
  int64_t* lo;
  int64_t* hi;
};

// One pass over the valid rows. With `chunks` (which needs kMinMax), chunk k also gets the
// extremes of its valid rows, or the all-null sentinel when it has none; they are meaningful
// only while every valid row has an ordinal. Without, the rows are one chunk.
template <bool kMinMax, bool kSum, bool kValidity, class R>
void walk_rows(const HalvekVector& v, const R& reader, const Chunks* chunks, Walk& w) {
  const uint32_t* sel = v.selection;
  const uint8_t* validity = v.validity;
  const uint32_t rows = v.length;
  const uint32_t limit = v.data_length;
  const uint32_t per_chunk = chunks != nullptr ? chunks->rows_per_chunk : rows;
  // Row i selects stored value i, which lies below data_length: no code to read or check. A
  // table of ordinals is only made for far fewer stored values than rows, never the identity.
  const bool identity =
      !std::is_same_v<R, TableReader> && rows <= limit && selection_is_shared_identity(v);
  int64_t mn = INT64_MAX;
  int64_t mx = INT64_MIN;
  Int128 sum = 0;
  uint64_t valid = 0;
  bool every = true;
  for (uint32_t begin = 0, k = 0; begin < rows; ++k) {
    const uint32_t end = rows - begin > per_chunk ? begin + per_chunk : rows;
    int64_t chunk_mn = INT64_MAX;
    int64_t chunk_mx = INT64_MIN;
    for (uint32_t row = begin; row < end; ++row) {
      if constexpr (kValidity) {
        if (((validity[row >> 3] >> (row & 7)) & 1) == 0) continue;
      }
      const uint32_t c = identity ? row : sel[row];
      if (!identity && c >= limit) {
        w.out_of_range = true;
        w.bad_row = row;
        w.bad_code = c;
        return;
      }
      ++valid;
      if constexpr (kMinMax) {
        int64_t o;
        if (reader.ordinal(c, &o)) {
          chunk_mn = std::min(chunk_mn, o);
          chunk_mx = std::max(chunk_mx, o);
        } else {
          every = false;
        }
      }
      if constexpr (kSum) sum += reader.summand(c);
    }
    if (chunks != nullptr) {
      chunks->lo[k] = chunk_mn;
      chunks->hi[k] = chunk_mx;
    }
    mn = std::min(mn, chunk_mn);
    mx = std::max(mx, chunk_mx);
    begin = end;
  }
  w.min = mn;
  w.max = mx;
  w.sum = sum;
  w.valid_rows = valid;
  w.every_ordinal = every;
}

// walk_rows for the vector's validity; a walk that fills chunks reads every ordinal.
template <bool kMinMax, bool kSum, class R>
void walk_all(const HalvekVector& v, const R& reader, const Chunks* chunks, Walk& w) {
  if (chunks != nullptr) {
    if (v.validity != nullptr) {
      walk_rows<true, kSum, true>(v, reader, chunks, w);
    } else {
      walk_rows<true, kSum, false>(v, reader, chunks, w);
    }
  } else if (v.validity != nullptr) {
    walk_rows<kMinMax, kSum, true>(v, reader, nullptr, w);
  } else {
    walk_rows<kMinMax, kSum, false>(v, reader, nullptr, w);
  }
}

// Runs `f` with the reader of `type` over `values`; false for a type without ordinals (the
// summed types all have them).
template <class F>
bool with_reader(HalvekType type, const void* values, F&& f) {
  const PhysicalTypeTraits traits = physical_type_traits(type);
  if (!traits.has_ordinal) return false;
  const auto* base = static_cast<const uint8_t*>(values);
  if (traits.kind == ValueKind::kBool) {
    f(Reader<Kind::kBit, uint8_t>{base, nullptr});
    return true;
  }
  if (traits.kind == ValueKind::kString) {
    f(Reader<Kind::kString, uint8_t>{nullptr, static_cast<const StringBlock*>(values)});
    return true;
  }
  return visit_fixed_width(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, float>) {
      f(Reader<Kind::kFloat, float>{base, nullptr});
    } else if constexpr (std::is_same_v<T, double>) {
      f(Reader<Kind::kDouble, double>{base, nullptr});
    } else if constexpr (std::is_same_v<T, IntervalValue>) {
      f(Reader<Kind::kInterval, int64_t>{base, nullptr});
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      // Its ordinal flips the top bit so that the order survives the signed ordinal.
      f(Reader<Kind::kFlipped, uint64_t>{base, nullptr});
    } else if constexpr (std::is_same_v<T, HalvekInt128>) {
      // No ordinal: refused above.
    } else if constexpr (std::is_signed_v<T>) {
      f(Reader<Kind::kSigned, T>{base, nullptr});
    } else {
      f(Reader<Kind::kUnsigned, T>{base, nullptr});
    }
  });
}

// Set bits among the first `rows` bits of a bitmap.
uint64_t count_set_bits(const uint8_t* bitmap, uint32_t rows) {
  const uint64_t full_bytes = rows / 8;
  uint64_t count = 0;
  uint64_t i = 0;
  for (; i + 8 <= full_bytes; i += 8) count += std::popcount(load_item<uint64_t>(bitmap + i, 0));
  for (; i < full_bytes; ++i) count += std::popcount(unsigned{bitmap[i]});
  if (rows % 8 != 0)
    count += std::popcount(unsigned(bitmap[full_bytes] & ((1u << (rows % 8)) - 1)));
  return count;
}

}  // namespace

bool column_chunk_ordinal_ranges(const HalvekVector& vector, const LogicalType* /*logical*/,
                                 uint32_t rows_per_chunk, int64_t* lo, int64_t* hi) {
  if (rows_per_chunk == 0) return false;
  const Chunks chunks{rows_per_chunk, lo, hi};
  Walk walk;
  OrdinalTable table;
  const bool typed = with_reader(vector.type, vector.data, [&](const auto& reader) {
    if (table_pays(vector)) {
      walk_all<true, false>(vector, table.fill(reader, vector.data_length), &chunks, walk);
    } else {
      walk_all<true, false>(vector, reader, &chunks, walk);
    }
  });
  return typed && !walk.out_of_range && walk.every_ordinal;
}

bool type_has_min_max(HalvekType t) {
  return physical_type_traits(t).has_ordinal;
}

bool type_has_sum(HalvekType t) {
  return physical_type_traits(t).has_sum;
}

bool value_ordinal(const void* values, uint32_t type, uint32_t position, int64_t* out) {
  bool found = false;
  with_reader(type, values, [&](const auto& reader) { found = reader.ordinal(position, out); });
  return found;
}

bool column_ordinal_at(const HalvekVector& vector, const LogicalType* /*logical*/,
                       uint32_t position, int64_t* out) {
  return value_ordinal(vector.data, vector.type, position, out);
}

namespace {

// compute_statistics; with `chunks`, the same walk fills the chunk ranges, and *ranged tells
// whether they hold (as column_chunk_ordinal_ranges would have returned).
Status statistics_walk(const HalvekVector& vector, const char* name, ColumnStatistics* out,
                       const void* ordered_values, uint32_t ordered_count, const Chunks* chunks,
                       bool* ranged) {
  if (ranged != nullptr) *ranged = false;
  *out = ColumnStatistics{};
  const HalvekType type = vector.type;
  if (type == code_of(PhysicalType::kNull)) {
    out->null_count = vector.length;
  } else if (vector.validity != nullptr) {
    out->null_count = vector.length - count_set_bits(vector.validity, vector.length);
  }
  uint32_t flags = kStatNullCountValid;
  if ((vector.flags & 0x10) != 0) {
    flags |= kStatVectorFlag10;
    if ((vector.flags & 0x20) != 0) flags |= kStatVectorFlag20;
  }
  out->flags = flags;

  const bool has_min_max = type_has_min_max(type);
  const bool has_sum = type_has_sum(type);
  if (!has_min_max && !has_sum) return Status::Ok();
  if (is_string_type(type)) {
    const auto* block = static_cast<const StringBlock*>(vector.data);
    if (block == nullptr || block->payloads_elided != 0) return Status::Ok();
  }
  // A null selection is refused by the writer's own checks; there is nothing to read here.
  if (vector.length > 0 && vector.selection == nullptr) return Status::Ok();

  // An ordered string column passes its dictionary as slots, not as a block: its rows are
  // walked instead.
  const bool from_dictionary =
      has_min_max && ordered_values != nullptr && ordered_count > 0 && !is_string_type(type);
  Walk walk;
  OrdinalTable table;
  bool dictionary_complete = true;
  int64_t dictionary_min = INT64_MAX;
  int64_t dictionary_max = INT64_MIN;
  with_reader(type, vector.data, [&](const auto& rows) {
    if (from_dictionary) {
      // Not the first and the last value: +0.0 sorts before -0.0 and NaNs after everything,
      // while their ordinals say otherwise.
      const auto dictionary =
          std::remove_cvref_t<decltype(rows)>{static_cast<const uint8_t*>(ordered_values), nullptr};
      for (uint32_t i = 0; i < ordered_count; ++i) {
        int64_t o;
        if (!dictionary.ordinal(i, &o)) {
          dictionary_complete = false;
          break;
        }
        dictionary_min = std::min(dictionary_min, o);
        dictionary_max = std::max(dictionary_max, o);
      }
      if (has_sum) {
        walk_all<false, true>(vector, rows, chunks, walk);
      } else if (chunks != nullptr) {
        walk_all<false, false>(vector, rows, chunks, walk);
      }
    } else if (has_sum) {
      walk_all<true, true>(vector, rows, chunks, walk);
    } else if (table_pays(vector)) {
      walk_all<true, false>(vector, table.fill(rows, vector.data_length), chunks, walk);
    } else {
      walk_all<true, false>(vector, rows, chunks, walk);
    }
  });
  if (walk.out_of_range) {
    *out = ColumnStatistics{};
    return make_status(kWriteMessageBuffer, kMalformed,
                       "column '%s': selection[%u] == %u is out of range for data_length %u", name,
                       walk.bad_row, walk.bad_code, vector.data_length);
  }

  if (from_dictionary) {
    if (dictionary_complete) {
      out->min_ordinal = dictionary_min;
      out->max_ordinal = dictionary_max;
      flags |= kStatMinValid | kStatMaxValid;
    }
  } else if (has_min_max && walk.valid_rows > 0 && walk.every_ordinal) {
    out->min_ordinal = walk.min;
    out->max_ordinal = walk.max;
    flags |= kStatMinValid | kStatMaxValid;
  }
  if (has_sum) {
    const auto bits = static_cast<UInt128>(walk.sum);
    out->sum_lo = static_cast<uint64_t>(bits);
    out->sum_hi = static_cast<int64_t>(static_cast<uint64_t>(bits >> 64));
    flags |= kStatSumValid;
  }
  out->flags = flags;
  if (ranged != nullptr) *ranged = has_min_max && walk.every_ordinal;
  return Status::Ok();
}

}  // namespace

Status compute_statistics(const HalvekVector& vector, const LogicalType* /*logical*/,
                          const char* name, ColumnStatistics* out, const void* ordered_values,
                          uint32_t ordered_count) {
  return statistics_walk(vector, name, out, ordered_values, ordered_count, nullptr, nullptr);
}

Status compute_statistics_and_ranges(const HalvekVector& vector, const LogicalType* /*logical*/,
                                     const char* name, ColumnStatistics* out,
                                     const void* ordered_values, uint32_t ordered_count,
                                     uint32_t rows_per_chunk, int64_t* lo, int64_t* hi,
                                     bool* ranged) {
  const Chunks chunks{rows_per_chunk, lo, hi};
  return statistics_walk(vector, name, out, ordered_values, ordered_count,
                         rows_per_chunk == 0 ? nullptr : &chunks, ranged);
}

}  // namespace velto
