// Value ordinals of every physical type and the statistics of columns built through the vector
// model: null counts, carried flags, minima and maxima, and the exact 128-bit sum.
#include "format/write/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/test_columns.h"

namespace {

using velto::ColumnStatistics;
using velto_test::Pair64;
using velto_test::TestColumn;

// Reads the ordinal at one stored-value position through column_ordinal_at. out starts at 0x5A5A,
// so a call that reports success without writing returns that marker rather than a plausible 0. A
// false return is recorded as a test failure, and the marker is still returned.
int64_t ordinal_of(TestColumn& c, uint32_t position) {
  int64_t out = 0x5A5A;
  EXPECT_TRUE(velto::column_ordinal_at(c.vector, nullptr, position, &out));
  return out;
}

// Builds a one-item dense column of the given physical type, so a single value's ordinal is read
// by the same path as a column's.
template <typename T>
int64_t ordinal_of(HalvekType type, T item) {
  auto c = TestColumn::dense<T>(type, {item});
  return ordinal_of(c, 0);
}

// Runs compute_statistics over the whole column, with an optional ordered dictionary of
// ordered_count entries. The test fails on a non-zero status or on a reserved field other than 0.
// Because the struct was filled with 0xA5 first, a zero there shows the function wrote it.
ColumnStatistics stats_of(const TestColumn& c, const void* ordered = nullptr,
                          uint32_t ordered_count = 0) {
  ColumnStatistics s;
  std::memset(static_cast<void*>(&s), 0xA5, sizeof(s));  // every byte must be written
  const velto::Status st =
      velto::compute_statistics(c.vector, nullptr, "col", &s, ordered, ordered_count);
  EXPECT_EQ(st.code, 0) << st.message;
  EXPECT_EQ(s.reserved, 0u);
  return s;
}

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Each case packs one item into the low bytes of a 64-bit word, and the width fixed_item_width
// gives for the type decides how many bytes count. So 0xFF under type 1 reads as one signed byte,
// -1, while under type 104 it reads as 255.
TEST(ValueOrdinal, IntegersByWidthAndSignedness) {
  struct Case {
    HalvekType type;
    uint64_t bits;  // the item's little-endian bytes
    int64_t ordinal;
  };
  // Type 107 maps by flipping the top bit: 0 goes to the least int64, 2^63 to 0, and 1 to the
  // least plus one, which keeps unsigned order in signed ordinals. Types 104 to 106 only
  // zero-extend.
  const Case cases[] = {
      {1, 0xFF, -1},
      {1, 0x7F, 127},
      {2, 0x8000, -32768},
      {3, 0x80000000, -2147483648LL},
      {30, 0xFFFFFFFE, -2},
      {41, 0x7FFFFFFF, 2147483647},
      {4, 0x8000000000000000, kMin64},
      {5, 42, 42},
      {40, 0xFFFFFFFFFFFFFFFF, -1},
      {42, 0x7FFFFFFFFFFFFFFF, kMax64},
      {104, 0xFF, 255},
      {105, 0xFFFF, 65535},
      {106, 0xFFFFFFFF, 4294967295LL},
      {107, 0, kMin64},
      {107, 0xFFFFFFFFFFFFFFFF, kMax64},
      {107, 0x8000000000000000, 0},
      {107, 1, kMin64 + 1},
  };
  // The item buffer is zeroed and only width bytes are copied in, so bytes past the item's width
  // never reach value_ordinal. Position 0 addresses that single item.
  for (const Case& c : cases) {
    const auto width = fixed_item_width(c.type, nullptr);
    uint8_t item[8] = {};
    std::memcpy(item, &c.bits, width);
    int64_t out = 0;
    ASSERT_TRUE(velto::value_ordinal(item, c.type, 0, &out)) << c.type;
    EXPECT_EQ(out, c.ordinal) << "type " << c.type << " bits " << c.bits;
  }
}

TEST(ValueOrdinal, DoublesFollowNumericOrderWithSignedZerosAndNaNs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ordinal_of<double>(21, 1.5), 4609434218613702656LL);
  EXPECT_EQ(ordinal_of<double>(21, -1.5), -4609434218613702657LL);
  EXPECT_EQ(ordinal_of<double>(21, -0.0), -1);
  EXPECT_EQ(ordinal_of<double>(21, 0.0), 0);
  EXPECT_EQ(ordinal_of<double>(21, inf), 0x7FF0000000000000LL);
  EXPECT_EQ(ordinal_of<double>(21, -inf), -0x7FF0000000000001LL);

