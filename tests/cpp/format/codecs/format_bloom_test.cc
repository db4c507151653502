// Bloom filters: exact payload bytes and sizes, the values each type contributes, declines,
// no false negatives, and refusal of malformed payloads without reading past them.
#include "format/codecs/bloom.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format/codecs/bloom_kernels.h"
#include "format/common/endian.h"
#include "format/common/metadata.h"
#include "vector/string_block.h"
#include "vector/vector.h"

namespace velto {
namespace {

// XXH64 of the empty string with seed 0, and the eight bits it sets by the published salts.
constexpr uint64_t kEmptyHash = 0xEF46DB3751D8E999ull;
constexpr uint32_t kEmptyWords[8] = {0x20000000u, 0x00000001u, 0x02000000u, 0x10000000u,
                                     0x00004000u, 0x00400000u, 0x20000000u, 0x40000000u};

HalvekVector dense(const void* data, uint32_t count, HalvekType type) {
  return halvek_vector_from_dense(data, count, type, nullptr);
}

// Owns the slots and arena of a string column; long strings go to the arena.
struct StringColumn {
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  StringBlock block{};

  explicit StringColumn(const std::vector<std::string>& values, HalvekType type = 60) {
    for (const std::string& v : values) {
      StringSlot slot{};
      slot.length = static_cast<uint32_t>(v.size());
      if (slot.is_inline()) {
        std::memcpy(slot.inline_bytes(), v.data(), v.size());
      } else {
        std::memcpy(slot.prefix, v.data(), 4);
        slot.offset = static_cast<uint32_t>(arena.size());
        arena.insert(arena.end(), v.begin(), v.end());
      }
      slots.push_back(slot);
    }
    block.slots = slots.data();
    block.arena = arena.empty() ? nullptr : arena.data();
    block.slot_count = slots.size();
    block.arena_used = block.arena_capacity = arena.size();
    block.type = type;
  }
  HalvekVector vector() const {
    return dense(&block, static_cast<uint32_t>(slots.size()), block.type);
  }
};

uint64_t payload_blocks(const std::vector<uint8_t>& payload) {
  return load_u64_le(payload.data());
}

bool probe(const std::vector<uint8_t>& payload, const void* value, uint32_t len) {
  bool present = false;
  Status s = bloom_probe(payload.data(), payload.size(), value, len, &present);
  EXPECT_EQ(s.code, kOk) << s.message;
  return present;
}

std::vector<uint8_t> build_i64(uint64_t distinct, double fpp, uint32_t repeats = 1) {
  std::vector<int64_t> values;
  for (uint32_t r = 0; r < repeats; ++r) {
    for (uint64_t i = 0; i < distinct; ++i) values.push_back(static_cast<int64_t>(i * 7919 + 3));
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(
      bloom_build(dense(values.data(), static_cast<uint32_t>(values.size()), 4), fpp, &out));
  return out;
}

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(BloomHash, Xxh64SeedZeroAndNullData) {
  uint64_t h = 0;
  ASSERT_TRUE(bloom_hash_value("", 0, &h));
  EXPECT_EQ(h, kEmptyHash);
  h = 0;
  ASSERT_TRUE(bloom_hash_value(nullptr, 0, &h));
  EXPECT_EQ(h, kEmptyHash);
  ASSERT_TRUE(bloom_hash_value("velto", 5, &h));
  EXPECT_EQ(h, XXH64("velto", 5, 0));

  h = 42;
  EXPECT_FALSE(bloom_hash_value(nullptr, 3, &h));
  EXPECT_EQ(h, 42u);
}

TEST(BloomBuild, OneValueSetsOneBitPerWordBySalt) {
  StringColumn column({""});
  std::vector<uint8_t> out;
  ASSERT_TRUE(bloom_build(column.vector(), 0.05, &out));
  ASSERT_EQ(out.size(), 40u);
  EXPECT_EQ(load_u64_le(out.data()), 1u);  // high 32 bits written 0
  for (int i = 0; i < 8; ++i) EXPECT_EQ(load_u32_le(out.data() + 8 + 4 * i), kEmptyWords[i]) << i;
}

TEST(BloomProbe, BlockChosenByHighHalfOfHash) {
  // 1000 blocks: ((0xEF46DB37 * 1000) >> 32) = 934.
  constexpr uint64_t kBlocks = 1000, kChosen = 934;
  std::vector<uint8_t> payload(8 + 32 * kBlocks, 0);
  store_u64_le(payload.data(), kBlocks);
  uint8_t* block = payload.data() + 8 + 32 * kChosen;
  for (int i = 0; i < 8; ++i) store_u32_le(block + 4 * i, kEmptyWords[i]);
  EXPECT_TRUE(probe(payload, "", 0));

  for (int i = 0; i < 8; ++i) {  // any one missing bit rules the value out
    std::vector<uint8_t> missing = payload;
    store_u32_le(missing.data() + 8 + 32 * kChosen + 4 * i, 0);
    EXPECT_FALSE(probe(missing, "", 0)) << "word " << i;
  }
  std::vector<uint8_t> elsewhere(payload.size(), 0);  // the right bits in the wrong block
  store_u64_le(elsewhere.data(), kBlocks);
  for (int i = 0; i < 8; ++i) store_u32_le(elsewhere.data() + 8 + 32 * 933 + 4 * i, kEmptyWords[i]);
  EXPECT_FALSE(probe(elsewhere, "", 0));

  // Only the low 32 bits of the count are read.
  store_u64_le(payload.data(), (uint64_t{7} << 32) | kBlocks);
  EXPECT_TRUE(probe(payload, "", 0));
}

TEST(BloomBuild, SizedByDistinctValues) {
  struct Case {
    uint64_t distinct;
    uint32_t repeats;
    uint64_t blocks;
  } cases[] = {
      {1000, 1, 29},  // 1000 * 7.3 / 256 = 28.52
      {1000, 5, 29},  // repeats cost nothing
      {1, 1, 1},     {35, 1, 1}, {36, 1, 2}, {10, 10000, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = build_i64(c.distinct, 0.05, c.repeats);
    EXPECT_EQ(payload_blocks(out), c.blocks) << c.distinct << " x" << c.repeats;
    EXPECT_EQ(out.size(), 8 + 32 * c.blocks);
  }
  EXPECT_EQ(build_i64(1000, 0.05).size(), 936u);
}

TEST(BloomBuild, RepeatedValuesGiveTheFilterOfTheDistinctOnes) {
  // Large inputs are hashed and deduplicated another way than small ones; both must agree.
  for (uint64_t distinct : {2, 3, 17, 300, 1000, 5000, 30000}) {
    const uint32_t repeats = static_cast<uint32_t>(200000 / distinct) + 1;
    EXPECT_EQ(build_i64(distinct, 0.05, repeats), build_i64(distinct, 0.05)) << distinct;
  }

  // Strings take the other way only from a few million values on.
  std::vector<std::string> distinct, repeated;
  for (int i = 0; i < 1000; ++i) distinct.push_back(std::to_string(i * 7919) + "s");
  for (uint32_t i = 0; i < (1u << 21) + 1000; ++i) repeated.push_back(distinct[(i * 31u) % 1000]);
  std::vector<uint8_t> once, many;
  ASSERT_TRUE(bloom_build(StringColumn(distinct).vector(), 0.05, &once));
  ASSERT_TRUE(bloom_build(StringColumn(repeated).vector(), 0.05, &many));
  EXPECT_EQ(many, once);
}

// XXH64 of eight bytes is a bijection; this inverts it, so that a test can pick the hashes.
uint64_t value_with_hash(uint64_t hash) {
  constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full,
                     kP3 = 0x165667B19E3779F9ull, kP4 = 0x85EBCA77C2B2AE63ull,
                     kP5 = 0x27D4EB2F165667C5ull;
  auto inverse = [](uint64_t odd) {  // modulo 2^64, by Newton's iteration
    uint64_t x = odd;
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
  };
  auto unshift = [](uint64_t y, int s) {  // inverts y = x ^ (x >> s)
    uint64_t x = y;
    for (int i = 0; i <= 64 / s; ++i) x = y ^ (x >> s);
    return x;
  };
  uint64_t h = unshift(hash, 32) * inverse(kP3);
  h = unshift(h, 29) * inverse(kP2);
  h = std::rotr((unshift(h, 33) - kP4) * inverse(kP1), 27);
  const uint64_t k1 = std::rotr((h ^ (kP5 + 8)) * inverse(kP1), 31);
  return k1 * inverse(kP2);
}

TEST(BloomBuild, HashesThatShareAllButAFewBitsSortAndDeduplicate) {
  // Hashes of real data differ in their first bytes; these agree in all but six chosen bits,
  // the hardest case for sorting byte by byte. 35 distinct values fill exactly one block, so a
  // single duplicate left over would make two.
  const std::vector<int> kBitSets[] = {
      {0, 1, 2, 3, 4, 5},        // within the lowest byte
      {58, 59, 60, 61, 62, 63},  // within the highest bits
      {63, 40, 31, 20, 7, 0},    // one bit in each of several bytes
      {29, 30, 31, 32, 33, 34},  // across the two halves
  };
  for (const std::vector<int>& bits : kBitSets) {
    std::vector<uint64_t> distinct;
    for (uint64_t i = 0; i < 35; ++i) {
      uint64_t hash = 0x5A5A5A5A5A5A5A5Aull;
      for (size_t b = 0; b < bits.size(); ++b) hash ^= ((i >> b) & 1) << bits[b];
      distinct.push_back(value_with_hash(hash));
      ASSERT_EQ(XXH64(&distinct.back(), 8, 0), hash);
    }
    std::vector<uint8_t> once;
    ASSERT_TRUE(bloom_build(dense(distinct.data(), 35, 107), 0.05, &once));
    ASSERT_EQ(payload_blocks(once), 1u) << bits[0];
    for (uint32_t repeats : {3u, 300u, 3000u}) {
      std::vector<uint64_t> values;
      for (uint32_t r = 0; r < repeats; ++r)
        values.insert(values.end(), distinct.begin(), distinct.end());
      uint64_t state = repeats;
      for (size_t i = values.size() - 1; i > 0; --i) {
        std::swap(values[i], values[splitmix(state) % (i + 1)]);
      }
      std::vector<uint8_t> out;
      ASSERT_TRUE(
          bloom_build(dense(values.data(), static_cast<uint32_t>(values.size()), 107), 0.05, &out));
      EXPECT_EQ(out, once) << "bits from " << bits[0] << ", " << values.size() << " values";
    }
  }
}

// The payload of the given hashes built the plain way, rule by rule: sort, drop duplicates,
// size at 7.3 bits per distinct hash (the rate 0.05), set each hash's eight bits.
std::vector<uint8_t> reference_payload(std::vector<uint64_t> hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const auto blocks =
      static_cast<uint64_t>(std::ceil(static_cast<double>(hashes.size()) * 7.3 / 256.0));
  std::vector<uint8_t> payload(8 + 32 * blocks, 0);
  store_u64_le(payload.data(), blocks);
  constexpr uint32_t kSalt[8] = {0x47B6137Bu, 0x44974D91u, 0x8824AD5Bu, 0xA2B7289Du,
                                 0x705495C7u, 0x2DF1424Bu, 0x9EFC4947u, 0x5C6BFB31u};
  for (uint64_t h : hashes) {
    uint8_t* block = payload.data() + 8 + 32 * (((h >> 32) * blocks) >> 32);
    for (int i = 0; i < 8; ++i) {
      const uint32_t bit = (static_cast<uint32_t>(h) * kSalt[i]) >> 27;
      store_u32_le(block + 4 * i, load_u32_le(block + 4 * i) | (1u << bit));
    }
  }
  return payload;
}

TEST(BloomBuild, MatchesThePlainBuildAtEverySizeAndRepetition) {
  // Sizes around the point where the hashes are first split into buckets, values drawn with
  // repeats from pools of several sizes, and one value repeated so often that its bucket
  // outgrows the cache-sized sort, alone or among distinct values.
  struct Case {
    uint32_t count;
    uint64_t pool;   // values drawn from this many; 0: every value its own
    uint32_t heavy;  // the first this many values are one value
  } cases[] = {
      {1, 0, 0},         {2, 1, 0},      {3, 2, 0},           {64, 0, 0},
      {65, 5, 0},        {1000, 0, 0},   {1000, 999, 0},      {65535, 0, 0},
      {65536, 40000, 0}, {65537, 0, 0},  {65537, 3, 0},       {200000, 0, 0},
      {200000, 1000, 0}, {300000, 2, 0}, {300000, 0, 120000}, {1u << 20, 1u << 19, 0},
  };
  for (const Case& c : cases) {
    uint64_t state = c.count * 31 + c.pool;
    std::vector<uint64_t> values(c.count);
    for (uint32_t i = 0; i < c.count; ++i) {
      const uint64_t r = splitmix(state);
      values[i] = i < c.heavy ? 77 : c.pool == 0 ? r : r % c.pool;
    }
    std::vector<uint64_t> hashes;
    for (uint64_t v : values) hashes.push_back(XXH64(&v, 8, 0));
    std::vector<uint8_t> out;
    ASSERT_TRUE(bloom_build(dense(values.data(), c.count, 4), 0.05, &out));
    EXPECT_EQ(out, reference_payload(hashes))
        << c.count << " values, pool " << c.pool << ", heavy " << c.heavy;
  }
}

TEST(BloomBuild, DistinctHashesCrowdingOneBucketMatchThePlainBuild) {
  // Large inputs go into buckets by the top bits of their hashes, each with room for a little
  // more than its share; hashes chosen to share those bits fill one bucket with distinct keys,
  // alone or among ordinary values and repeats.
  struct Case {
    uint32_t crowded;  // distinct values whose hashes share their top 16 bits
    uint32_t others;   // ordinary distinct values
    uint32_t repeats;  // times each crowded value appears
  } cases[] = {{200000, 0, 1}, {30000, 170000, 1}, {30000, 170000, 3}};
  for (const Case& c : cases) {
    uint64_t state = c.crowded + c.others + c.repeats;
    std::vector<uint64_t> values;
    for (uint32_t i = 0; i < c.crowded; ++i) {
      const uint64_t value = value_with_hash(0xC0DE000000000000ull | (splitmix(state) >> 16));
      for (uint32_t r = 0; r < c.repeats; ++r) values.push_back(value);
    }
    for (uint32_t i = 0; i < c.others; ++i) values.push_back(splitmix(state));
    for (size_t i = values.size() - 1; i > 0; --i) {
      std::swap(values[i], values[splitmix(state) % (i + 1)]);
    }
    std::vector<uint64_t> hashes;
    for (uint64_t v : values) hashes.push_back(XXH64(&v, 8, 0));
    std::vector<uint8_t> out;
    ASSERT_TRUE(
        bloom_build(dense(values.data(), static_cast<uint32_t>(values.size()), 4), 0.05, &out));
    EXPECT_EQ(out, reference_payload(hashes))
        << c.crowded << " crowded, " << c.others << " others, " << c.repeats << " repeats";
  }
}

TEST(BloomBuild, StringsMatchThePlainBuildAboveTheBucketSize) {
  // Large string columns keep every hash for the bucket pass rather than hashing twice.
  for (uint64_t pool : {0u, 70000u, 7u}) {
    std::vector<std::string> values;
    uint64_t state = pool + 5;
    for (uint32_t i = 0; i < 150000; ++i) {
      const uint64_t r = splitmix(state);
      values.push_back(std::to_string(pool == 0 ? r : r % pool) + std::string(i % 3 * 7, 'q'));
    }
    std::vector<uint64_t> hashes;
    for (const std::string& v : values) hashes.push_back(XXH64(v.data(), v.size(), 0));
    std::vector<uint8_t> out;
    ASSERT_TRUE(bloom_build(StringColumn(values).vector(), 0.05, &out));
    EXPECT_EQ(out, reference_payload(hashes)) << "pool " << pool;
  }
}

TEST(BloomBuild, WiderBitSettingAgreesWithThePortableOne) {
  const bloom_kernels::SetBitsFn wide = bloom_kernels::avx2_set_bits();
  if (wide == nullptr) GTEST_SKIP() << "no AVX2 build of the bit setting runs here";
  // Bits already set must stay set, so both start from the same random bitset; hashes with
  // all-ones and all-zeros halves reach the first and the last block.
  struct Case {
    uint64_t blocks;
    size_t hashes;
  } cases[] = {{1, 1}, {1, 50}, {2, 3}, {29, 1000}, {4093, 100000}};
  for (const Case& c : cases) {
    uint64_t state = c.blocks;
    std::vector<uint64_t> hashes(c.hashes);
    for (uint64_t& h : hashes) h = splitmix(state);
    hashes[0] = ~uint64_t{0};
    if (c.hashes > 1) hashes[1] = 0;
    std::vector<uint8_t> portable(32 * c.blocks);
    for (uint8_t& b : portable) b = static_cast<uint8_t>(splitmix(state) & 0x11);
    std::vector<uint8_t> wider = portable;
    bloom_kernels::set_bits_portable(hashes.data(), hashes.size(), portable.data(), c.blocks);
    wide(hashes.data(), hashes.size(), wider.data(), c.blocks);
    EXPECT_EQ(wider, portable) << c.blocks << " blocks, " << c.hashes << " hashes";
  }
  EXPECT_EQ(bloom_kernels::active_set_bits(), wide);
}

TEST(BloomBuild, RateTableAndInterpolationInLogRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double fpp;
    uint64_t distinct;
    uint64_t blocks;
  } cases[] = {
      // Table rows, 1000 values: ceil(1000 * bits / 256).
      {0.001, 1000, 68},
      {0.005, 1000, 51},
      {0.01, 1000, 42},
      {0.02, 1000, 36},
      {0.05, 1000, 29},
      {0.1, 1000, 24},
      {0.25, 1000, 18},
      // Out of range: as the default rate, or clamped to the table's ends.
      {0, 1000, 29},
      {1, 1000, 29},
      {-1, 1000, 29},
      {nan, 1000, 29},
      {0.0001, 1000, 68},
      {0.5, 1000, 18},
      // Between rows: 0.03 gives 8.2477 bits, so 100000 values need 3222 blocks.
      {0.03, 100000, 3222},
      {0.002, 100000, 6040},
      {0.0075, 100000, 4537},
      {0.2, 100000, 1911},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload_blocks(build_i64(c.distinct, c.fpp)), c.blocks) << "fpp " << c.fpp;
  }
}

// The readers bound a compressed filter by the largest one the builder makes: at its densest
// rate, for as many values, at the sizes where a block count is just reached or just missed
// (15 values take 1.02 blocks, 8193 take 556.87) and the rates past the table's end.
TEST(BloomBuild, LargestPayloadIsTheDensestBuild) {
  for (const uint64_t distinct : {1, 14, 15, 16, 1000, 8193, 100000, 1 << 20}) {
    SCOPED_TRACE(distinct);
    const uint64_t largest = bloom_largest_payload_bytes(distinct);
    EXPECT_EQ(build_i64(distinct, 0.001).size(), largest);
    EXPECT_EQ(build_i64(distinct, 1e-9).size(), largest);
    EXPECT_LE(build_i64(distinct, 0.05).size(), largest);
  }
  EXPECT_EQ(bloom_largest_payload_bytes(0), 40u);
  EXPECT_EQ(bloom_largest_payload_bytes(8193), 8u + 32 * 557);
}

TEST(BloomBuild, EachTypeHashesItsStoredItemBytes) {
  // A one-value filter answers true for the item's own bytes and false for the same number
  // in another width, so a wrong width or byte order shows.
  const int8_t i8 = -3;
  const int16_t i16 = -300;
  const int32_t i32 = 70000;
  const int64_t i64 = -5000000000;
  const float f32 = 1.5f;
  const double f64 = -2.25;
  const uint8_t u8 = 200;
  const uint64_t u64 = 0xFEDCBA9876543210ull;
  const int64_t pair[2] = {3, -7};  // interval and 128-bit integers: 16 bytes
  struct Case {
    HalvekType type;
    const void* item;
    uint32_t width;
  } cases[] = {
      {1, &i8, 1},    {2, &i16, 2},   {3, &i32, 4},    {4, &i64, 8},  {5, &i64, 8},
      {20, &f32, 4},  {21, &f64, 8},  {30, &i32, 4},   {40, &i64, 8}, {41, &i32, 4},
      {42, &i64, 8},  {43, pair, 16}, {103, pair, 16}, {104, &u8, 1}, {105, &i16, 2},
      {106, &i32, 4}, {107, &u64, 8},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(bloom_build(dense(c.item, 1, c.type), 0.05, &out)) << c.type;
    EXPECT_TRUE(probe(out, c.item, c.width)) << c.type;
    uint8_t widened[32] = {};
    std::memcpy(widened, c.item, c.width);
    EXPECT_FALSE(probe(out, widened, c.width * 2)) << c.type;
    EXPECT_FALSE(probe(out, c.item, c.width / 2)) << c.type;
  }
}

TEST(BloomBuild, StringsHashTheirPayloadInlineOrInArena) {
  const std::vector<std::string> values = {"",
                                           "a",
                                           "apple",
                                           "twelve bytes",
                                           "thirteen byte",
                                           "a rather longer string kept in the arena"};
  for (HalvekType type : {60u, 63u, 64u, 65u}) {
    StringColumn column(values, type);
    std::vector<uint8_t> out;
    ASSERT_TRUE(bloom_build(column.vector(), 0.05, &out)) << type;
    EXPECT_EQ(payload_blocks(out), 1u);
    for (const std::string& v : values) {
      EXPECT_TRUE(probe(out, v.data(), static_cast<uint32_t>(v.size()))) << type << " " << v;
    }
    // Neither the 4-byte prefix of a long slot nor a zero-padded inline value is the value.
    EXPECT_FALSE(probe(out, "thir", 4));
    EXPECT_FALSE(probe(out, "apple\0\0\0", 8));
  }
}

TEST(BloomBuild, EveryStoredValueRegardlessOfRows) {
  // Three stored values, one row that selects the first, and that row null.
  const int32_t values[3] = {10, 20, 30};
  const uint32_t codes[1] = {0};
  const uint8_t validity[1] = {0};
  HalvekVector v = halvek_vector_from_dict(values, 3, codes, 1, 3, validity);
  std::vector<uint8_t> out;
  ASSERT_TRUE(bloom_build(v, 0.05, &out));
  for (int32_t value : values) EXPECT_TRUE(probe(out, &value, 4)) << value;
}

TEST(BloomBuild, DeclinesAndLeavesOutputUntouched) {
  const int64_t longs[2] = {1, 2};
  const uint8_t bits[1] = {0x3};
  StringColumn elided({"short", "a string that lives in the arena"});
  elided.block.payloads_elided = 1;
  elided.slots[1].offset = StringSlot::kElidedOffset;
  StringColumn no_arena({"short", "a string that lives in the arena"});
  no_arena.block.arena = nullptr;
  struct Case {
    const char* what;
    HalvekVector vector;
  } cases[] = {
      {"no stored values", dense(longs, 0, 4)},
      {"boolean", dense(bits, 2, 50)},
      {"ARRAY", dense(longs, 2, ARRAY)},
      {"type 101", dense(nullptr, 2, 101)},
      {"type 102", dense(longs, 2, 102)},
      {"type 0", dense(longs, 2, 0)},
      {"type 44", dense(longs, 2, 44)},
      {"type 108", dense(longs, 2, 108)},
      {"fixed width without data", dense(nullptr, 2, 4)},
      {"string without block", dense(nullptr, 2, 60)},
      {"string with elided payloads", elided.vector()},
      {"long string without arena", no_arena.vector()},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(bloom_build(c.vector, 0.05, &out)) << c.what;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.what;
  }
}

TEST(BloomBuild, ReplacesPreviousOutput) {
  const int64_t value = 9;
  std::vector<uint8_t> out(500, 0xAB);
  ASSERT_TRUE(bloom_build(dense(&value, 1, 4), 0.05, &out));
  ASSERT_EQ(out.size(), 40u);
  int bits_set = 0;
  for (size_t i = 8; i < out.size(); ++i) bits_set += __builtin_popcount(out[i]);
  EXPECT_EQ(bits_set, 8);
}

TEST(BloomBuild, NoFalseNegativesAndRateNearTarget) {
  constexpr uint32_t kValues = 200000, kAbsent = 200000;
  uint64_t state = 1;
  std::vector<uint64_t> values(kValues);
  for (uint64_t& v : values) v = splitmix(state);
  for (double fpp : {0.001, 0.01, 0.05, 0.25}) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(bloom_build(dense(values.data(), kValues, 107), fpp, &out));
    for (uint64_t v : values) ASSERT_TRUE(probe(out, &v, 8)) << fpp << " " << v;
    uint32_t false_positives = 0;
    for (uint32_t i = 0; i < kAbsent; ++i) {
      uint64_t absent = splitmix(state);
      false_positives += probe(out, &absent, 8);
    }
    const double rate = static_cast<double>(false_positives) / kAbsent;
    EXPECT_LT(rate, fpp * 1.5) << "target " << fpp;
    EXPECT_GT(rate, fpp / 3) << "target " << fpp;  // sized for the rate, not far beyond it
  }

