// Value ordering against values chosen for their hashes. The hash is public, so values can be
// found whose hashes share any bits, up to the whole upper half by which the ordering's hash set
// tells values apart. Such values must cost a bounded amount of work per value, and must come
// out in the same dictionary, codes and stored bytes as any others.
//
// Values sharing an upper hash half take far too long to find for a test, so the linker routes
// the library's calls to the checksum through a wrapper here that, while a column is chosen,
// gives every value of that column one upper half (keeping the lower half).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "format/common/checksum.h"
#include "format/write/ordering.h"
#include "format/write/ordering_phases.h"
#include "format/write/value_set.h"
#include "format/write/writer.h"
#include "tests/cpp/ordered_column.h"
#include "tests/cpp/test_columns.h"
#include "tests/cpp/writer_image.h"
#include "vector/allocator.h"

namespace {

// The byte ranges of the column being ordered or written, whose hashes the wrapper counts and,
// while g_choose is set, chooses; empty between columns.
struct WatchedRange {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};
WatchedRange g_watched[2];
bool g_choose = false;
uint64_t g_watched_hashes = 0;

bool watched(const void* data) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (const WatchedRange& r : g_watched) {
    if (p >= r.begin && p < r.end) return true;
  }
  return false;
}

constexpr uint64_t kSharedUpperHalf = 0x5EED0BADu;

}  // namespace

extern "C" uint64_t __real__ZN5velto16checksum_xxh3_64EPKvm(const void* data, uint64_t len);
extern "C" uint64_t __wrap__ZN5velto16checksum_xxh3_64EPKvm(const void* data, uint64_t len) {
  const uint64_t h = __real__ZN5velto16checksum_xxh3_64EPKvm(data, len);
  if (!watched(data)) return h;
  ++g_watched_hashes;
  return g_choose ? kSharedUpperHalf << 32 | (h & 0xFFFFFFFFu) : h;
}

namespace {

using velto::ordering::HashSketch;
using velto::ordering::Lookup;
using velto::ordering::ValueSet;
using velto_test::TestColumn;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------------------------
// The hash set alone, through a view whose values are ids and whose hashes the test gives.

struct ChosenHashes {
  std::vector<uint32_t> id;       // of each position
  std::vector<uint64_t> hash_of;  // of each id
  mutable uint64_t comparisons = 0;