  // Ascending: a NaN with a set sign bit below -inf, one with a clear sign bit above +inf.
  const std::vector<double> ascending = {-nan, -inf,   -1e300, -1.5,  -5e-324, -0.0,
                                         0.0,  5e-324, 1.5,    1e300, inf,     nan};
  // Guards the premise: negating the quiet NaN must give a NaN with its sign bit set, or the first
  // pair would not test the low end.
  ASSERT_TRUE(std::signbit(ascending[0]) && std::isnan(ascending[0]));
  auto c = TestColumn::dense<double>(21, ascending);
  // Compares each neighbouring pair, so all twelve ordinals must rise strictly, across both zeros
  // and both infinities.
  for (uint32_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ordinal_of(c, i - 1), ordinal_of(c, i)) << "at " << i;
  }
}

// Every float listed converts to double without rounding, so the float ordinal must equal the
// double one. The NaN check only asks that the float's NaN sits above its infinity.
TEST(ValueOrdinal, FloatsWidenExactlyToDouble) {
  for (const float f :
       {1.5f, -1.5f, -0.0f, 0.0f, 3.4e38f, -1e-45f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(ordinal_of<float>(20, f), ordinal_of<double>(21, static_cast<double>(f))) << f;
  }
  EXPECT_EQ(ordinal_of<float>(20, -0.0f), -1);
  EXPECT_GT(ordinal_of<float>(20, std::numeric_limits<float>::quiet_NaN()),
            ordinal_of<float>(20, std::numeric_limits<float>::infinity()));
}

// The ordinal is months times 2592000000000 plus the second member. So {1, 0} and {0,
// 2592000000000} tie, and {-2, 5} gives -5184000000000 + 5.
TEST(ValueOrdinal, IntervalsCountMonthsOf30DaysAndWrap) {
  EXPECT_EQ(ordinal_of<Pair64>(43, {1, 0}), 2592000000000LL);
  EXPECT_EQ(ordinal_of<Pair64>(43, {0, 2592000000000LL}), 2592000000000LL);
  EXPECT_EQ(ordinal_of<Pair64>(43, {-2, 5}), -5184000000000LL + 5);
  // 2^62 months wraps modulo 2^64.
  const uint64_t wrapped = (uint64_t{1} << 62) * 2592000000000ULL + 7;
  EXPECT_EQ(ordinal_of<Pair64>(43, {int64_t{1} << 62, 7}), static_cast<int64_t>(wrapped));
}

TEST(ValueOrdinal, BooleansAreTheirBit) {
  auto c = TestColumn::booleans({false, true, true, false, false, false, false, false, true});
  const int64_t expected[] = {0, 1, 1, 0, 0, 0, 0, 0, 1};
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(ordinal_of(c, i), expected[i]) << i;
}

// The expected numbers follow the rule stated for "abcdefgh": the first eight bytes, zero-padded,
// are read with the first byte most significant and shifted right one bit. So "apple" is
// 0x6170706C65000000 >> 1 = 0x30B8383632800000, and "a" is 0x3080000000000000.
TEST(ValueOrdinal, StringsUseTheirFirstEightBytesShiftedRight) {
  const std::vector<std::string> values = {
      "apple",
      "a",
      "",
      std::string("a\0\0", 3),
      "abcdefgh",
      "abcdefghZZZZ",
      "abcdefghijklmnopqrstuvwxyz",  // long: read from the arena
      std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8),
      "abcdefgi"};
  // Types 60, 63 and 64 must give the same ordinal for every value.
  for (const HalvekType type : {60u, 63u, 64u}) {
    auto c = TestColumn::strings(type, values);
    EXPECT_EQ(ordinal_of(c, 0), 3510617714961940480LL);
    EXPECT_EQ(ordinal_of(c, 1), 3494793310839504896LL);
    EXPECT_EQ(ordinal_of(c, 2), 0);
    EXPECT_EQ(ordinal_of(c, 3), ordinal_of(c, 1));  // trailing zero bytes change nothing
    EXPECT_EQ(ordinal_of(c, 4), static_cast<int64_t>(0x6162636465666768ULL >> 1));
    EXPECT_EQ(ordinal_of(c, 5), ordinal_of(c, 4));  // agree in eight bytes
    EXPECT_EQ(ordinal_of(c, 6), ordinal_of(c, 4));
    // Eight 0xFF bytes shifted right leave the sign bit clear, so the largest prefix maps to the
    // largest int64 rather than to -1.
    EXPECT_EQ(ordinal_of(c, 7), kMax64);            // never negative
    // 'h' and 'i' differ only in the lowest bit, the bit the shift drops, so the two strings tie.
    EXPECT_EQ(ordinal_of(c, 8), ordinal_of(c, 4));  // differ only in the lowest bit of byte 8
  }
}

