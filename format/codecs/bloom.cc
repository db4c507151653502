// Split-block bloom filters: hashing of stored values, sizing from the distinct-hash count,
// and the bounded probe.
#include "format/codecs/bloom.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "format/codecs/bloom_kernels.h"
#include "format/common/endian.h"
#include "format/common/metadata.h"
#include "format/common/processor.h"
#include "vector/string_block.h"
#include "vector/types.h"

// The header-only form lets the compiler specialise XXH64 for the fixed item widths.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velto {

namespace {

constexpr uint32_t kSalt[8] = {0x47B6137Bu, 0x44974D91u, 0x8824AD5Bu, 0xA2B7289Du,
                               0x705495C7u, 0x2DF1424Bu, 0x9EFC4947u, 0x5C6BFB31u};

constexpr double kDefaultRate = 0.05;
constexpr double kTableRate[] = {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25};
constexpr double kTableBits[] = {17.4, 12.9, 10.7, 9.0, 7.3, 6.1, 4.5};
constexpr size_t kTableRows = sizeof(kTableRate) / sizeof(kTableRate[0]);

// Bits per distinct value for a target rate: the table, interpolated linearly in ln p.
double bits_per_value(double fpp) {
  double p = (fpp > 0.0 && fpp < 1.0) ? fpp : kDefaultRate;  // NaN fails both tests
  if (p <= kTableRate[0]) return kTableBits[0];
  if (p >= kTableRate[kTableRows - 1]) return kTableBits[kTableRows - 1];
  size_t k = 0;
  while (!(p <= kTableRate[k + 1])) ++k;  // kTableRate[k] < p <= kTableRate[k + 1]
  double t = (std::log(p) - std::log(kTableRate[k])) /
             (std::log(kTableRate[k + 1]) - std::log(kTableRate[k]));
  return std::fma(t, kTableBits[k + 1] - kTableBits[k], kTableBits[k]);
}

uint64_t block_count_for(uint64_t distinct, double fpp) {
  double blocks = std::ceil(static_cast<double>(distinct) * bits_per_value(fpp) / 256.0);
  if (blocks >= 4294967295.0) return 4294967295u;
  if (blocks < 1.0) return 1;
  return static_cast<uint64_t>(blocks);
}

// Block chosen by the high half of the hash, scaled to the block count without a division.
inline uint64_t block_of(uint64_t hash, uint64_t blocks) {
  return ((hash >> 32) * blocks) >> 32;
}

inline uint32_t bit_mask(uint32_t key, int word) {
  return 1u << ((key * kSalt[word]) >> 27);
}

// Visits the hash of every stored value, in position order. Widths are template arguments so
// that each item hash compiles to straight-line code; flattening takes the hash's last steps,
// which the compiler would otherwise call out of line, into the loop.
template <uint32_t kWidth, typename Emit>
[[gnu::flatten]] void visit_width(const uint8_t* values, uint32_t count, Emit& emit) {
  for (uint32_t i = 0; i < count; ++i) {
    emit(XXH64(values + static_cast<uint64_t>(i) * kWidth, kWidth, 0));
  }
}

template <typename Emit>
void visit_fixed(const uint8_t* values, uint32_t count, uint32_t width, Emit& emit) {
  switch (width) {
    case 1:
      return visit_width<1>(values, count, emit);
    case 2:
      return visit_width<2>(values, count, emit);
    case 4:
      return visit_width<4>(values, count, emit);
    case 8:
      return visit_width<8>(values, count, emit);
    case 16:
      return visit_width<16>(values, count, emit);
    default:
      for (uint32_t i = 0; i < count; ++i) {
        emit(XXH64(values + static_cast<uint64_t>(i) * width, width, 0));
      }
  }
}

// The block must have an arena whenever a slot points into one.
template <typename Emit>
void visit_strings(const StringBlock& block, uint32_t count, Emit& emit) {
  for (uint32_t i = 0; i < count; ++i) {
    const StringSlot& slot = block.slots[i];
    const uint8_t* bytes = slot.is_inline() ? slot.inline_bytes() : block.arena + slot.offset;
    emit(XXH64(bytes, slot.length, 0));
  }
}

// In-place radix sort, most significant byte first, for keys that agree in every bit from
// shift + 8 up. Keys that are all equal (repeated values) cost one counting pass; keys that
// share whole bytes without being equal cost a pass per byte, which hashes make rare.
void radix_sort(uint64_t* keys, size_t n, int shift) {
  constexpr size_t kSmall = 64;
  if (n <= kSmall) {
    std::sort(keys, keys + n);
    return;
  }
  size_t count[256] = {};
  uint64_t differ = 0;  // the bits in which some key differs from the first
  for (size_t i = 0; i < n; ++i) {
    ++count[(keys[i] >> shift) & 0xFF];
    differ |= keys[i] ^ keys[0];
  }
  if (differ == 0) return;
  size_t next[256], end[256];
  size_t at = 0;
  for (int b = 0; b < 256; ++b) {
    next[b] = at;
    at += count[b];
    end[b] = at;
  }
  // Cycle each misplaced key to the next free place of its bucket.
  for (int b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      uint64_t key = keys[next[b]];
      size_t digit = (key >> shift) & 0xFF;
      while (digit != static_cast<size_t>(b)) {
        std::swap(key, keys[next[digit]++]);
        digit = (key >> shift) & 0xFF;
      }
      keys[next[b]++] = key;
    }
  }
  if (shift == 0) return;
  const int lower = shift >= 8 ? shift - 8 : 0;
  size_t begin = 0;
  for (int b = 0; b < 256; ++b) {
    radix_sort(keys + begin, count[b], lower);
    begin += count[b];
  }
}

