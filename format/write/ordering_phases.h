// The phases of value ordering, shared by the units that instantiate them: order_column
// (ordering.cc) checks the codes, marks the referenced positions and dispatches on the type;
// each value kind's phases are instantiated in a unit of its own (ordering_signed.cc,
// ordering_unsigned.cc, ordering_float.cc, ordering_wide.cc, ordering_strings.cc), so that no
// one unit compiles them all.
//
// One pass over the rows checks the codes and marks the referenced positions; a sample of at
// most 4,096 rows (a distinct-value sketch for long string columns) declines columns whose
// values hardly repeat; repeats are merged through a hash set so that only one candidate per
// value is sorted; the sort is a radix sort on an order-preserving 64-bit key, with the full
// comparison only inside runs of equal keys.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/endian.h"
#include "format/write/ordering.h"
#include "format/write/radix_sort.h"
#include "format/write/statistics.h"
#include "format/write/value_set.h"
#include "vector/allocator.h"
#include "vector/string_block.h"

namespace velto::ordering {

// What the units share; the dispatch (ordering.cc) defines selection_phase and install_phase.

// Positions that valid rows select, as a bitmap over data_length.
struct Referenced {
  std::vector<uint64_t> bits;
  uint64_t count = 0;
  uint64_t valid_rows = 0;

  template <class F>
  void for_each(F&& f) const {
    for (size_t w = 0; w < bits.size(); ++w) {
      for (uint64_t x = bits[w]; x != 0; x &= x - 1) {
        f(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(x))));
      }
    }
  }
};

// list: one position per candidate, increasing; of: the candidate of each referenced position
// (later, without merging, its rank).
struct Candidates {
  std::vector<uint32_t> list;
  std::unique_ptr<uint32_t[]> of;
};

// kept: the first candidate of each distinct value, in the total order; rank_of: the rank of
// each merged candidate (empty without merging, when the ranks went into the candidates' `of`).
struct Ranks {
  std::vector<uint32_t> kept;
  std::vector<uint32_t> rank_of;
};

// The new values buffers, owned until installed.
struct Dictionary {
  void* values = nullptr;
  uint8_t* arena = nullptr;
  uint64_t arena_bytes = 0;
};

// Each valid row's new code, the rank of its value; returns the flags that go with them.
uint8_t selection_phase(const HalvekVector& v, const Referenced& ref, Candidates& c, const Ranks& r,
                        bool merge, uint64_t d, std::vector<uint32_t>& selection);
// Frees what `out` held and hands it the new dictionary and selection.
void install_phase(bool strings, Dictionary& dict, std::vector<uint32_t>& selection, uint64_t d,
                   uint8_t flags, OrderedColumn* out);

// The phases for a column of fixed-width values of type T; each T is instantiated in the unit
// of its value kind.
template <typename T>
Status order_fixed(const HalvekVector& v, const char* name, const Referenced& ref,
                   OrderedColumn* out);

// The phases for a column of strings whose block string_block_usable accepted.
Status order_strings(const HalvekVector& v, const char* name, const StringBlock& block,
                     const Referenced& ref, OrderedColumn* out);

// The phases have internal linkage, as they would in one unit: each unit instantiates its own,
// and the compiler inlines them as it would there.
namespace {

constexpr uint32_t kSampleRows = 4096;
constexpr uint32_t kSketchHashes = 1024;
constexpr uint64_t kTopBit = uint64_t{1} << 63;
// Below this many candidates a comparison sort beats the radix passes.
constexpr size_t kRadixMinimum = 256;

inline bool row_valid(const uint8_t* validity, uint64_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

inline int three_way(uint64_t a, uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Equality of n >= 8 bytes by 8-byte words, the last word overlapping its predecessor: short
// payloads are the common case, and a library call costs more than the comparison.
inline bool long_bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 < n; i += 8) {
    if (load_unaligned<uint64_t>(a + i) != load_unaligned<uint64_t>(b + i)) return false;
  }
  return load_unaligned<uint64_t>(a + n - 8) == load_unaligned<uint64_t>(b + n - 8);
}

// ---------------------------------------------------------------------------------------------
// Value operations. Each view offers: hash (XXH3-64 of the value's bytes), same (the dictionary's
// notion of one value), key (a 64-bit key whose order coarsens the value order) and compare (the
// value order, ties broken by the raw item bytes; 0 only for the same bytes). kKeyDecides says
// that equal keys already mean the same value.

enum class Order { kSigned, kUnsigned, kFloat, kDouble, kInterval, kInt128 };

template <Order O, size_t W>
struct FixedValues {
  static constexpr bool kString = false;
  static constexpr bool kKeyDecides = O == Order::kSigned || O == Order::kUnsigned;
  static constexpr size_t kWidth = W;