// Each call here must return false and leave out untouched; the closing check compares it with its
// starting 77.
TEST(ValueOrdinal, NoneWithoutPayloadsOrForUnorderedTypes) {
  int64_t out = 77;
  // Once payloads are elided neither value has an ordinal, the short one included.
  auto elided = TestColumn::strings(60, {"short", "a string beyond twelve bytes"});
  elided.elide_payloads();
  EXPECT_FALSE(velto::column_ordinal_at(elided.vector, nullptr, 0, &out));
  EXPECT_FALSE(velto::column_ordinal_at(elided.vector, nullptr, 1, &out));
  auto null_block = TestColumn::dense<int32_t>(60, {});
  null_block.vector.data = nullptr;
  EXPECT_FALSE(velto::column_ordinal_at(null_block.vector, nullptr, 0, &out));
  // A strings column of type 65 has no ordinal, unlike types 60, 63 and 64 above.
  auto no_ordinal = TestColumn::strings(65, {"apple"});
  EXPECT_FALSE(velto::column_ordinal_at(no_ordinal.vector, nullptr, 0, &out));
  EXPECT_EQ(out, 77);
}

TEST(ValueOrdinal, SlotsOutsideTheirBlockHaveNone) {
  auto c = TestColumn::strings(60, {"a string beyond twelve bytes", "tiny"});
  int64_t out = 77;
  // Lowering arena_used by one leaves the long string's bytes one short. Position 0 therefore
  // fails, while the short "tiny" at position 1 still has an ordinal, as the last check shows.
  c.block()->arena_used -= 1;  // the long slot now reaches past the bytes in use
  EXPECT_FALSE(velto::column_ordinal_at(c.vector, nullptr, 0, &out));
  // Only two slots exist, so position 2 lies outside the block.
  EXPECT_FALSE(velto::column_ordinal_at(c.vector, nullptr, 2, &out));  // beyond slot_count
  EXPECT_EQ(out, 77);
  EXPECT_TRUE(velto::column_ordinal_at(c.vector, nullptr, 1, &out));
}

// The predicates and the ordinal agree on every code: min/max exactly where an ordinal exists.
TEST(TypePredicates, MatchTheTypesWithOrdinalsAndSums) {
  // with_sum lists the types that get a 128-bit sum, and with_min_max those that get extremes. The
  // loop covers codes 0 to 255, so any code absent from a list must report false.
  const std::vector<HalvekType> with_sum = {1, 2, 3, 4, 5, 104, 105, 106, 107};
  const std::vector<HalvekType> with_min_max = {1,  2,  3,  4,  5,  20, 21,  30,  40,  41,
                                                42, 43, 50, 60, 63, 64, 104, 105, 106, 107};
  auto strings = TestColumn::strings(60, {"x"});
  for (HalvekType t = 0; t < 256; ++t) {
    const bool mm = std::find(with_min_max.begin(), with_min_max.end(), t) != with_min_max.end();
    const bool sum = std::find(with_sum.begin(), with_sum.end(), t) != with_sum.end();
    EXPECT_EQ(velto::type_has_min_max(t), mm) << t;
    EXPECT_EQ(velto::type_has_sum(t), sum) << t;
    uint8_t item[16] = {};
    // String types are given the block of a one-value strings column, and every other type gets 16
    // zero bytes. So each type with an ordinal has a readable value at position 0.
    const void* values = is_string_type(t) ? static_cast<const void*>(strings.block()) : item;
    int64_t out;
    EXPECT_EQ(velto::value_ordinal(values, t, 0, &out), mm) << t;
  }
}