// Keys sorted through a scratch array of this many; it and the keys it sorts stay in the
// per-core cache. Larger inputs are first split into buckets of about half this size by their
// top bits.
constexpr size_t kBucketMax = size_t{1} << 16;

// Writes each distinct key of the run `run` (len keys, sorted or not) once to `dst`, which may
// alias the run from its start on; returns how many. Runs are the keys that share all but their
// lowest bits, so for hashes they hold one key or a few.
size_t distinct_of_run(uint64_t* run, size_t len, uint64_t* dst) {
  constexpr size_t kPairwiseMax = 8;
  if (len <= kPairwiseMax) {
    size_t emitted = 0;
    for (size_t i = 0; i < len; ++i) {
      const uint64_t key = run[i];  // read before any write can reach it
      size_t j = 0;
      while (j < emitted && dst[j] != key) ++j;
      if (j == emitted) dst[emitted++] = key;
    }
    return emitted;
  }
  // Long runs are repeats of one value, or the rare hashes agreeing in their high bits.
  const uint64_t first = run[0];
  if (std::all_of(run + 1, run + len, [first](uint64_t k) { return k == first; })) {
    dst[0] = first;
    return 1;
  }
  std::sort(run, run + len);
  return static_cast<size_t>(std::unique_copy(run, run + len, dst) - dst);
}

// Writes the distinct keys among keys[0, m) (m at most kBucketMax) to `out` and returns how
// many, given that they agree in their top `shared` bits (at most 16), through an open-addressing
// table indexed by the bits below those, in `table`: at most half full with `spread` 1, a quarter
// with 2. The keys come out in the order first met; without kKeep they are only counted and
// `out` is not used. Hashes spread over the table, so a key costs a probe or two; keys that
// crowd it (values chosen for their hashes) return SIZE_MAX once probing has cost a few times
// what sorting would, and are then sorted instead. Key 0 is the table's mark of a free place,
// so it is counted aside.
template <bool kKeep = true>
size_t distinct_by_table(const uint64_t* keys, size_t m, int shared, std::vector<uint64_t>& table,
                         uint64_t* out, int spread = 1) {
  const int index_bits = static_cast<int>(std::bit_width(m)) + spread;
  const uint64_t mask = (uint64_t{1} << index_bits) - 1;
  const int shift = 64 - shared - index_bits;
  table.assign(mask + 1, 0);
  uint64_t* places = table.data();
  size_t budget = 4 * m + 64;
  size_t distinct = 0;
  bool zero = false;
  auto found = [&](uint64_t key) {
    if constexpr (kKeep) out[distinct] = key;
    ++distinct;
  };
  for (size_t i = 0; i < m; ++i) {
    const uint64_t key = keys[i];
    if (key == 0) {
      if (!zero) found(0);
      zero = true;
      continue;
    }
    for (uint64_t at = (key >> shift) & mask;; at = (at + 1) & mask) {
      const uint64_t held = places[at];
      if (held == key) break;
      if (held == 0) {
        places[at] = key;
        found(key);
        break;
      }
      if (--budget == 0) return SIZE_MAX;
    }
  }
  return distinct;
}