  uint64_t hash(uint32_t p) const { return hash_of[id[p]]; }
  bool same(uint32_t a, uint32_t b) const {
    ++comparisons;
    return id[a] == id[b];
  }
};

// Values that share an upper hash half meet in one place however the set places them: the set
// gives up after a few probes per lookup instead of comparing each value with all the others.
// Unchosen hashes, of distinct values or of repeats, never make it give up, and find each value
// at the position that entered it.
TEST(ValueSetAgainstChosenHashes, GivesUpOnSharedUpperHalvesAndOnlyThen) {
  struct Case {
    const char* what;
    uint32_t positions;
    uint32_t ids;
    bool shared_upper_half;
    bool gives_up;
  };
  const Case cases[] = {
      {"distinct values, one upper half", 20000, 20000, true, true},
      {"100 values repeated, one upper half", 20000, 100, true, true},
      {"distinct values", 1u << 18, 1u << 18, false, false},
      {"5,000 values repeated", 1u << 18, 5000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChosenHashes view;
    for (uint32_t p = 0; p < c.positions; ++p) view.id.push_back(p % c.ids);
    for (uint32_t i = 0; i < c.ids; ++i) {
      const uint64_t h = mix(i);
      view.hash_of.push_back(c.shared_upper_half ? (kSharedUpperHalf << 32 | (h >> 32)) : h);
    }
    ValueSet set(c.positions / 4 + 1, c.positions);
    std::vector<uint32_t> entered;
    bool gave_up = false;
    for (uint32_t p = 0; p < c.positions && !gave_up; ++p) {
      uint32_t index = 0;
      switch (set.find_or_insert(view, entered, p, &index)) {
        case Lookup::kInserted:
          ASSERT_EQ(index, entered.size());
          ASSERT_EQ(view.id[p], entered.size()) << "a repeat was entered again at " << p;
          entered.push_back(p);
          break;
        case Lookup::kFound:
          ASSERT_LT(index, entered.size());
          ASSERT_EQ(view.id[entered[index]], view.id[p]) << p;
          break;
        case Lookup::kCrowded:
          gave_up = true;
          break;
      }
    }
    EXPECT_EQ(gave_up, c.gives_up);
    EXPECT_LT(view.comparisons, uint64_t{8} * c.positions);
  }
}

// ---------------------------------------------------------------------------------------------
// The distinct-value sketch, placed by a multiplier the test knows, so that it can choose hashes
// that share one place in the sketch's set, which the sketch then drops for sorting. Its
// estimate must be the one the same hashes give a sketch placed as usual.

constexpr uint64_t kKnownMultiplier = 0x9E3779B97F4A7C15u;

// Hashes h with h * kKnownMultiplier below 2^52 (so in the first place of 4,096): x times the
// multiplier's inverse for any x below 2^52.
uint64_t sharing_the_first_place(uint64_t x) {
  uint64_t inverse = kKnownMultiplier;  // Newton's iteration, each step doubling the right bits
  for (int i = 0; i < 5; ++i) inverse *= 2 - kKnownMultiplier * inverse;
  return (x >> 12) * inverse;
}

TEST(HashSketchAgainstChosenHashes, CrowdedSketchEstimatesAsAnUncrowdedOne) {
  std::mt19937_64 rng(7);
  auto shared = [](uint32_t distinct, uint32_t repeats) {
    std::vector<uint64_t> hashes;
    for (uint32_t i = 0; i < distinct; ++i) {
      for (uint32_t k = 0; k < repeats; ++k) hashes.push_back(sharing_the_first_place(mix(i)));
    }
    return hashes;
  };
  struct Case {
    const char* what;
    std::function<std::vector<uint64_t>()> hashes;
  };
  const Case cases[] = {
      {"700 hashes, each 50 times",
       [&] {
         std::vector<uint64_t> h = shared(700, 50);
         std::shuffle(h.begin(), h.end(), rng);
         return h;
       }},
      {"5,000 hashes from the largest down, each entering and evicting",
       [&] {
         std::vector<uint64_t> h = shared(5000, 1);
         std::sort(h.rbegin(), h.rend());
         return h;
       }},
      {"20,000 hashes, each 3 times",
       [&] {
         std::vector<uint64_t> h = shared(20000, 3);
         std::shuffle(h.begin(), h.end(), rng);
         return h;
       }},
      {"3,000 unchosen hashes, then 100 of the smallest",
       [&] {
         std::vector<uint64_t> h;
         for (uint32_t i = 0; i < 3000; ++i) h.push_back(mix(i));
         for (uint64_t x = 0; h.size() < 3100; ++x) {
           const uint64_t small = mix(x ^ 0xF00D) >> 14;
           if ((small * kKnownMultiplier) >> 52 == 0) h.push_back(small);
         }
         return h;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HashSketch crowded(kKnownMultiplier);
    HashSketch usual;
    for (const uint64_t h : c.hashes()) {
      crowded.offer(h);
      usual.offer(h);
    }
    EXPECT_TRUE(crowded.crowded());
    EXPECT_FALSE(usual.crowded());
    EXPECT_EQ(crowded.estimate(), usual.estimate());
  }
}

// ---------------------------------------------------------------------------------------------
// Whole columns, ordered and written once as they are and once with their values' hashes
// sharing an upper half.

using velto_test::Ordered;

// What ordering gave, as bytes, so that two outcomes compare in one assertion.
struct Outcome {
  bool ordered = false;
  std::string values;
  std::string arena;
  std::vector<uint32_t> selection;
  uint32_t data_length = 0;
  uint8_t vector_flags = 0;
  uint64_t hashes = 0;  // of the column's values

  bool operator==(const Outcome& o) const {
    return ordered == o.ordered && values == o.values && arena == o.arena &&
           selection == o.selection && data_length == o.data_length &&
           vector_flags == o.vector_flags;
  }
};

// Watches the column's values (nullptr: none), choosing their hashes or not.
void watch(const TestColumn* column, bool choose) {
  g_watched[0] = g_watched[1] = WatchedRange{};
  g_choose = choose;
  g_watched_hashes = 0;
  if (column == nullptr) return;
  const HalvekVector& v = column->vector;
  const auto* data = static_cast<const uint8_t*>(v.data);
  if (is_string_type(v.type)) {
    const auto* block = static_cast<const StringBlock*>(v.data);
    const auto* slots = reinterpret_cast<const uint8_t*>(block->slots);
    g_watched[0] = {slots, slots + block->slot_count * sizeof(StringSlot)};
    g_watched[1] = {block->arena, block->arena + block->arena_used};
  } else {
    g_watched[0] = {data, data + uint64_t{v.data_length} * physical_type_traits(v.type).width};
  }
}

Outcome order(const TestColumn& c, bool chosen_hashes) {
  watch(&c, chosen_hashes);
  Ordered out;
  const velto::Status st = velto::order_column(c.vector, nullptr, "col", &out);
  Outcome o;
  o.hashes = g_watched_hashes;
  watch(nullptr, false);
  EXPECT_EQ(st.code, 0) << st.message;
  o.ordered = out.ordered;
  if (!out.ordered) return o;
  const bool strings = is_string_type(c.vector.type);
  const size_t item = strings ? sizeof(StringSlot) : physical_type_traits(c.vector.type).width;
  o.values.assign(static_cast<const char*>(out.values), uint64_t{out.data_length} * item);
  if (out.arena != nullptr)
    o.arena.assign(reinterpret_cast<const char*>(out.arena), out.arena_bytes);
  o.selection = out.selection;
  o.data_length = out.data_length;
  o.vector_flags = out.vector_flags;
  return o;
}

std::vector<uint8_t> write(const TestColumn& c, bool chosen_hashes) {
  velto::WriteOptions options;
  options.read_acceleration = true;
  const CxxMorsel morsel = velto_test::make_morsel({{"col", velto_test::ColumnSpec(&c)}});
  velto::ImageBytes image;
  watch(&c, chosen_hashes);
  const velto::Status st = velto::write_morsel(morsel, options, &image);
  watch(nullptr, false);
  EXPECT_EQ(st.code, 0) << st.message;
  return {image.begin(), image.end()};
}

std::string text_of(uint64_t id) {
  // Inline (up to 12 bytes) and long strings, some sharing their first eight bytes.
  switch (id % 3) {
    case 0:
      return "s" + std::to_string(id);
    case 1:
      return "customer-" + std::to_string(id * 7919) + "-north";
    default:
      return "customer-" + std::to_string(id * 7919) + "-south-east";
  }
}

// Row r shows value `sampled` when the sample gate visits it (every `step`th row) and value
// r % others + 1 otherwise, so that the sample shows repeats while the column holds many
// values.
std::vector<uint64_t> ids_with_one_sampled_value(uint32_t rows, uint32_t step, uint32_t others) {
  std::vector<uint64_t> ids(rows);
  for (uint32_t r = 0; r < rows; ++r) ids[r] = r % step == 0 ? 0 : 1 + mix(r) % others;
  return ids;
}

std::vector<int64_t> int64_values(const std::vector<uint64_t>& ids) {
  std::vector<int64_t> v;
  for (const uint64_t id : ids) v.push_back(static_cast<int64_t>(mix(id ^ 0xABC)));
  return v;
}

std::vector<std::string> string_values(const std::vector<uint64_t>& ids) {
  std::vector<std::string> v;
  for (const uint64_t id : ids) v.push_back(text_of(id));
  return v;
}

std::vector<uint32_t> codes_of(uint32_t rows, uint32_t stored) {
  std::vector<uint32_t> codes(rows);
  for (uint32_t r = 0; r < rows; ++r) codes[r] = static_cast<uint32_t>(mix(~uint64_t{r}) % stored);
  return codes;
}

std::vector<uint32_t> every_nth(uint32_t rows, uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t r = 3; r < rows; r += n) out.push_back(r);
  return out;
}

// Each shape reaches one way past the crowded set: the merge of repeats given up part way
// (fewer values hashed than without chosen hashes), or the sample's own set crowded, its
// repeats counted by sorting and no merge tried. Either way the dictionary, the codes, the
// flags and the written file are those of the same column without chosen hashes.
TEST(OrderingOfChosenHashes, GivesTheDictionaryCodesAndFileOfUnchosenOnes) {
  struct Case {
    const char* what;
    std::function<TestColumn()> make;
    bool ordered;
    bool merge_given_up;  // else the sample's set crowded
  };
  const Case cases[] = {
      {"int64, 65,536 rows of 8,192 values and one on every sampled row",
       [] {
         return TestColumn::dense<int64_t>(
             4, int64_values(ids_with_one_sampled_value(65536, 16, 8192)));
       },
       true, true},
      {"int64, 30,000 rows of 1,500 values, with nulls",
       [] {
         std::vector<uint64_t> ids(30000);
         for (uint32_t r = 0; r < 30000; ++r) ids[r] = mix(r) % 1500;
         return std::move(
             TestColumn::dense<int64_t>(4, int64_values(ids)).with_nulls(every_nth(30000, 11)));
       },
       true, false},
      {"int64, 10,000 rows whose repeats the sample misses (declined)",
       [] {
         std::vector<uint64_t> ids(10000);
         for (uint32_t r = 0; r < 10000; ++r) ids[r] = r % 2 == 0 ? r : r - 1;
         return TestColumn::dense<int64_t>(4, int64_values(ids));
       },
       false, false},
      {"doubles with both zeros and NaNs, one on every sampled row",
       [] {
         const uint64_t specials[] = {0, 0x8000000000000000u, 0x7FF8000000000000u,
                                      0xFFF8000000000001u, 0x7FF0000000000000u};
         std::vector<double> v;
         for (const uint64_t id : ids_with_one_sampled_value(40000, 9, 3000)) {
           v.push_back(id < 5 ? std::bit_cast<double>(specials[id])
                              : static_cast<double>(static_cast<int64_t>(mix(id) >> 20)) / 8);
         }
         return TestColumn::dense<double>(21, v);
       },
       true, true},
      {"strings, 20,000 rows of 900 values (judged by the sketch)",
       [] {
         std::vector<uint64_t> ids(20000);
         for (uint32_t r = 0; r < 20000; ++r) ids[r] = mix(r) % 900;
         return TestColumn::strings(60, string_values(ids));
       },
       true, false},
      {"strings, 40,000 codes into 3,000 values and one on every sampled row",
       [] {
         std::vector<uint64_t> ids(3000);
         for (uint32_t i = 0; i < 3000; ++i) ids[i] = i;
         std::vector<uint32_t> codes = codes_of(40000, 3000);
         for (uint32_t r = 0; r < 40000; r += 9) codes[r] = 0;
         return std::move(
             TestColumn::strings(60, string_values(ids), &codes).with_nulls(every_nth(40000, 17)));
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TestColumn column = c.make();
    const Outcome usual = order(column, false);
    const Outcome chosen_hashes = order(column, true);
    EXPECT_EQ(usual.ordered, c.ordered);
    EXPECT_TRUE(chosen_hashes == usual);
    if (c.merge_given_up) {
      EXPECT_GT(chosen_hashes.hashes, 4096u);  // past the sample
      EXPECT_LT(chosen_hashes.hashes, usual.hashes);
    }
    EXPECT_EQ(write(column, true), write(column, false));
  }
}

}  // namespace