  const uint8_t* base;

  const uint8_t* item(uint32_t p) const { return base + uint64_t{p} * W; }

  uint64_t hash(uint32_t p) const { return checksum_xxh3_64(item(p), W); }

  bool same(uint32_t a, uint32_t b) const { return std::memcmp(item(a), item(b), W) == 0; }

  uint64_t raw(uint32_t p) const {
    if constexpr (W == 1) return load_unaligned<uint8_t>(item(p));
    if constexpr (W == 2) return load_unaligned<uint16_t>(item(p));
    if constexpr (W == 4) return load_unaligned<uint32_t>(item(p));
    if constexpr (W >= 8) return load_unaligned<uint64_t>(item(p));
  }

  uint64_t key(uint32_t p) const {
    if constexpr (O == Order::kSigned) {
      return raw(p) ^ (uint64_t{1} << (8 * W - 1));
    } else if constexpr (O == Order::kUnsigned) {
      return raw(p);
    } else if constexpr (O == Order::kFloat) {
      const float f = load_unaligned<float>(item(p));
      if (std::isnan(f)) return 0xFFFFFFFFu;
      if (f == 0.0f) return 0x80000000u;  // both zeros: their bytes decide
      const uint32_t b = std::bit_cast<uint32_t>(f);
      return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    } else if constexpr (O == Order::kDouble) {
      const double d = load_unaligned<double>(item(p));
      if (std::isnan(d)) return ~uint64_t{0};
      if (d == 0.0) return kTopBit;
      const uint64_t b = std::bit_cast<uint64_t>(d);
      return (b & kTopBit) ? ~b : (b | kTopBit);
    } else if constexpr (O == Order::kInterval) {
      return static_cast<uint64_t>(interval_ordinal(load_unaligned<int64_t>(item(p)),
                                                    load_unaligned<int64_t>(item(p) + 8))) ^
             kTopBit;
    } else {
      return load_unaligned<uint64_t>(item(p) + 8) ^ kTopBit;  // the signed high half
    }
  }

  int compare(uint32_t a, uint32_t b) const {
    if constexpr (kKeyDecides) {
      return three_way(key(a), key(b));
    } else if constexpr (O == Order::kInt128) {
      const int c = three_way(key(a), key(b));  // equal halves are equal bytes
      return c != 0
                 ? c
                 : three_way(load_unaligned<uint64_t>(item(a)), load_unaligned<uint64_t>(item(b)));
    } else {
      int c;
      if constexpr (O == Order::kInterval) {
        c = three_way(key(a), key(b));
      } else {
        using F = std::conditional_t<O == Order::kFloat, float, double>;
        const F x = load_unaligned<F>(item(a));
        const F y = load_unaligned<F>(item(b));
        const bool nx = std::isnan(x);
        const bool ny = std::isnan(y);
        if (nx || ny) {
          c = nx == ny ? 0 : (nx ? 1 : -1);
        } else {
          c = x < y ? -1 : (x > y ? 1 : 0);
        }
      }
      return c != 0 ? c : std::memcmp(item(a), item(b), W);
    }
  }
};

// String values of a checked block: every referenced slot lies within its block and arena.
struct StringValues {
  static constexpr bool kString = true;
  static constexpr bool kKeyDecides = false;

  const uint8_t* slots;
  const uint8_t* arena;