// Moves the distinct keys among keys[0, m) to its front and returns how many, given that they
// agree in their top `shared` bits (at most 16). Up to kBucketMax keys go through a table
// (distinct_by_table, with `scratch` of kBucketMax entries and `table`); otherwise, or when that
// declines, keys are ordered by the bits below those,
// enough of them that each run of keys sharing all of them is tiny, by one or two counting
// passes through `scratch`; the distinct keys come out in that order.
size_t distinct_of_bucket(uint64_t* keys, size_t m, int shared, uint64_t* scratch,
                          std::vector<uint64_t>& table) {
  if (m <= 1) return m;
  if (m <= kBucketMax) {
    const size_t distinct = distinct_by_table(keys, m, shared, table, scratch);
    if (distinct != SIZE_MAX) {
      std::copy(scratch, scratch + distinct, keys);
      return distinct;
    }
  }
  if (m > kBucketMax) {  // only heavily repeated values crowd one bucket so
    radix_sort(keys, m, 56);
    return static_cast<size_t>(std::unique(keys, keys + m) - keys);
  }
  constexpr int kDigitMax = 11;
  const int needed = static_cast<int>(std::bit_width(m)) + 2;  // runs of a quarter key on average
  const int passes = needed > kDigitMax ? 2 : 1;
  const int digit = (needed + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << digit) - 1;
  const int high = 64 - shared - digit;
  const int low = high - digit;
  uint32_t counts[2][size_t{1} << kDigitMax];
  std::fill_n(counts[0], mask + 1, 0u);
  uint64_t* sorted = scratch;
  if (passes == 1) {
    for (size_t i = 0; i < m; ++i) ++counts[0][(keys[i] >> high) & mask];
    uint32_t at = 0;
    for (uint64_t d = 0; d <= mask; ++d) at += std::exchange(counts[0][d], at);
    for (size_t i = 0; i < m; ++i) scratch[counts[0][(keys[i] >> high) & mask]++] = keys[i];
  } else {
    std::fill_n(counts[1], mask + 1, 0u);
    for (size_t i = 0; i < m; ++i) {
      ++counts[0][(keys[i] >> low) & mask];
      ++counts[1][(keys[i] >> high) & mask];
    }
    uint32_t at_low = 0, at_high = 0;
    for (uint64_t d = 0; d <= mask; ++d) {
      at_low += std::exchange(counts[0][d], at_low);
      at_high += std::exchange(counts[1][d], at_high);
    }
    for (size_t i = 0; i < m; ++i) scratch[counts[0][(keys[i] >> low) & mask]++] = keys[i];
    for (size_t i = 0; i < m; ++i) keys[counts[1][(scratch[i] >> high) & mask]++] = scratch[i];
    sorted = keys;
  }
  // The output never overtakes the input, so it may go back into keys while sorted is keys.
  const int run_shift = passes == 1 ? high : low;
  size_t distinct = 0;
  for (size_t i = 0; i < m;) {
    const uint64_t run_bits = sorted[i] >> run_shift;
    size_t j = i + 1;
    while (j < m && (sorted[j] >> run_shift) == run_bits) ++j;
    distinct += distinct_of_run(sorted + i, j - i, keys + distinct);
    i = j;
  }
  return distinct;
}

// Buckets of about kBucketMax / 8 keys, so that a bucket and its table stay in the per-core
// cache; few enough of them that the places being filled stay in cache and in the address
// translation buffers.
int bucket_bits_for(uint32_t count) {
  return std::clamp(static_cast<int>(std::bit_width(count)) - 14, 1, 12);
}