  std::vector<std::string> strings;
  for (uint32_t i = 0; i < 20000; ++i)
    strings.push_back(std::string(i % 40, 'x') + std::to_string(i));
  StringColumn column(strings);
  std::vector<uint8_t> out;
  ASSERT_TRUE(bloom_build(column.vector(), 0.05, &out));
  for (const std::string& s : strings) {
    ASSERT_TRUE(probe(out, s.data(), static_cast<uint32_t>(s.size()))) << s;
  }
}

TEST(BloomProbe, RefusesMalformedPayloads) {
  auto with_count = [](uint64_t count, size_t len) {
    std::vector<uint8_t> p(len, 0);
    if (len >= 8) store_u64_le(p.data(), count);
    return p;
  };
  const char* kSmall = "bloom filter is too small to hold its header";
  const char* kZero = "bloom filter declares zero blocks, so it has no bitset to probe";
  const char* kLength = "bloom filter length disagrees with its declared block count";
  const char* kNull = "bloom probe: value bytes are null";
  struct Case {
    std::vector<uint8_t> payload;
    const void* value;
    uint32_t value_len;
    const char* message;
  } cases[] = {
      {{}, "v", 1, kSmall},
      {std::vector<uint8_t>(7, 1), "v", 1, kSmall},
      {std::vector<uint8_t>(7, 1), nullptr, 1, kSmall},  // length checked before the value
      {with_count(0, 8), "v", 1, kZero},
      {with_count(0, 40), "v", 1, kZero},
      {with_count(uint64_t{1} << 32, 40), "v", 1, kZero},  // low 32 bits are 0
      {with_count(2, 40), "v", 1, kLength},
      {with_count(1, 72), "v", 1, kLength},
      {with_count(1, 39), "v", 1, kLength},
      {with_count(0xFFFFFFFFu, 40), "v", 1, kLength},
      {with_count(1, 40), nullptr, 1, kNull},
  };
  for (const Case& c : cases) {
    for (bool initial : {false, true}) {
      bool out = initial;
      Status s = bloom_probe(c.payload.data(), c.payload.size(), c.value, c.value_len, &out);
      EXPECT_EQ(s.code, kMalformed) << c.message;
      EXPECT_EQ(s.message, c.message);
      EXPECT_EQ(out, initial) << c.message;
    }
  }
  bool out = false;  // a null value of length 0 is the empty string
  EXPECT_EQ(bloom_probe(with_count(1, 40).data(), 40, nullptr, 0, &out).code, kOk);
}

TEST(BloomProbe, EveryTruncationRefusedWithinItsBytes) {
  std::vector<uint8_t> full = build_i64(100, 0.05);
  ASSERT_EQ(full.size(), 8u + 32 * 3);
  for (size_t len = 0; len < full.size(); ++len) {
    // An allocation of exactly len bytes, so that the sanitizers see any read beyond it.
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(len));
    bool out = false;
    const int64_t value = 3;
    Status s = bloom_probe(prefix.data(), len, &value, 8, &out);
    EXPECT_EQ(s.code, kMalformed) << len;
    EXPECT_EQ(s.message, len < 8 ? "bloom filter is too small to hold its header"
                                 : "bloom filter length disagrees with its declared block count")
        << len;
  }
}

TEST(BloomMayContain, ColumnFilterOrNone) {
  ColumnMetadata column;
  bool out = false;
  Status s = bloom_may_contain(column, "x", 1, &out);
  EXPECT_EQ(s.code, kOk);
  EXPECT_TRUE(out);  // no filter: anything may be there

  s = bloom_may_contain(column, "x", 1, nullptr);
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "bloom_may_contain: null output");

  StringColumn strings({"present"});
  ASSERT_TRUE(bloom_build(strings.vector(), 0.05, &column.bloom));
  ASSERT_EQ(bloom_may_contain(column, "present", 7, &out).code, kOk);
  EXPECT_TRUE(out);
  ASSERT_EQ(bloom_may_contain(column, "absent", 6, &out).code, kOk);
  EXPECT_FALSE(out);

  column.bloom.resize(39);
  out = true;
  s = bloom_may_contain(column, "present", 7, &out);
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "bloom filter length disagrees with its declared block count");
  EXPECT_TRUE(out);
}

}  // namespace
}  // namespace velto