  const uint8_t* slot(uint32_t p) const { return slots + uint64_t{p} * sizeof(StringSlot); }
  uint32_t length(uint32_t p) const { return load_unaligned<uint32_t>(slot(p)); }
  const uint8_t* payload(uint32_t p, uint32_t len) const {
    return len <= StringSlot::kInlineMax ? slot(p) + 4
                                         : arena + load_unaligned<uint32_t>(slot(p) + 12);
  }

  uint64_t hash(uint32_t p) const {
    const uint32_t len = length(p);
    return checksum_xxh3_64(payload(p, len), len);
  }

  bool same(uint32_t a, uint32_t b) const {
    const uint32_t len = length(a);
    if (len != length(b)) return false;
    // Length and prefix (or the first inline bytes) in one word.
    if (load_unaligned<uint64_t>(slot(a)) != load_unaligned<uint64_t>(slot(b))) return false;
    if (len <= StringSlot::kInlineMax)
      return load_unaligned<uint64_t>(slot(a) + 8) == load_unaligned<uint64_t>(slot(b) + 8);
    return long_bytes_equal(payload(a, len), payload(b, len), len);
  }

  // Payload bytes offset to offset + 7, big-endian, zeros filling where the string ends.
  uint64_t key_at(uint32_t p, uint64_t offset) const {
    const uint32_t len = length(p);
    if (len <= offset) return 0;
    const uint8_t* s = payload(p, len) + offset;
    if (len - offset >= 8) return __builtin_bswap64(load_unaligned<uint64_t>(s));
    uint64_t key = 0;
    for (uint64_t i = 0; i < len - offset; ++i) key |= uint64_t{s[i]} << (56 - 8 * i);
    return key;
  }
  uint64_t key(uint32_t p) const { return key_at(p, 0); }

  int compare(uint32_t a, uint32_t b) const {
    const uint32_t la = length(a);
    const uint32_t lb = length(b);
    const int c = std::memcmp(payload(a, la), payload(b, lb), std::min(la, lb));
    if (c != 0) return c;
    if (la != lb) return la < lb ? -1 : 1;
    return std::memcmp(slot(a), slot(b), 16);
  }
};

// ---------------------------------------------------------------------------------------------
// The kSketchHashes smallest distinct hashes seen: a max-heap for the eviction order and a
// small open-addressing set for the test of distinctness. The set places hashes by the
// process's placement multiplier, so that chosen hashes do not crowd it, and bounds every walk
// through it; should a walk go farther all the same, the set is dropped and the smallest hashes
// are gathered by sorting instead, which holds the same hashes in the end.
class HashSketch {
 public:
  explicit HashSketch(uint64_t multiplier = placement_multiplier()) : multiplier_(multiplier) {
    heap_.reserve(kSketchHashes);
  }

  void offer(uint64_t h) {
    if (crowded_) return offer_sorted(h);
    const bool full = heap_.size() == kSketchHashes;
    if (full && h >= heap_.front()) return;
    const Lookup found = contains(h);
    if (found == Lookup::kFound) return;
    if (found == Lookup::kCrowded) {
      give_up();
      return offer_sorted(h);
    }
    if (full) {
      std::pop_heap(heap_.begin(), heap_.end());
      const uint64_t evicted = heap_.back();
      heap_.pop_back();
      if (!erase(evicted)) {
        give_up();
        return offer_sorted(h);
      }
    }
    heap_.push_back(h);
    std::push_heap(heap_.begin(), heap_.end());
    insert(h);
  }

  // Twice the estimated number of distinct values.
  double estimate() {
    size_t held = heap_.size();
    uint64_t largest = held == 0 ? 0 : heap_.front();
    if (crowded_) {
      compact();
      held = gathered_.size();
      largest = held == 0 ? 0 : gathered_.back();
    }
    if (held < kSketchHashes) return 2.0 * static_cast<double>(held);
    const double u = static_cast<double>(largest) * 0x1p-64;
    return u == 0.0 ? 2048.0 : 2.0 * (kSketchHashes - 1) / u;
  }

  // Whether the set was dropped for sorting.
  bool crowded() const { return crowded_; }