// Fills keys[0, n) with the n distinct hashes of the visited values and returns n. The keys
// come out grouped by their top bits in increasing order, so that setting their bits walks the
// filter's blocks nearly in order. Above kBucketMax values (reached only when build_filter's
// one pass finds its buckets crowded) the hashes are counted by their top bits and then placed
// in their buckets. Fixed-width items are hashed once for each of those
// passes: keeping every hash for the second would take a second array of them, or moves between
// buckets in place, which wait on memory and cost more than hashing again. Strings cost more to
// hash than that array costs to fill and read (kHashOnce).
template <bool kHashOnce, typename Visit>
size_t collect_distinct_hashes(uint32_t count, const Visit& visit, uint64_t* keys) {
  std::vector<uint64_t> scratch(std::min<size_t>(count, kBucketMax));
  std::vector<uint64_t> table;
  if (count <= kBucketMax) {
    uint32_t at = 0;
    auto store = [&](uint64_t hash) { keys[at++] = hash; };
    visit(store);
    return distinct_of_bucket(keys, count, 0, scratch.data(), table);
  }
  const int bits = bucket_bits_for(count);
  const int top = 64 - bits;
  std::vector<uint32_t> heads(size_t{1} << bits, 0);
  auto tally = [&](uint64_t hash) { ++heads[hash >> top]; };
  std::unique_ptr<uint64_t[]> kept;
  if constexpr (kHashOnce) {
    kept = std::make_unique_for_overwrite<uint64_t[]>(count);
    uint32_t n = 0;
    auto keep = [&](uint64_t hash) {
      kept[n++] = hash;
      tally(hash);
    };
    visit(keep);
  } else {
    visit(tally);
  }
  uint32_t at = 0;
  for (uint32_t& head : heads) at += std::exchange(head, at);
  // The bound keeps a vector that changes between the passes from writing past the array.
  auto place = [&](uint64_t hash) {
    const uint32_t pos = heads[hash >> top]++;
    if (pos < count) keys[pos] = hash;
  };
  if constexpr (kHashOnce) {
    for (uint32_t i = 0; i < count; ++i) place(kept[i]);
    kept.reset();
  } else {
    visit(place);
  }
  size_t distinct = 0;
  uint32_t begin = 0;
  for (uint32_t end : heads) {
    if (end > count) end = count;
    if (end <= begin) continue;
    const size_t n = distinct_of_bucket(keys + begin, end - begin, bits, scratch.data(), table);
    std::copy(keys + begin, keys + begin + n, keys + distinct);
    distinct += n;
    begin = end;
  }
  return distinct;
}

// Distinct keys among keys[0, m), given that they agree in their top `shared` bits (at most
// 16), counted through a table as distinct_by_table does, but at most a quarter full: a key
// then nearly always finds its place free or its equal there at the first probe, which is what
// the processor predicts. The keys are not moved or changed, unless they crowd the table, when
// they are sorted in place and counted that way.
size_t count_distinct_of_bucket(uint64_t* keys, size_t m, int shared,
                                std::vector<uint64_t>& table) {
  if (m <= 1) return m;
  if (m <= kBucketMax) {
    const size_t distinct = distinct_by_table<false>(keys, m, shared, table, nullptr, 2);
    if (distinct != SIZE_MAX) return distinct;
  }
  radix_sort(keys, m, 56);
  size_t distinct = 1;
  for (size_t k = 1; k < m; ++k) distinct += keys[k] != keys[k - 1] ? 1 : 0;
  return distinct;
}

// The hashes of a large column, placed in one pass into 2^bits buckets by their top bits. Each
// bucket has room for a little more than an even share of uniform hashes, `stride` keys at
// bucket * stride; one that fills up (a value repeated many times) is cut down to its distinct
// keys and goes on. `crowded` is set when that frees too little room, which only hashes chosen
// to share their top bits do; the caller then takes another way.
struct HashBuckets {
  int bits = 0;
  uint32_t stride = 0;
  std::unique_ptr<uint64_t[]> keys;
  std::vector<uint32_t> fill;
  std::vector<uint64_t> table;
  bool crowded = false;

  HashBuckets(uint32_t count, int bucket_bits) : bits(bucket_bits) {
    const double share = static_cast<double>(count) / static_cast<double>(uint64_t{1} << bits);
    // Eight standard deviations of a bucket's share above its mean.
    stride = static_cast<uint32_t>(share + 8.0 * std::sqrt(share) + 64.0);
    stride = (stride + 7) & ~uint32_t{7};
    keys = std::make_unique_for_overwrite<uint64_t[]>(uint64_t{stride} << bits);
    fill.assign(size_t{1} << bits, 0);
  }

