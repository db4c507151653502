// Split-block bloom filters: hashing of stored values, sizing from the distinct-hash count,
// and the bounded probe.
#include "format/bloom.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "format/endian.h"
#include "format/metadata.h"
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
// that each item hash compiles to straight-line code.
template <uint32_t kWidth, typename Emit>
void visit_width(const uint8_t* values, uint32_t count, Emit& emit) {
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

// Below these counts the hashes are sorted where they were collected. Item hashes are so cheap
// that a second hashing pass pays almost at once; hashing a string again costs more than
// moving its hash in place until the array of hashes outgrows the cache.
constexpr uint32_t kScatterMinItems = 1u << 13;
constexpr uint32_t kScatterMinStrings = 1u << 21;

// Fills `keys` (count entries) with the sorted hashes. From `scatter_min` values on, the input
// is hashed twice: once to count the hashes by their top bits and once to place each in its
// bucket, since moving hashes between buckets in place is bound by memory latency and costs
// more than a second hashing pass. The buckets are then small enough to sort in cache.
template <typename Visit>
void collect_sorted_hashes(uint32_t count, uint32_t scatter_min, const Visit& visit,
                           uint64_t* keys) {
  if (count < scatter_min) {
    uint32_t at = 0;
    auto store = [&](uint64_t hash) { keys[at++] = hash; };
    visit(store);
    radix_sort(keys, count, 56);
    return;
  }
  // A few thousand hashes per bucket.
  const int bits = std::clamp(static_cast<int>(std::bit_width(count)) - 12, 4, 16);
  const int top = 64 - bits;
  std::vector<uint32_t> heads(size_t{1} << bits, 0);
  auto tally = [&](uint64_t hash) { ++heads[hash >> top]; };
  visit(tally);
  uint32_t at = 0;
  for (uint32_t& head : heads) {
    const uint32_t n = head;
    head = at;
    at += n;
  }
  // The bound keeps a vector that changes between the passes from writing past the array.
  auto place = [&](uint64_t hash) {
    const uint32_t pos = heads[hash >> top]++;
    if (pos < count) keys[pos] = hash;
  };
  visit(place);
  uint32_t begin = 0;
  for (uint32_t end : heads) {
    if (end > count) end = count;
    if (end > begin) radix_sort(keys + begin, end - begin, top - 8);
    begin = end > begin ? end : begin;
  }
}

}  // namespace

bool bloom_hash_value(const void* data, uint32_t len, uint64_t* out) {
  if (data == nullptr && len != 0) return false;
  *out = XXH64(data, len, 0);
  return true;
}

bool bloom_build(const HalvekVector& vector, double fpp, std::vector<uint8_t>* out) {
  const uint32_t count = vector.data_length;
  if (count == 0) return false;

  std::vector<uint64_t> hashes;
  if (is_string_type(vector.type)) {
    const auto* block = static_cast<const StringBlock*>(vector.data);
    if (block == nullptr || block->payloads_elided != 0) return false;
    if (block->arena == nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        if (!block->slots[i].is_inline()) return false;  // its bytes would be null
      }
    }
    hashes.resize(count);
    collect_sorted_hashes(
        count, kScatterMinStrings, [&](auto& emit) { visit_strings(*block, count, emit); },
        hashes.data());
  } else {
    // Booleans (50) have no entry, so they decline here with every type of no fixed width.
    const uint32_t width = physical_type_traits(vector.type).width;
    if (width == 0) return false;
    if (vector.data == nullptr) return false;
    const auto* values = static_cast<const uint8_t*>(vector.data);
    hashes.resize(count);
    collect_sorted_hashes(
        count, kScatterMinItems, [&](auto& emit) { visit_fixed(values, count, width, emit); },
        hashes.data());
  }

  // Sized by distinct values, so repeats cost nothing; sorted hashes also make the bit
  // setting below walk the blocks in order.
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

  const uint64_t blocks = block_count_for(hashes.size(), fpp);
  out->assign(kBloomHeaderBytes + kBloomBlockBytes * blocks, 0);
  uint8_t* payload = out->data();
  store_u64_le(payload, blocks);
  uint8_t* bitset = payload + kBloomHeaderBytes;
  for (uint64_t hash : hashes) {
    uint8_t* block = bitset + kBloomBlockBytes * block_of(hash, blocks);
    const uint32_t key = static_cast<uint32_t>(hash);
    for (int i = 0; i < 8; ++i) {
      store_u32_le(block + 4 * i, load_u32_le(block + 4 * i) | bit_mask(key, i));
    }
  }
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