 private:
  static constexpr uint32_t kCapacityBits = 12;
  static constexpr uint32_t kCapacity = uint32_t{1} << kCapacityBits;
  static_assert(kCapacity == 4 * kSketchHashes);
  // A quarter full, the set sees walks this long about once in a billion.
  static constexpr uint32_t kWalkMax = 32;
  // Hashes gathered between sorts in the fallback.
  static constexpr size_t kGatherMax = 4 * kSketchHashes;

  uint32_t home(uint64_t h) const {
    return static_cast<uint32_t>((h * multiplier_) >> (64 - kCapacityBits));
  }
  static uint32_t next(uint32_t i) { return (i + 1) & (kCapacity - 1); }

  Lookup contains(uint64_t h) const {
    uint32_t i = home(h);
    for (uint32_t walked = 0; used_[i]; i = next(i)) {
      if (table_[i] == h) return Lookup::kFound;
      if (++walked > kWalkMax) return Lookup::kCrowded;
    }
    return Lookup::kInserted;
  }

  // After contains(h) found no entry: an erase in between only moves entries back into the
  // hole it leaves, so this walk ends no later than that one did.
  void insert(uint64_t h) {
    uint32_t i = home(h);
    while (used_[i]) i = next(i);
    table_[i] = h;
    used_[i] = true;
  }

  // Linear-probing removal by backward shift, so that no tombstones accumulate.
  bool erase(uint64_t h) {
    uint32_t i = home(h);
    for (uint32_t walked = 0; table_[i] != h || !used_[i]; i = next(i)) {
      if (++walked > kWalkMax) return false;
    }
    used_[i] = false;
    uint32_t walked = 0;
    for (uint32_t j = next(i); used_[j]; j = next(j)) {
      if (++walked > kWalkMax) return false;
      const uint32_t k = home(table_[j]);
      // Move the entry at j into the hole at i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      table_[i] = table_[j];
      used_[i] = true;
      used_[j] = false;
      i = j;
    }
    return true;
  }

  // The held hashes start the gathering; the set is no longer used.
  void give_up() {
    crowded_ = true;
    gathered_.reserve(kGatherMax);
    gathered_.assign(heap_.begin(), heap_.end());
    std::vector<uint64_t>().swap(heap_);
  }

  void offer_sorted(uint64_t h) {
    if (h >= limit_) return;
    gathered_.push_back(h);
    if (gathered_.size() == kGatherMax) compact();
  }

  // Keeps the smallest kSketchHashes distinct hashes gathered; once there are that many, only
  // hashes below the largest of them can enter.
  void compact() {
    std::sort(gathered_.begin(), gathered_.end());
    gathered_.erase(std::unique(gathered_.begin(), gathered_.end()), gathered_.end());
    if (gathered_.size() >= kSketchHashes) {
      gathered_.resize(kSketchHashes);
      limit_ = gathered_.back();
    }
  }