  // Room for one more key in a full bucket; the place to write it.
  [[gnu::noinline]] uint32_t make_room(size_t bucket) {
    if (crowded) return 0;
    uint64_t* slab = keys.get() + bucket * stride;
    const size_t kept = distinct_by_table(slab, stride, bits, table, slab);
    if (kept == SIZE_MAX || kept > stride - stride / 8) {
      crowded = true;
      return 0;  // the bucket is written over from its start; its keys no longer matter
    }
    return static_cast<uint32_t>(kept);
  }

  template <typename Visit>
  void place(const Visit& visit) {
    const int top = 64 - bits;
    uint64_t* base = keys.get();
    uint32_t* counts = fill.data();
    auto put = [&](uint64_t hash) {
      const size_t bucket = hash >> top;
      uint32_t at = counts[bucket];
      if (at == stride) [[unlikely]] {
        at = make_room(bucket);
      }
      base[bucket * stride + at] = hash;
      counts[bucket] = at + 1;
    };
    visit(put);
  }

  size_t count_distinct() {
    size_t distinct = 0;
    for (size_t b = 0; b < fill.size(); ++b) {
      distinct += count_distinct_of_bucket(keys.get() + b * stride, fill[b], bits, table);
    }
    return distinct;
  }
};

}  // namespace

namespace bloom_kernels {

void set_bits_portable(const uint64_t* hashes, size_t count, uint8_t* bitset, uint64_t blocks) {
  for (size_t h = 0; h < count; ++h) {
    const uint64_t hash = hashes[h];
    uint8_t* block = bitset + kBloomBlockBytes * block_of(hash, blocks);
    const uint32_t key = static_cast<uint32_t>(hash);
    for (int i = 0; i < 8; ++i) {
      store_u32_le(block + 4 * i, load_u32_le(block + 4 * i) | bit_mask(key, i));
    }
  }
}

SetBitsFn avx2_set_bits() {
#if defined(VELTO_BLOOM_AVX2)
  if (processor_has_avx2()) return set_bits_avx2;
#endif
  return nullptr;
}

SetBitsFn active_set_bits() {
  static const SetBitsFn chosen = [] {
    const SetBitsFn wide = avx2_set_bits();
    return wide != nullptr ? wide : set_bits_portable;
  }();
  return chosen;
}

}  // namespace bloom_kernels

bool bloom_hash_value(const void* data, uint32_t len, uint64_t* out) {
  if (data == nullptr && len != 0) return false;
  *out = XXH64(data, len, 0);
  return true;
}

namespace {

// Sized by distinct hashes, so repeats cost nothing; the hashes come grouped by their top bits,
// so the bit setting walks the blocks nearly in order.
void fill_filter(const uint64_t* distinct_hashes, size_t distinct, double fpp,
                 std::vector<uint8_t>* out) {
  const uint64_t blocks = block_count_for(distinct, fpp);
  out->assign(kBloomHeaderBytes + kBloomBlockBytes * blocks, 0);
  uint8_t* payload = out->data();
  store_u64_le(payload, blocks);
  bloom_kernels::active_set_bits()(distinct_hashes, distinct, payload + kBloomHeaderBytes, blocks);
}

// The filter of the visited hashes. A large column's hashes go into buckets in one pass, are
// counted there, and each sets its bits where it lies (a repeat sets the same bits again), so
// that no hash is moved or computed twice; only hashes crowding one bucket are collected again
// the slower way.
template <bool kHashOnce, typename Visit>
void build_filter(uint32_t count, const Visit& visit, double fpp, std::vector<uint8_t>* out) {
  if (count > kBucketMax) {
    HashBuckets buckets(count, bucket_bits_for(count));
    buckets.place(visit);
    if (!buckets.crowded) {
      const uint64_t blocks = block_count_for(buckets.count_distinct(), fpp);
      out->assign(kBloomHeaderBytes + kBloomBlockBytes * blocks, 0);
      uint8_t* payload = out->data();
      store_u64_le(payload, blocks);
      const auto set_bits = bloom_kernels::active_set_bits();
      for (size_t b = 0; b < buckets.fill.size(); ++b) {
        set_bits(buckets.keys.get() + b * buckets.stride, buckets.fill[b],
                 payload + kBloomHeaderBytes, blocks);
      }
      return;
    }
  }
  // Every key is written before it is read, so the array is not cleared first.
  auto keys = std::make_unique_for_overwrite<uint64_t[]>(count);
  const size_t distinct = collect_distinct_hashes<kHashOnce>(count, visit, keys.get());
  fill_filter(keys.get(), distinct, fpp, out);
}

}  // namespace

