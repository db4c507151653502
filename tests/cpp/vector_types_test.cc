// Item widths of the physical types, the keyed hash, and the interning of logical descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "vector/keyed_hash.h"
#include "vector/types.h"

namespace {

TEST(FixedItemWidth, TableOfCodes) {
  struct Width {
    HalvekType type;
    uint64_t width;
  };
  const Width nonzero[] = {{1, 1},    {2, 2},   {3, 4},   {4, 8},   {5, 8},  {20, 4},
                           {21, 8},   {30, 4},  {40, 8},  {41, 4},  {42, 8}, {43, 16},
                           {103, 16}, {104, 1}, {105, 2}, {106, 4}, {107, 8}};
  for (HalvekType t = 0; t <= 300; ++t) {
    uint64_t want = 0;
    for (const Width& w : nonzero) {
      if (w.type == t) want = w.width;
    }
    EXPECT_EQ(fixed_item_width(t, nullptr), want) << "type " << t;
  }
  EXPECT_EQ(fixed_item_width(UINT32_MAX, nullptr), 0u);
  EXPECT_EQ(fixed_item_width(ARRAY, nullptr), 0u);
  EXPECT_EQ(ARRAY, 80u);
}

TEST(FixedItemWidth, VectorsTakeTheirWidthFromTheDescriptor) {
  LogicalType logical{};
  EXPECT_EQ(fixed_item_width(102, nullptr), 0u);
  logical.dimension = 0;
  EXPECT_EQ(fixed_item_width(102, &logical), 0u);
  logical.dimension = 768;
  EXPECT_EQ(fixed_item_width(102, &logical), 1536u);
  logical.dimension = UINT32_MAX;
  EXPECT_EQ(fixed_item_width(102, &logical), 2ull * UINT32_MAX);
  // Other types ignore the descriptor.
  EXPECT_EQ(fixed_item_width(4, &logical), 8u);
  EXPECT_EQ(fixed_item_width(50, &logical), 0u);
}

// The dispatch and the table must agree: a code is visited exactly when it has a fixed width,
// with a C++ type of that width, integers with the table's signedness.
TEST(VisitFixedWidth, AgreesWithTheTraitsTable) {
  for (HalvekType t = 0; t <= 300; ++t) {
    size_t size = 0;
    bool is_signed = false;
    const bool visited = visit_fixed_width(t, [&](auto tag) {
      using T = typename decltype(tag)::type;
      size = sizeof(T);
      is_signed = std::is_signed_v<T> || std::is_same_v<T, HalvekInt128> ||
                  std::is_same_v<T, IntervalValue>;
    });
    const PhysicalTypeTraits traits = physical_type_traits(t);
    EXPECT_EQ(visited, fixed_item_width(t, nullptr) != 0) << "type " << t;
    if (!visited) continue;
    EXPECT_EQ(size, traits.width) << "type " << t;
    if (traits.kind == ValueKind::kInteger) {
      EXPECT_EQ(is_signed, traits.is_signed) << "type " << t;
    }
  }
  EXPECT_FALSE(visit_fixed_width(102, [](auto) {}));
  EXPECT_EQ(physical_type_traits(UINT32_MAX).kind, ValueKind::kUnknown);
}

// The published SipHash-2-4 outputs under the key 00 01 .. 0f for the messages 00 01 .. of
// each length: the empty message, a tail alone, one block, a block and a tail, two blocks.
TEST(KeyedHash, PublishedSipHashVectors) {
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  uint8_t message[16];
  for (uint8_t i = 0; i < 16; ++i) message[i] = i;
  const struct {
    size_t length;
    uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ull},
               {7, 0xab0200f58b01d137ull},
               {8, 0x93f5f5799a932462ull},
               {15, 0xa129ca6149be45e5ull},
               {16, 0x3f2acc7f57c29bdbull}};
  for (const auto& c : cases) {
    EXPECT_EQ((siphash<2, 4>(key, message, c.length)), c.want) << c.length << " bytes";
  }
  // The fast variant differs from it, and the key changes every output.
  EXPECT_NE(siphash13(key, message, 15), 0xa129ca6149be45e5ull);
  EXPECT_NE(siphash13(key, message, 15), siphash13(SipKey{key.k0 ^ 1, key.k1}, message, 15));
}

// Two draws of the process key differ (a fixed fallback would not).
TEST(KeyedHash, RandomKeysDiffer) {
  const SipKey a = random_sip_key();
  const SipKey b = random_sip_key();
  EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
}