  uint64_t multiplier_;
  std::vector<uint64_t> heap_;
  uint64_t table_[kCapacity] = {};
  bool used_[kCapacity] = {};
  bool crowded_ = false;
  std::vector<uint64_t> gathered_;
  uint64_t limit_ = ~uint64_t{0};
};

// ---------------------------------------------------------------------------------------------
// Sorting. Candidate positions are listed in increasing order and every sort by key below is
// stable (or breaks ties by position), so the position tie-break comes for free.

// The total order on positions: value, then raw bytes, then position.
template <class V>
auto position_less(const V& values) {
  return [&values](uint32_t a, uint32_t b) {
    const int c = values.compare(a, b);
    return c != 0 ? c < 0 : a < b;
  };
}

// Below this many strings a group is settled by the full comparison.
constexpr size_t kSmallGroup = 16;

// The strings of `run` agree in their first eight bytes (zeros filling short ones). Sorts them
// by the following groups of eight bytes, most significant first, so that long shared
// prefixes cost one key per string and group rather than a full comparison per pair. Pending
// groups are kept on a stack, not in recursion, as deep prefixes would otherwise nest deeply.
// `starts` gets 1 where a string begins a group whose key differs from the previous one, so
// that it cannot be the same value as its predecessor. A template on the view so that only the
// string unit compiles it.
template <class V>
void refine_string_run(const V& values, std::vector<uint32_t>& run, std::vector<uint8_t>& starts) {
  starts.assign(run.size(), 0);
  starts[0] = 1;
  struct Group {
    size_t begin;
    size_t end;
    uint64_t offset;
  };
  const auto less = position_less(values);
  std::vector<Group> pending = {{0, run.size(), 8}};
  std::vector<KeyPosition> keyed;
  while (!pending.empty()) {
    Group g = pending.back();
    pending.pop_back();
    for (;;) {
      const size_t n = g.end - g.begin;
      auto first = run.begin() + static_cast<ptrdiff_t>(g.begin);
      if (n <= kSmallGroup) {
        std::sort(first, first + static_cast<ptrdiff_t>(n), less);
        break;
      }
      keyed.resize(n);
      uint64_t longest = 0;
      bool all_equal = true;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t p = first[static_cast<ptrdiff_t>(i)];
        keyed[i] = {values.key_at(p, g.offset), p};
        longest = std::max<uint64_t>(longest, values.length(p));
        all_equal &= keyed[i].key == keyed[0].key;
      }
      if (longest <= g.offset) {
        // Nothing but their lengths (trailing zeros) and slot bytes tell them apart.
        std::sort(first, first + static_cast<ptrdiff_t>(n), less);
        break;
      }
      if (all_equal) {
        g.offset += 8;
        continue;
      }
      if (n >= kRadixMinimum) {
        radix_sort(keyed, [](const KeyPosition& e) { return e.key; });
      } else {
        std::sort(keyed.begin(), keyed.end(), [](const KeyPosition& a, const KeyPosition& b) {
          return a.key != b.key ? a.key < b.key : a.position < b.position;
        });
      }
      for (size_t i = 0; i < n; ++i) first[static_cast<ptrdiff_t>(i)] = keyed[i].position;
      for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keyed[j].key == keyed[i].key) ++j;
        starts[g.begin + i] = 1;
        if (j - i > 1) pending.push_back({g.begin + i, g.begin + j, g.offset + 8});
        i = j;
      }
      break;
    }
  }
}

// How a candidate in sorted order relates to its predecessor.
enum class Follows { kDistinct, kMaybeSame, kSame };