uint64_t bloom_largest_payload_bytes(uint64_t distinct) {
  // The densest rate of the table; bits_per_value gives its bits as the builder takes them.
  return kBloomHeaderBytes + kBloomBlockBytes * block_count_for(distinct, kTableRate[0]);
}

bool bloom_build_from_hashes(const std::vector<uint64_t>& hashes, double fpp,
                             std::vector<uint8_t>* out) {
  const size_t count = hashes.size();
  if (count == 0) return false;
  // Counts below 2^32 are what the bucket pass indexes; a column never has more values.
  const uint64_t* given = hashes.data();
  build_filter<false>(
      static_cast<uint32_t>(count),
      [&](auto& emit) {
        for (size_t i = 0; i < count; ++i) emit(given[i]);
      },
      fpp, out);
  return true;
}

bool bloom_build(const HalvekVector& vector, double fpp, std::vector<uint8_t>* out) {
  const uint32_t count = vector.data_length;
  if (count == 0) return false;

  if (is_string_type(vector.type)) {
    const auto* block = static_cast<const StringBlock*>(vector.data);
    if (block == nullptr || block->payloads_elided != 0) return false;
    if (block->arena == nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        if (!block->slots[i].is_inline()) return false;  // its bytes would be null
      }
    }
    build_filter<true>(
        count, [&](auto& emit) { visit_strings(*block, count, emit); }, fpp, out);
    return true;
  }
  // Booleans (50) have no entry, so they decline here with every type of no fixed width.
  const uint32_t width = physical_type_traits(vector.type).width;
  if (width == 0) return false;
  if (vector.data == nullptr) return false;
  const auto* values = static_cast<const uint8_t*>(vector.data);
  build_filter<false>(
      count, [&](auto& emit) { visit_fixed(values, count, width, emit); }, fpp, out);
  return true;
}

Status bloom_probe(const uint8_t* bloom, uint64_t len, const void* value, uint32_t value_len,
                   bool* out) {
  if (len < kBloomHeaderBytes) {
    return make_status_text(kMalformed, "bloom filter is too small to hold its header");
  }
  const uint64_t blocks = static_cast<uint32_t>(load_u64_le(bloom));
  if (blocks == 0) {
    return make_status_text(kMalformed,
                            "bloom filter declares zero blocks, so it has no bitset to probe");
  }
  if (len != kBloomHeaderBytes + kBloomBlockBytes * blocks) {
    return make_status_text(kMalformed,
                            "bloom filter length disagrees with its declared block count");
  }
  uint64_t hash;
  if (!bloom_hash_value(value, value_len, &hash)) {
    return make_status_text(kMalformed, "bloom probe: value bytes are null");
  }
  const uint8_t* block = bloom + kBloomHeaderBytes + kBloomBlockBytes * block_of(hash, blocks);
  const uint32_t key = static_cast<uint32_t>(hash);
  bool present = true;
  for (int i = 0; i < 8 && present; ++i) {
    present = (load_u32_le(block + 4 * i) & bit_mask(key, i)) != 0;
  }
  *out = present;
  return Status::Ok();
}

Status bloom_may_contain(const ColumnMetadata& column, const void* value, uint32_t value_len,
                         bool* out) {
  if (out == nullptr) {
    return make_status(kReadMessageBuffer, kMalformed, "bloom_may_contain: null output");
  }
  if (column.bloom.empty()) {
    *out = true;
    return Status::Ok();
  }
  return bloom_probe(column.bloom.data(), column.bloom.size(), value, value_len, out);
}

}  // namespace velto