// Across these results, bits 0x03 appear exactly when both extremes exist, 0x08 accompanies a
// valid sum, and 0x04 is set in every result.
TEST(ComputeStatistics, WorkedExamples) {
  {
    // Row 2 (the 0) is null, so the statistics cover -1 and 5: minimum -1, maximum 5, sum 4 with a
    // zero high word, and one null.
    auto c = TestColumn::dense<int8_t>(1, {-1, 5, 0});
    c.with_nulls({2});
    const auto s = stats_of(c);
    EXPECT_EQ(s.flags, 0x0Fu);
    EXPECT_EQ(s.null_count, 1u);
    EXPECT_EQ(s.min_ordinal, -1);
    EXPECT_EQ(s.max_ordinal, 5);
    EXPECT_EQ(s.sum_lo, 4u);
    EXPECT_EQ(s.sum_hi, 0);
  }
  {
    // -1 + -5 = -6 is stored as a 128-bit two's-complement value: sum_lo 0xFFFFFFFFFFFFFFFA with
    // sum_hi -1.
    const auto s = stats_of(TestColumn::dense<int8_t>(1, {-1, -5}));
    EXPECT_EQ(s.sum_lo, 0xFFFFFFFFFFFFFFFAULL);
    EXPECT_EQ(s.sum_hi, -1);
  }
  {
    // Under the top-bit flip, ~0 maps to the largest int64 and 1 to the least plus one. The sum
    // (2^64 - 1) + 1 = 2^64 carries wholly into sum_hi.
    const auto s = stats_of(TestColumn::dense<uint64_t>(107, {~uint64_t{0}, 1}));
    EXPECT_EQ(s.flags, 0x0Fu);
    EXPECT_EQ(s.min_ordinal, -9223372036854775807LL);
    EXPECT_EQ(s.max_ordinal, 9223372036854775807LL);
    EXPECT_EQ(s.sum_lo, 0u);
    EXPECT_EQ(s.sum_hi, 1);
  }
  {
    // Doubles get extremes but no sum, so the sum bit is clear and both sum words stay zero.
    const auto s = stats_of(TestColumn::dense<double>(21, {1.5, -1.5}));
    EXPECT_EQ(s.flags, 0x07u);
    EXPECT_EQ(s.min_ordinal, -4609434218613702657LL);
    EXPECT_EQ(s.max_ordinal, 4609434218613702656LL);
    EXPECT_EQ(s.sum_lo, 0u);
    EXPECT_EQ(s.sum_hi, 0);
  }
  {
    // "a" has the smaller ordinal and "apple" the larger; strings carry no sum either.
    const auto s = stats_of(TestColumn::strings(60, {"apple", "a"}));
    EXPECT_EQ(s.flags, 0x07u);
    EXPECT_EQ(s.min_ordinal, 3494793310839504896LL);
    EXPECT_EQ(s.max_ordinal, 3510617714961940480LL);
  }
  {
    // With payloads elided the values have no ordinal, so neither extreme is recorded and both
    // fields read 0.
    auto c = TestColumn::strings(63, {"apple", "a string beyond twelve bytes"});
    c.elide_payloads();
    const auto s = stats_of(c);
    EXPECT_EQ(s.flags, 0x04u);
    EXPECT_EQ(s.min_ordinal, 0);
    EXPECT_EQ(s.max_ordinal, 0);
  }
  {
    const auto s = stats_of(TestColumn::no_values(7));
    EXPECT_EQ(s.flags, 0x04u);
    EXPECT_EQ(s.null_count, 7u);
  }
  {
    const auto s = stats_of(TestColumn::dense<Pair64>(43, {{1, 0}, {0, 2592000000000LL}}));
    EXPECT_EQ(s.flags, 0x07u);
    EXPECT_EQ(s.min_ordinal, 2592000000000LL);
    EXPECT_EQ(s.max_ordinal, 2592000000000LL);
  }
}

// With every row null, a summable type still reports a valid sum of 0. A type without a sum
// reports neither a sum nor extremes.
TEST(ComputeStatistics, AllNullRows) {
  auto ints = TestColumn::dense<int32_t>(3, {4, 5, 6});
  ints.with_nulls({0, 1, 2});
  auto s = stats_of(ints);
  EXPECT_EQ(s.flags, 0x0Cu);  // a valid sum of 0, no minimum or maximum
  EXPECT_EQ(s.null_count, 3u);
  EXPECT_EQ(s.min_ordinal, 0);
  EXPECT_EQ(s.sum_lo, 0u);

  auto doubles = TestColumn::dense<double>(21, {1.0, 2.0});
  doubles.with_nulls({0, 1});
  s = stats_of(doubles);
  EXPECT_EQ(s.flags, 0x04u);
  EXPECT_EQ(s.null_count, 2u);
}

// Per the table, the flags keep vector bit 0x10, and keep 0x20 only together with 0x10. The other
// bits of 0xCF are dropped, and 0x0F comes from the int16 values.
TEST(ComputeStatistics, CarriesVectorFlagBits) {
  struct Case {
    uint8_t vector_flags;
    uint32_t stat_flags;
  };
  const Case cases[] = {{0x30, 0x3F}, {0x10, 0x1F}, {0x20, 0x0F}, {0xCF, 0x0F}, {0xFF, 0x3F}};
  for (const Case& k : cases) {
    auto c = TestColumn::dense<int16_t>(2, {1, 2});
    c.with_flags(k.vector_flags);
    EXPECT_EQ(stats_of(c).flags, k.stat_flags) << int{k.vector_flags};
  }
  // Types without statistics still carry them, with the null count.
  auto c = TestColumn::dense<int32_t>(102, {1, 2, 3});
  c.with_nulls({1}).with_flags(0x30);
  const auto s = stats_of(c);
  EXPECT_EQ(s.flags, 0x34u);
  EXPECT_EQ(s.null_count, 1u);
}