// Calls emit(position, relation to the previous one) for the candidates in the total order.
// Candidates are radix sorted by key; only where equal keys do not decide are their runs
// settled further.
template <class V, class Emit>
void sort_candidates(const V& values, const std::vector<uint32_t>& cand, Emit&& emit) {
  const size_t n = cand.size();
  const auto less = position_less(values);
  if (n < kRadixMinimum) {
    std::vector<uint32_t> sorted(cand);
    std::sort(sorted.begin(), sorted.end(), less);
    for (size_t i = 0; i < n; ++i) {
      emit(sorted[i], i == 0 ? Follows::kDistinct : Follows::kMaybeSame);
    }
    return;
  }
  std::vector<uint32_t> run;
  std::vector<uint8_t> starts;
  auto emit_runs = [&](auto key_at, auto position_at) {
    for (size_t i = 0; i < n;) {
      const uint64_t key = key_at(i);
      size_t j = i + 1;
      while (j < n && key_at(j) == key) ++j;
      if (V::kKeyDecides || j - i == 1) {
        emit(position_at(i), Follows::kDistinct);
        for (size_t k = i + 1; k < j; ++k) emit(position_at(k), Follows::kSame);
      } else {
        run.clear();
        for (size_t k = i; k < j; ++k) run.push_back(position_at(k));
        if constexpr (V::kString) {
          refine_string_run(values, run, starts);
          for (size_t k = 0; k < run.size(); ++k) {
            emit(run[k], starts[k] ? Follows::kDistinct : Follows::kMaybeSame);
          }
        } else {
          std::sort(run.begin(), run.end(), less);
          emit(run[0], Follows::kDistinct);
          for (size_t k = 1; k < run.size(); ++k) emit(run[k], Follows::kMaybeSame);
        }
      }
      i = j;
    }
  };
  uint64_t lo = ~uint64_t{0};
  uint64_t hi = 0;
  for (const uint32_t p : cand) {
    const uint64_t key = values.key(p);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  if (hi - lo <= 0xFFFFFFFFu) {
    // Key offset and position in one word: half the bytes to move per pass.
    std::vector<uint64_t> packed(n);
    for (size_t i = 0; i < n; ++i) packed[i] = (values.key(cand[i]) - lo) << 32 | cand[i];
    radix_sort(packed, [](uint64_t e) { return e >> 32; });
    emit_runs([&](size_t i) { return lo + (packed[i] >> 32); },
              [&](size_t i) { return static_cast<uint32_t>(packed[i]); });
  } else {
    std::vector<KeyPosition> pairs(n);
    for (size_t i = 0; i < n; ++i) pairs[i] = {values.key(cand[i]), cand[i]};
    radix_sort(pairs, [](const KeyPosition& e) { return e.key; });
    emit_runs([&](size_t i) { return pairs[i].key; }, [&](size_t i) { return pairs[i].position; });
  }
}

// ---------------------------------------------------------------------------------------------

// The sample's verdict, and whether its values crowded the hash set.
struct Sample {
  bool passed = false;
  bool crowded = false;
};

// Rows 0, step, 2 x step, ... until 4,096 valid ones were taken; passes when they hold each
// distinct value at least twice on average (or when none of them was valid). Values that crowd
// the hash set are counted by sorting instead.
template <class V>
Sample sample_gate(const HalvekVector& v, const V& values) {
  const uint64_t length = v.length;
  const uint64_t step = length > kSampleRows ? length >> 12 : 1;
  std::vector<uint32_t> sampled;
  sampled.reserve(kSampleRows);
  for (uint64_t row = 0; row < length && sampled.size() < kSampleRows; row += step) {
    if (row_valid(v.validity, row)) sampled.push_back(v.selection[row]);
  }
  ValueSet set(kSampleRows, sampled.size());
  std::vector<uint32_t> distinct;
  distinct.reserve(sampled.size());
  for (const uint32_t pos : sampled) {
    uint32_t index;
    const Lookup found = set.find_or_insert(values, distinct, pos, &index);
    if (found == Lookup::kInserted) distinct.push_back(pos);
    if (found == Lookup::kCrowded) {
      // One value's positions are neighbours in the total order.
      std::sort(sampled.begin(), sampled.end(), position_less(values));
      uint64_t runs = 1;
      for (size_t i = 1; i < sampled.size(); ++i) {
        runs += values.same(sampled[i - 1], sampled[i]) ? 0 : 1;
      }
      return {sampled.size() >= 2 * runs, true};
    }
  }
  return {sampled.size() >= 2 * uint64_t{distinct.size()}, false};
}

// The sample's verdict: whether the column is worth ordering, and whether repeats are merged
// through the hash set before sorting (else every referenced position is a candidate).
struct Gate {
  bool order = false;
  bool merge = false;
  // Upper hash halves of the referenced positions in order, when the sketch computed them and
  // the merge will want them.
  std::vector<uint32_t> tags;
};

template <class V>
Gate gate_phase(const HalvekVector& v, const V& values, const Referenced& ref) {
  Gate g;
  const Sample sample = sample_gate(v, values);
  // Values that crowded the sample's set would crowd the merge's too: they are sorted as a
  // sample without repeats would have them, which gives the same dictionary and codes.
  g.merge = sample.passed && !sample.crowded;
  g.order = true;
  if (v.length >= kSampleRows && v.data_length >= v.length) {
    if constexpr (V::kString) {
      // The distinct hashes of the referenced positions are those of the valid rows.
      HashSketch sketch;
      if (g.merge) g.tags.reserve(ref.count);
      ref.for_each([&](uint32_t p) {
        const uint64_t h = values.hash(p);
        sketch.offer(h);
        if (g.merge) g.tags.push_back(static_cast<uint32_t>(h >> 32));
      });
      g.order = static_cast<double>(ref.valid_rows) >= sketch.estimate();
    } else {
      g.order = sample.passed;
    }
  }
  return g;
}

// Merges repeats through the hash set when the gate says so. Should the values crowd the set
// (values chosen to share the upper halves of their hashes), the merge is abandoned and every
// referenced position becomes a candidate, as when the sample shows no repeats: the sort then
// merges them, the first position of each value is kept all the same, and `merge` is cleared
// for the phases that follow.
template <class V>
Candidates merge_phase(const HalvekVector& v, const V& values, const Referenced& ref, Gate& g) {
  Candidates c;
  c.of = std::make_unique_for_overwrite<uint32_t[]>(v.data_length);
  uint32_t* of = c.of.get();
  if (g.merge) {
    ValueSet set(ref.count / 4 + 1, ref.count);
    size_t next_tag = 0;
    bool crowded = false;
    ref.for_each([&](uint32_t p) {
      if (crowded) return;
      uint32_t index;
      const Lookup found = g.tags.empty()
                               ? set.find_or_insert(values, c.list, p, &index)
                               : set.find_or_insert(values, c.list, p, g.tags[next_tag++], &index);
      if (found == Lookup::kCrowded) {
        crowded = true;
        return;
      }
      if (found == Lookup::kInserted) c.list.push_back(p);
      of[p] = index;
    });
    std::vector<uint32_t>().swap(g.tags);
    if (crowded) {
      g.merge = false;
      c.list.clear();
    }
  }
  if (!g.merge) {
    c.list.reserve(ref.count);
    ref.for_each([&](uint32_t p) {
      of[p] = static_cast<uint32_t>(c.list.size());
      c.list.push_back(p);
    });
  }
  return c;
}

// Walks the sorted candidates keeping the first of each run of one value.
template <class V>
Ranks rank_phase(const V& values, Candidates& c, bool merge) {
  Ranks r;
  r.rank_of.resize(merge ? c.list.size() : 0);
  uint32_t* of = c.of.get();
  sort_candidates(values, c.list, [&](uint32_t p, Follows follows) {
    if (follows == Follows::kDistinct ||
        (follows == Follows::kMaybeSame && !values.same(p, r.kept.back()))) {
      r.kept.push_back(p);
    }
    const auto rank = static_cast<uint32_t>(r.kept.size() - 1);
    if (merge) {
      r.rank_of[of[p]] = rank;
    } else {
      of[p] = rank;
    }
  });
  return r;
}

// Copies the kept values out in order. `built` false (and nothing held) when the dictionary is
// not to be written.
template <class V>
Status dictionary_phase(const V& values, const std::vector<uint32_t>& kept, const char* name,
                        Dictionary* dict, bool* built) {
  *built = false;
  const uint64_t d = kept.size();
  if constexpr (V::kString) {
    // New offsets are 32-bit: a dictionary whose long payloads do not fit below 4 GiB is left
    // unordered rather than written with wrapped offsets.
    uint64_t arena_bytes = 0;
    for (const uint32_t p : kept) {
      const uint32_t len = values.length(p);
      if (len <= StringSlot::kInlineMax) continue;
      if (arena_bytes > 0xFFFFFFFFu) return Status::Ok();
      arena_bytes += len;
    }
    const size_t slot_bytes = d * sizeof(StringSlot);
    void* new_values = halvek_malloc(std::max<size_t>(slot_bytes, 1));
    if (new_values == nullptr) {
      return make_status(kWriteMessageBuffer, kOutOfMemory, "column '%s': %zu slot bytes", name,
                         slot_bytes);
    }
    uint8_t* new_arena = nullptr;
    if (arena_bytes > 0) {
      new_arena = static_cast<uint8_t*>(halvek_malloc(arena_bytes));
      if (new_arena == nullptr) {
        halvek_free(new_values);
        return make_status(kWriteMessageBuffer, kOutOfMemory, "column '%s': %llu arena bytes", name,
                           static_cast<unsigned long long>(arena_bytes));
      }
    }
    auto* slot_out = static_cast<uint8_t*>(new_values);
    uint64_t at = 0;
    for (const uint32_t p : kept) {
      std::memcpy(slot_out, values.slot(p), sizeof(StringSlot));
      const uint32_t len = load_unaligned<uint32_t>(slot_out);
      if (len > StringSlot::kInlineMax) {
        std::memcpy(new_arena + at, values.payload(p, len), len);
        const auto offset = static_cast<uint32_t>(at);
        std::memcpy(slot_out + 12, &offset, sizeof(offset));
        at += len;
      }
      slot_out += sizeof(StringSlot);
    }
    *dict = Dictionary{new_values, new_arena, arena_bytes};
  } else {
    const size_t data_bytes = d * V::kWidth;
    void* new_values = halvek_malloc(std::max<size_t>(data_bytes, 1));
    if (new_values == nullptr) {
      return make_status(kWriteMessageBuffer, kOutOfMemory, "column '%s': %zu data bytes", name,
                         data_bytes);
    }
    auto* item_out = static_cast<uint8_t*>(new_values);
    for (const uint32_t p : kept) {
      std::memcpy(item_out, values.item(p), V::kWidth);
      item_out += V::kWidth;
    }
    *dict = Dictionary{new_values, nullptr, 0};
  }
  *built = true;
  return Status::Ok();
}

// Every phase for one value view.
template <class V>
Status order_values(const HalvekVector& v, const char* name, const V& values, const Referenced& ref,
                    OrderedColumn* out) {
  Gate gate = gate_phase(v, values, ref);
  if (!gate.order) return Status::Ok();
  Candidates candidates = merge_phase(v, values, ref, gate);
  const Ranks ranks = rank_phase(values, candidates, gate.merge);
  const uint64_t d = ranks.kept.size();
  if (d == ref.count && v.data_length >= v.length) return Status::Ok();

  // Taken before the result buffers, so that nothing can throw while they are held.
  std::vector<uint32_t> selection(v.length);
  Dictionary dict;
  bool built = false;
  VELTO_RETURN_IF_ERROR(dictionary_phase(values, ranks.kept, name, &dict, &built));
  if (!built) return Status::Ok();
  const uint8_t flags = selection_phase(v, ref, candidates, ranks, gate.merge, d, selection);
  install_phase(V::kString, dict, selection, d, flags, out);
  return Status::Ok();
}

// The value view of a fixed-width C++ value type.
template <typename T>
constexpr Order order_of() {
  if constexpr (std::is_same_v<T, float>) {
    return Order::kFloat;
  } else if constexpr (std::is_same_v<T, double>) {
    return Order::kDouble;
  } else if constexpr (std::is_same_v<T, IntervalValue>) {
    return Order::kInterval;
  } else if constexpr (std::is_same_v<T, HalvekInt128>) {
    return Order::kInt128;
  } else if constexpr (std::is_signed_v<T>) {
    return Order::kSigned;
  } else {
    return Order::kUnsigned;
  }
}

}  // namespace

template <typename T>
Status order_fixed(const HalvekVector& v, const char* name, const Referenced& ref,
                   OrderedColumn* out) {
  const FixedValues<order_of<T>(), sizeof(T)> values{static_cast<const uint8_t*>(v.data)};
  return order_values(v, name, values, ref, out);
}

// Instantiated in the unit of each type's value kind.
using OrderFixed = Status(const HalvekVector&, const char*, const Referenced&, OrderedColumn*);
extern template OrderFixed order_fixed<int8_t>;
extern template OrderFixed order_fixed<int16_t>;
extern template OrderFixed order_fixed<int32_t>;
extern template OrderFixed order_fixed<int64_t>;
extern template OrderFixed order_fixed<uint8_t>;
extern template OrderFixed order_fixed<uint16_t>;
extern template OrderFixed order_fixed<uint32_t>;
extern template OrderFixed order_fixed<uint64_t>;
extern template OrderFixed order_fixed<float>;
extern template OrderFixed order_fixed<double>;
extern template OrderFixed order_fixed<IntervalValue>;
extern template OrderFixed order_fixed<HalvekInt128>;

}  // namespace velto::ordering