// Descriptors of this file all have kind 200 + n, so they meet no other test's.
LogicalType descriptor(uint8_t n) {
  return LogicalType{static_cast<uint8_t>(200 + n), 1, -90, 10, 2, {0, 0}, 4};
}

TEST(LogicalTypeIntern, EqualDescriptorsShareOnePointer) {
  LogicalType base = descriptor(0);
  const LogicalType* p = logical_type_intern(base);
  EXPECT_EQ(std::memcmp(p, &base, 6), 0);
  EXPECT_EQ(p->dimension, base.dimension);
  EXPECT_EQ(logical_type_intern(base), p);
  LogicalType reserved = base;
  reserved.reserved[0] = 1;
  reserved.reserved[1] = 0xFF;
  EXPECT_EQ(logical_type_intern(reserved), p);

  // A difference in any other field gives a descriptor of its own.
  std::vector<LogicalType> variants(6, base);
  variants[0].kind ^= 1;
  variants[1].unit ^= 1;
  variants[2].offset_minutes = 90;
  variants[3].precision ^= 1;
  variants[4].scale ^= 1;
  variants[5].dimension = 5;
  std::vector<const LogicalType*> seen{p};
  for (const LogicalType& v : variants) {
    const LogicalType* q = logical_type_intern(v);
    for (const LogicalType* s : seen) EXPECT_NE(q, s);
    seen.push_back(q);
    EXPECT_EQ(logical_type_intern(v), q);
  }
}

TEST(LogicalTypeIntern, EarlierPointersSurviveGrowth) {
  std::vector<LogicalType> early;
  std::vector<const LogicalType*> early_ptrs;
  for (uint8_t i = 1; i <= 3; ++i) {
    early.push_back(descriptor(i));
    early_ptrs.push_back(logical_type_intern(early.back()));
  }
  for (uint32_t i = 0; i < 1000; ++i) {
    LogicalType more = descriptor(4);
    more.dimension = 1000000 + i;
    logical_type_intern(more);
  }
  for (size_t i = 0; i < early.size(); ++i) {
    EXPECT_EQ(std::memcmp(early_ptrs[i], &early[i], 6), 0);
    EXPECT_EQ(early_ptrs[i]->dimension, early[i].dimension);
    EXPECT_EQ(logical_type_intern(early[i]), early_ptrs[i]);
  }
}

// Many distinct descriptors, first seen in one order and asked again in another: each keeps
// its one address and its bytes while the index grows and regrows around it.
TEST(LogicalTypeIntern, ManyDistinctDescriptorsKeepTheirAddresses) {
  constexpr uint32_t kCount = 50000;
  auto nth = [](uint32_t i) {
    LogicalType d = descriptor(6);
    d.unit = static_cast<uint8_t>(i);
    d.dimension = i >> 8;
    return d;
  };
  std::vector<const LogicalType*> first(kCount);
  for (uint32_t i = 0; i < kCount; ++i) first[i] = logical_type_intern(nth(i));
  for (uint32_t k = 0; k < kCount; ++k) {
    const uint32_t i = (k * 7919u) % kCount;
    LogicalType asked = nth(i);
    asked.reserved[1] = static_cast<uint8_t>(k);
    ASSERT_EQ(logical_type_intern(asked), first[i]) << i;
    ASSERT_TRUE(logical_type_equal(*first[i], nth(i))) << i;
  }
}

TEST(LogicalTypeIntern, ConcurrentCallersAgree) {
  constexpr int kThreads = 8;
  constexpr uint32_t kDescriptors = 200;
  std::vector<std::vector<const LogicalType*>> got(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&got, t] {
      for (uint32_t i = 0; i < kDescriptors; ++i) {
        LogicalType d = descriptor(5);
        d.dimension = 2000000 + (i * 7 + static_cast<uint32_t>(t)) % kDescriptors;
        got[static_cast<size_t>(t)].push_back(logical_type_intern(d));
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t i = 0; i < kDescriptors; ++i) {
      const LogicalType* p = got[static_cast<size_t>(t)][i];
      EXPECT_EQ(p->dimension, 2000000 + (i * 7 + static_cast<uint32_t>(t)) % kDescriptors);
      LogicalType d = *p;
      EXPECT_EQ(logical_type_intern(d), p);
    }
  }
}

}  // namespace