// 13 rows span two validity bytes. Altering the top three bits of the second byte touches rows 13
// to 15, which do not exist, and must not change the count of three nulls. The sum is 10 valid
// rows of 9, or 90.
TEST(ComputeStatistics, NullCountIgnoresBitsBeyondTheRows) {
  auto c = TestColumn::dense<uint16_t>(105, std::vector<uint16_t>(13, 9));
  c.with_nulls({0, 8, 12});
  uint8_t* bits = const_cast<uint8_t*>(c.vector.validity);
  bits[1] &= 0x1F;  // bits 13..15 lie beyond the 13 rows
  const auto s = stats_of(c);
  EXPECT_EQ(s.null_count, 3u);
  EXPECT_EQ(s.sum_lo, 90u);
}

// Codes {1, 1, 0, 2} with row 3 null sum to -20 - 20 + 10 = -30. The value 999 is selected only by
// the null row, so it stays out of the maximum too.
TEST(ComputeStatistics, SumWalksRowsThroughTheSelection) {
  // A value selected by several valid rows counts once per row.
  auto dict = TestColumn::dict<int32_t>(3, {10, -20, 999}, {1, 1, 0, 2});
  dict.with_nulls({3});
  auto s = stats_of(dict);
  EXPECT_EQ(s.sum_lo, static_cast<uint64_t>(-30));
  EXPECT_EQ(s.sum_hi, -1);
  EXPECT_EQ(s.min_ordinal, -20);
  EXPECT_EQ(s.max_ordinal, 10);

  // A constant column of 1000 rows of 200 sums per row: 200000.
  s = stats_of(TestColumn::constant<uint8_t>(104, 200, 1000));
  EXPECT_EQ(s.sum_lo, 200000u);
  EXPECT_EQ(s.min_ordinal, 200);
  EXPECT_EQ(s.max_ordinal, 200);
}

TEST(ComputeStatistics, SumIsExactBeyond64Bits) {
  // 2^65 - 4 splits as 1 in sum_hi and 2^64 - 4 in sum_lo.
  auto s = stats_of(TestColumn::constant<int64_t>(4, kMax64, 4));
  EXPECT_EQ(s.sum_hi, 1);  // 4 x (2^63 - 1) = 2^65 - 4
  EXPECT_EQ(s.sum_lo, 0xFFFFFFFFFFFFFFFCULL);

  // -3 x 2^63 = -2^65 + 2^63, which is sum_hi -2 and sum_lo 2^63.
  s = stats_of(TestColumn::constant<int64_t>(4, kMin64, 3));
  EXPECT_EQ(s.sum_hi, -2);  // -3 x 2^63
  EXPECT_EQ(s.sum_lo, 0x8000000000000000ULL);

  // 70000 x 2^64 - 70000 leaves sum_hi 69999 after lending one 2^64 to the low word, which holds
  // 2^64 - 70000.
  s = stats_of(TestColumn::constant<uint64_t>(107, ~uint64_t{0}, 70000));
  EXPECT_EQ(s.sum_hi, 69999);  // 70000 x (2^64 - 1)
  EXPECT_EQ(s.sum_lo, static_cast<uint64_t>(-70000));
}

// A passed ordered dictionary gives the extremes as its least and greatest ordinals, not its first
// and last entries. With {0.0, -0.0, 5.0}, the minimum is -0.0's ordinal, -1.
TEST(ComputeStatistics, OrderedDictionaryGivesMinimumAndMaximum) {
  // +0.0 sorts before -0.0 in the dictionary, but -0.0 has the smaller ordinal; a NaN with its
  // sign bit set sorts last but has the smallest ordinal of all.
  const double dictionary[] = {0.0, -0.0, 5.0};
  auto c = TestColumn::dense<double>(21, {5.0, -0.0, 0.0, 5.0});
  auto s = stats_of(c, dictionary, 3);
  EXPECT_EQ(s.flags, 0x07u);
  EXPECT_EQ(s.min_ordinal, -1);
  EXPECT_EQ(s.max_ordinal, ordinal_of<double>(21, 5.0));

  const double with_nan[] = {1.0, -std::numeric_limits<double>::quiet_NaN()};
  // The rows hold no NaN, yet the minimum is the NaN's ordinal, so the extremes come from the
  // dictionary and not from the rows.
  s = stats_of(c, with_nan, 2);
  EXPECT_EQ(s.min_ordinal, ordinal_of<double>(21, with_nan[1]));
  EXPECT_EQ(s.max_ordinal, ordinal_of<double>(21, 1.0));

  // Integers take the extremes from the dictionary and the sum from the rows.
  const int32_t ints[] = {-7, 3};
  // The rows select 3, -7, 3, so the sum walked from the rows is -1, while the extremes still come
  // from the dictionary.
  auto rows = TestColumn::dict<int32_t>(3, {3, -7}, {0, 1, 0});
  s = stats_of(rows, ints, 2);
  EXPECT_EQ(s.flags, 0x0Fu);
  EXPECT_EQ(s.min_ordinal, -7);
  EXPECT_EQ(s.max_ordinal, 3);
  EXPECT_EQ(s.sum_lo, static_cast<uint64_t>(-1));

  // A string dictionary is slots, not a block: the rows are walked instead.
  auto strings = TestColumn::strings(60, {"pear", "fig"});
  // The 32 zero bytes passed as a dictionary are not used; the extremes equal the ordinals read
  // from the column itself.
  const uint8_t junk[32] = {};
  s = stats_of(strings, junk, 2);
  EXPECT_EQ(s.min_ordinal, ordinal_of(strings, 1));
  EXPECT_EQ(s.max_ordinal, ordinal_of(strings, 0));
}

// arena_used 5 covers "apple" but not the long string, so no extremes are recorded. The same
// happens when slot_count drops below the positions in use.
TEST(ComputeStatistics, StringSlotOutsideItsArenaGivesNoMinimum) {
  auto c = TestColumn::strings(64, {"apple", "a string beyond twelve bytes"});
  c.block()->arena_used = 5;
  const auto s = stats_of(c);
  EXPECT_EQ(s.flags, 0x04u);

  auto short_block = TestColumn::strings(64, {"apple", "pear"});
  short_block.block()->slot_count = 1;  // position 1 lies beyond the slots
  EXPECT_EQ(stats_of(short_block).flags, 0x04u);
}

// Chunk ranges and string minima walked value by value with column_ordinal_at, for columns
// whose rows select each stored value once and many times over (the latter read every stored
// value's ordinal once), with and without null rows, and one stored value without an ordinal.
// The statistics and chunk ranges of one walk are those of the two functions apart.
void expect_one_walk_agrees(const TestColumn& col, uint32_t per_chunk, const void* ordered,
                            uint32_t ordered_count, const std::string& label) {
  // The chunk count rounds up: 12 rows at 8 per chunk make 2 chunks.
  const uint32_t chunks = (col.vector.length + per_chunk - 1) / per_chunk;
  std::vector<int64_t> lo(chunks), hi(chunks), both_lo(chunks), both_hi(chunks);
  // The separate ranges call gives the expected answer. On false no ranges exist, and the arrays
  // are not compared.
  const bool want =
      velto::column_chunk_ordinal_ranges(col.vector, nullptr, per_chunk, lo.data(), hi.data());
  const ColumnStatistics s = stats_of(col, ordered, ordered_count);
  ColumnStatistics both;
  // The struct and ranged both start at values the combined call must overwrite. The struct holds
  // 0xA5 bytes, which memcmp would catch if left, and ranged holds the opposite of the expected
  // answer.
  std::memset(static_cast<void*>(&both), 0xA5, sizeof(both));
  bool ranged = !want;
  const velto::Status st = velto::compute_statistics_and_ranges(
      col.vector, nullptr, "col", &both, ordered, ordered_count, per_chunk, both_lo.data(),
      both_hi.data(), &ranged);
  ASSERT_EQ(st.code, 0) << label << ": " << st.message;
  EXPECT_EQ(std::memcmp(&both, &s, sizeof(s)), 0) << label;
  ASSERT_EQ(ranged, want) << label;
  if (want) {
    EXPECT_EQ(both_lo, lo) << label;
    EXPECT_EQ(both_hi, hi) << label;
  }
}

// The reference walk skips null rows, and any valid row whose stored value lacks an ordinal makes
// the whole answer false. Chunk bounds start at INT64_MAX and INT64_MIN and narrow row by row.
TEST(ChunkOrdinalRanges, AgreeWithTheRowByRowWalk) {
  const std::vector<std::string> words = {"pear", "apple", "a string beyond twelve bytes", "fig",
                                          "zucchini and more"};
  struct Case {
    uint32_t rows;
    uint32_t stored;  // stored values, selected in turn by a scrambled code
    bool nulls;
    bool broken;  // the fifth stored value reaches past the arena
  } cases[] = {
      {20000, 5, false, false}, {20000, 5, true, false}, {12, 5, true, false},
      {20000, 5, true, true},   {5, 5, false, true},     {1, 1, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> values(words.begin(), words.begin() + c.stored);
    std::vector<uint32_t> codes(c.rows);
    for (uint32_t r = 0; r < c.rows; ++r) codes[r] = (r * 7919u + r / 3) % c.stored;
    auto col = TestColumn::strings(60, values, &codes);
    std::vector<uint32_t> null_rows;
    if (c.nulls) {
      for (uint32_t r = 0; r < c.rows; r += 3) null_rows.push_back(r);
      col.with_nulls(null_rows);
    }
    // Only the fifth word reaches past byte 30, so only rows selecting it lose their ordinal. That
    // alone makes the expected answer false.
    if (c.broken) col.block()->arena_used = 30;  // "zucchini and more" ends at 45
    constexpr uint32_t kChunk = 8;
    const uint32_t chunks = (c.rows + kChunk - 1) / kChunk;
    std::vector<int64_t> want_lo(chunks, INT64_MAX), want_hi(chunks, INT64_MIN);
    bool want = true;
    int64_t min = INT64_MAX, max = INT64_MIN;
    for (uint32_t r = 0; r < c.rows; ++r) {
      if (c.nulls && r % 3 == 0) continue;
      int64_t o;
      if (!velto::column_ordinal_at(col.vector, nullptr, codes[r], &o)) {
        want = false;
        continue;
      }
      want_lo[r / kChunk] = std::min(want_lo[r / kChunk], o);
      want_hi[r / kChunk] = std::max(want_hi[r / kChunk], o);
      min = std::min(min, o);
      max = std::max(max, o);
    }
    std::vector<int64_t> lo(chunks), hi(chunks);
    const std::string label = std::to_string(c.rows) + " rows" + (c.nulls ? ", nulls" : "") +
                              (c.broken ? ", broken" : "");
    ASSERT_EQ(velto::column_chunk_ordinal_ranges(col.vector, nullptr, kChunk, lo.data(), hi.data()),
              want)
        << label;
    if (want) {
      EXPECT_EQ(lo, want_lo) << label;
      EXPECT_EQ(hi, want_hi) << label;
    }
    const ColumnStatistics s = stats_of(col);
    // Bits 0x03 together mark that both extremes exist. They must be set exactly when every valid
    // row had an ordinal.
    EXPECT_EQ((s.flags & 0x03u) == 0x03u, want) << label;
    if (want) {
      EXPECT_EQ(s.min_ordinal, min) << label;
      EXPECT_EQ(s.max_ordinal, max) << label;
    }
    expect_one_walk_agrees(col, kChunk, nullptr, 0, label);
  }
}

// Rows 64 to 127 are null, so at 64 per chunk the second chunk holds null rows alone. That case is
// checked only by the two calls agreeing.
TEST(ChunkOrdinalRanges, OneWalkWithStatisticsAgreesForFixedWidths) {
  // Sums through the selection, an ordered dictionary, and a chunk of null rows alone.
  std::vector<int64_t> ints(300);
  // i * 37 % 101 - 50 keeps every value in [-50, 50].
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<int64_t>(i * 37 % 101) - 50;
  auto dense_ints = TestColumn::dense<int64_t>(4, ints);
  std::vector<uint32_t> nulls;
  for (uint32_t r = 64; r < 128; ++r) nulls.push_back(r);
  dense_ints.with_nulls(nulls);
  expect_one_walk_agrees(dense_ints, 64, nullptr, 0, "int64 with a null chunk");

  std::vector<uint32_t> codes(200);
  for (uint32_t r = 0; r < codes.size(); ++r) codes[r] = r * 7 % 3;
  // Codes r * 7 % 3 cycle 0, 1, 2. The stored values and the dictionary hold the same three
  // doubles in different orders.
  auto coded = TestColumn::dict<double>(21, {2.5, -0.0, 0.0}, codes);
  const double dictionary[] = {0.0, -0.0, 2.5};
  expect_one_walk_agrees(coded, 16, dictionary, 3, "ordered float64");
  auto coded_ints = TestColumn::dict<int32_t>(3, {9, -4, 7}, codes);
  const int32_t int_dictionary[] = {-4, 7, 9};
  expect_one_walk_agrees(coded_ints, 50, int_dictionary, 3, "ordered int32");
}

TEST(ChunkOrdinalRanges, TheSharedIdentityWalksAsItsCodesWould) {
  // A vector pointing at the process's identity selection is walked without reading a code;
  // the same codes in a buffer of their own are read and checked. Stored values past the last
  // row (far outside the others' range) must stay out of the statistics and the ranges.
  struct Case {
    uint32_t rows;
    uint32_t extra_stored;
    bool nulls;
  } cases[] = {{1, 0, false}, {100, 0, true}, {5000, 9, false}, {5000, 9, true}};
  for (const bool strings : {false, true}) {
    for (const Case& c : cases) {
      const uint32_t stored = c.rows + c.extra_stored;
      std::vector<int64_t> ints(stored);
      std::vector<std::string> texts(stored);
      for (uint32_t i = 0; i < stored; ++i) {
        // Row values i * 7919 % 1000 - 500 lie in [-500, 499], hence the check below that the
        // int64 maximum stays under 500. The extra stored values are kMax64 or a string after
        // every "v" value, so any leak would show.
        ints[i] = i < c.rows ? static_cast<int64_t>(i * 7919u % 1000) - 500 : kMax64;
        texts[i] = i < c.rows ? "v" + std::to_string(ints[i] + 500) : "zzzz past the rows";
      }
      std::vector<uint32_t> identity(c.rows), null_rows;
      for (uint32_t r = 0; r < c.rows; ++r) identity[r] = r;
      for (uint32_t r = 0; c.nulls && r < c.rows; r += 5) null_rows.push_back(r);
      // make builds one column, either on the shared identity selection or on a buffer of its own
      // holding 0 to rows - 1. In both, length is cut to rows, data_length keeps every stored
      // value, and the flags mark the selection as identity and permutation.
      auto make = [&](bool own_codes) {
        TestColumn col;
        if (strings) {
          col = TestColumn::strings(60, texts, own_codes ? &identity : nullptr);
        } else if (own_codes) {
          col = TestColumn::raw(
              4, 8, std::string(reinterpret_cast<const char*>(ints.data()), ints.size() * 8),
              &identity);
        } else {
          col = TestColumn::dense<int64_t>(4, ints);
        }
        col.vector.length = c.rows;
        col.vector.data_length = stored;
        col.with_flags(SEL_IDENTITY | SEL_PERMUTATION);
        if (!null_rows.empty()) col.with_nulls(null_rows);
        return col;
      };
      const TestColumn shared = make(false), own = make(true);
      // Guards that the two columns really differ in their selection buffer.
      ASSERT_NE(own.vector.selection, shared.vector.selection);
      const std::string label = std::string(strings ? "strings, " : "int64, ") +
                                std::to_string(c.rows) + " rows" + (c.nulls ? ", nulls" : "");
      // Whole-struct memcmp requires every byte, reserved included, to match.
      const ColumnStatistics a = stats_of(shared), b = stats_of(own);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << label;
      if (!strings) {
        EXPECT_LT(a.max_ordinal, 500) << label;
      }
      // At 64 rows per chunk, 5000 rows make 79 chunks, the last holding 8 rows.
      constexpr uint32_t kChunk = 64;
      const uint32_t chunks = (c.rows + kChunk - 1) / kChunk;
      std::vector<int64_t> lo_a(chunks), hi_a(chunks), lo_b(chunks), hi_b(chunks);
      ASSERT_TRUE(velto::column_chunk_ordinal_ranges(shared.vector, nullptr, kChunk, lo_a.data(),
                                                     hi_a.data()))
          << label;
      ASSERT_TRUE(
          velto::column_chunk_ordinal_ranges(own.vector, nullptr, kChunk, lo_b.data(), hi_b.data()))
          << label;
      EXPECT_EQ(lo_a, lo_b) << label;
      EXPECT_EQ(hi_a, hi_b) << label;
      expect_one_walk_agrees(shared, kChunk, nullptr, 0, label);
    }
  }
}

// Row 1 holds code 7 but is null, so the first out-of-range code reported is 5, at row 2.
TEST(ComputeStatistics, ValidRowSelectingBeyondDataLengthFails) {
  auto c = TestColumn::dict<int64_t>(4, {1, 2}, {0, 7, 5, 1});
  c.with_nulls({1});  // a null row's code is never looked at
  ColumnStatistics s;
  velto::Status st = velto::compute_statistics(c.vector, nullptr, "amount", &s, nullptr, 0);
  EXPECT_EQ(st.code, velto::kMalformed);
  EXPECT_EQ(st.message, "column 'amount': selection[2] == 5 is out of range for data_length 2");

  // Booleans have no sum but are read for their extremes all the same.
  auto b = TestColumn::booleans({true});
  const uint32_t codes[] = {0, 1};
  // The rebuilt vector has two rows over one stored boolean with codes {0, 1}, so row 1 selects
  // past data_length 1.
  b.vector = halvek_vector_from_dict(b.vector.data, 1, codes, 2, 50, nullptr);
  st = velto::compute_statistics(b.vector, nullptr, "flag", &s, nullptr, 0);
  EXPECT_EQ(st.message, "column 'flag': selection[1] == 1 is out of range for data_length 1");

  // The message is cut at the write side's 511 bytes.
  const std::string name(600, 'n');
  st = velto::compute_statistics(c.vector, nullptr, name.c_str(), &s, nullptr, 0);
  EXPECT_EQ(st.code, velto::kMalformed);
  EXPECT_EQ(st.message, ("column '" + name).substr(0, 511));
}

}  // namespace
