// Value ordering of columns built through the vector model: the worked results and flags, the
// gates that decline, the errors, the ownership of result buffers, and a reference dictionary
// that every ordered column of every orderable type must reproduce exactly.
#include "format/write/ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/cpp/capped_memory.h"
#include "tests/cpp/ordered_column.h"
#include "tests/cpp/test_columns.h"
#include "vector/allocator.h"

namespace {

using velto::OrderedColumn;
using velto_test::TestColumn;

using velto_test::Ordered;

// Orders the test column's vector under the given column name, which error messages quote as
// "column '<name>'"; the second argument of order_column is passed as null everywhere in this
// file.
velto::Status order(const TestColumn& c, Ordered* out, const char* name = "col") {
  return velto::order_column(c.vector, nullptr, name, out);
}

template <typename T>
std::vector<T> values_of(const OrderedColumn& out) {
  // Copies data_length items of T out of the result; the caller must pick a T as wide as the
  // column's items. Doubles are read as uint64_t so that -0.0, +0.0 and NaN bit patterns stay
  // distinguishable.
  std::vector<T> v(out.data_length);
  std::memcpy(v.data(), out.values, v.size() * sizeof(T));
  return v;
}

// The payload of dictionary entry i of an ordered string column.
std::string payload_of(const OrderedColumn& out, uint32_t i) {
  StringSlot s;
  // Dictionary slots are 16 bytes apart; the copy avoids assuming alignment, and widening i keeps
  // the byte offset from wrapping in 32 bits.
  std::memcpy(&s, static_cast<const uint8_t*>(out.values) + 16 * uint64_t{i}, sizeof(s));
  if (s.is_inline()) return std::string(reinterpret_cast<const char*>(s.inline_bytes()), s.length);
  // A long payload must lie wholly inside the result arena before it is read.
  EXPECT_LE(uint64_t{s.offset} + s.length, out.arena_bytes);
  return std::string(reinterpret_cast<const char*>(out.arena) + s.offset, s.length);
}

TEST(OrderColumn, WorkedExamplesOnIntegers) {
  // Each case builds one int32 column, orders it and checks either a decline or the exact
  // dictionary, per-row selection and resulting vector flags.
  struct Case {
    const char* what;
    std::vector<int32_t> stored;
    std::vector<uint32_t> codes;  // empty: identity
    std::vector<uint32_t> nulls;
    // Raw vector flags applied to the column before ordering.
    uint8_t flags;
    bool ordered;
    std::vector<int32_t> values;
    // For each row, the index of its value in the sorted dictionary.
    std::vector<uint32_t> selection;
    uint8_t vector_flags;
  };
  // Worked traces: "repeats" turns {30,10,30,20} into dictionary {10,20,30} and rows {2,0,2,1};
  // "unreferenced stored values dropped" has codes {2,0,2,0} reach only 40 and 50, so 60 vanishes
  // and the rows become {0,1,0,1}; in "null rows get 0", rows 1 and 3 are null, only 7 survives
  // and every row, null or not, selects entry 0.
  const Case cases[] = {
      {"repeats", {30, 10, 30, 20}, {}, {}, 0x33, true, {10, 20, 30}, {2, 0, 2, 1}, 0x3C},
      {"distinct identity", {3, 1, 2}, {}, {}, 0x03, false, {}, {}, 0},
      {"dictionary shaped", {9, 4}, {0, 1, 0, 0, 1}, {}, 0, true, {4, 9}, {1, 0, 1, 1, 0}, 0x0C},
      {"reversed permutation", {3, 2, 1}, {2, 1, 0}, {}, 0x02, false, {}, {}, 0},
      {"one value twice", {5, 5}, {}, {}, 0x03, true, {5}, {0, 0}, 0x0C},
      {"first row null", {2, 1}, {}, {0}, 0x03, false, {}, {}, 0},
      {"null rows get 0", {7, 8, 7, 9}, {}, {1, 3}, 0x13, true, {7}, {0, 0, 0, 0}, 0x1C},
      {"unreferenced stored values dropped",
       {50, 60, 40},
       {2, 0, 2, 0},
       {},
       0x20,
       true,
       {40, 50},
       {0, 1, 0, 1},
       0x2C},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The first argument of both builders is the column type; codes select stored positions, and
    // without codes each row is its own stored value.
    auto c = k.codes.empty() ? TestColumn::dense<int32_t>(3, k.stored)
                             : TestColumn::dict<int32_t>(3, k.stored, k.codes);
    if (!k.nulls.empty()) c.with_nulls(k.nulls);
    c.with_flags(k.flags);
    Ordered out;
    const auto st = order(c, &out);
    ASSERT_EQ(st.code, 0) << st.message;
    ASSERT_EQ(out.ordered, k.ordered);
    // A declined result on a fresh record carries no values and no selection.
    if (!k.ordered) {
      EXPECT_EQ(out.values, nullptr);
      EXPECT_TRUE(out.selection.empty());
      continue;
    }
    EXPECT_EQ(out.data_length, k.values.size());
    EXPECT_EQ(values_of<int32_t>(out), k.values);
    EXPECT_EQ(out.selection, k.selection);
    EXPECT_EQ(out.vector_flags, k.vector_flags);
  }
}

TEST(OrderColumn, DoublesSeparateSignedZerosAndPutNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows hold NaN, 1.0, -0.0, 0.0 and 1.0 again, so four distinct bit patterns remain after
  // merging the repeated 1.0.
  auto c = TestColumn::dense<double>(21, {nan, 1.0, -0.0, 0.0, 1.0});
  Ordered out;
  ASSERT_EQ(order(c, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  const auto v = values_of<uint64_t>(out);
  // +0.0 and -0.0 stay separate entries and +0.0 comes first, matching the byte tie-break in the
  // reference below; NaN sorts after every number.
  const std::vector<uint64_t> expected = {0, 0x8000000000000000ULL, std::bit_cast<uint64_t>(1.0),
                                          std::bit_cast<uint64_t>(nan)};
  EXPECT_EQ(v, expected);
  // Row 0 (NaN) selects entry 3, row 2 (-0.0) entry 1, row 3 (+0.0) entry 0, and both 1.0 rows
  // entry 2.
  EXPECT_EQ(out.selection, (std::vector<uint32_t>{3, 2, 1, 0, 2}));
  EXPECT_EQ(out.vector_flags, 0x0C);
}

TEST(OrderColumn, LongStringsSortByPayloadAndMoveToANewArena) {
  const std::vector<std::string> rows = {"abdy-long-string-2", "abd", "abcz-long-string-1", "abc",
                                         "abdy-long-string-2", ""};
  auto c = TestColumn::strings(60, rows);
  for (uint64_t i = 0; i < c.block()->slot_count; ++i) {
    // Marks every long slot so the test can see that the copied dictionary slot keeps the input's
    // buffer_index.
    if (!c.block()->slots[i].is_inline()) c.block()->slots[i].buffer_index = 7;
  }
  Ordered out;
  ASSERT_EQ(order(c, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  ASSERT_EQ(out.data_length, 5u);
  EXPECT_EQ(out.slot_count, 5u);
  const std::vector<std::string> sorted = {"", "abc", "abcz-long-string-1", "abd",
                                           "abdy-long-string-2"};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(payload_of(out, i), sorted[i]) << i;
  // The repeated long string in rows 0 and 4 maps to one entry, 4; the empty string sorts first.
  EXPECT_EQ(out.selection, (std::vector<uint32_t>{4, 3, 2, 1, 4, 0}));
  // Long payloads back to back in dictionary order; slots otherwise copied.
  EXPECT_EQ(out.arena_bytes, 36u);
  const auto* slots = static_cast<const StringSlot*>(out.values);
  // "abcz-long-string-1" is the first long payload in dictionary order, so it starts the new
  // arena.
  EXPECT_EQ(slots[2].offset, 0u);
  EXPECT_EQ(slots[4].offset, 18u);
  EXPECT_EQ(slots[4].buffer_index, 7u);
  // The 4-byte prefix is copied along with the slot.
  EXPECT_EQ(std::memcmp(slots[4].prefix, "abdy", 4), 0);
  EXPECT_EQ(slots[1].buffer_index, 0u);  // inline bytes are copied as they are

  // Without long strings there is no arena.
  auto short_only = TestColumn::strings(64, {"b", "a", "b"});
  Ordered shorts;
  ASSERT_EQ(order(short_only, &shorts).code, 0);
  ASSERT_TRUE(shorts.ordered);
  EXPECT_EQ(shorts.arena, nullptr);
  EXPECT_EQ(shorts.arena_bytes, 0u);
}

// Two slots of one long value differ only in buffer_index, which the dictionary copies. Merged
// through the sample's hash set, the first position represents the value; sorted without it,
// the slot bytes break the tie, so the slot with the smaller buffer_index is kept.
TEST(OrderColumn, WhichSlotOfARepeatedLongValueIsKept) {
  // Each case stores the same long value in slots 0 and 1, then appends other strings that change
  // which merge path is taken.
  struct Case {
    const char* what;
    std::vector<std::string> others;  // stored after the two slots of the long value
    uint32_t kept_buffer_index;
  };
  std::vector<std::string> many;
  // Builds 300 distinct strings "m0" to "m299" for the many-candidates case.
  for (int i = 0; i < 300; ++i) many.push_back(std::string("m").append(std::to_string(i)));
  const Case cases[] = {
      {"sample merges repeats", {"b", "b"}, 5},
      {"few candidates sorted", {"b", "c"}, 3},
      {"many candidates sorted", many, 3},
  };
  const std::string shared = "a long value held by two slots";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> stored = {shared, shared};
    stored.insert(stored.end(), k.others.begin(), k.others.end());
    auto c = TestColumn::strings(60, stored);
    // The two slots hold equal payloads but differ in buffer_index, and the smaller index sits on
    // the second slot, so the two merge paths give different answers.
    c.block()->slots[0].buffer_index = 5;
    c.block()->slots[1].buffer_index = 3;
    Ordered out;
    ASSERT_EQ(order(c, &out).code, 0);
    ASSERT_TRUE(out.ordered);
    // The shared value sorts before "b", "c" and every "m..." string, so it is entry 0.
    ASSERT_EQ(payload_of(out, 0), shared);
    EXPECT_EQ(static_cast<const StringSlot*>(out.values)[0].buffer_index, k.kept_buffer_index);
    // Both rows of the shared value select the single merged entry.
    EXPECT_EQ(out.selection[0], 0u);
    EXPECT_EQ(out.selection[1], 0u);
  }
}

TEST(OrderColumn, LeavesUnorderableColumnsAlone) {
  auto elided = TestColumn::strings(60, {"x", "a string beyond twelve bytes", "x"});
  elided.elide_payloads();
  auto null_block = TestColumn::strings(63, {"x", "x"});
  null_block.vector.data = nullptr;
  auto array_offsets = TestColumn::dense<int32_t>(ARRAY, {0, 1, 1, 2});
  auto bits = TestColumn::booleans({true, true, false, true});
  auto no_ordinals = TestColumn::strings(65, {"x", "x"});
  auto no_values = TestColumn::no_values(4);
  auto fixed_items = TestColumn::dense<int16_t>(102, {1, 1, 1});
  // A referenced long slot reaching past the arena: the writer's checks report it later.
  auto torn = TestColumn::strings(60, {"a string beyond twelve bytes", "y", "y"});
  // The 28-byte long payload now reaches past the 10 bytes the arena claims to use.
  torn.block()->arena_used = 10;
  auto few_slots = TestColumn::strings(60, {"y", "y"});
  // Two rows reference slots while the block reports only one.
  few_slots.block()->slot_count = 1;
  TestColumn* columns[] = {&elided,    &null_block,  &array_offsets, &bits,     &no_ordinals,
                           &no_values, &fixed_items, &torn,          &few_slots};
  // Every column here must return success yet leave the record unordered.
  for (TestColumn* c : columns) {
    Ordered out;
    out.ordered = true;  // cleared on entry
    const auto st = order(*c, &out);
    EXPECT_EQ(st.code, 0) << st.message;
    // Prints the column type so a failure names the column that was ordered.
    EXPECT_FALSE(out.ordered) << "type " << c->vector.type;
  }
  // type_is_orderable is checked directly on one type outside this set and one the reference
  // compares as a 128-bit value.
  EXPECT_FALSE(velto::type_is_orderable(50));
  EXPECT_TRUE(velto::type_is_orderable(103));
}

TEST(OrderColumn, SampleGateDeclinesMostlyDistinctColumns) {
  std::vector<int64_t> distinct(10000);
  // 10007 is prime and 7919 is smaller than it, so i * 7919 % 10007 is distinct for every i below
  // 10000: a column without repeats.
  for (int i = 0; i < 10000; ++i) distinct[i] = i * 7919 % 10007;
  auto c = TestColumn::dense<int64_t>(4, distinct);
  Ordered out;
  ASSERT_EQ(order(c, &out).code, 0);
  EXPECT_FALSE(out.ordered);

  // Rows 0, 2, 4, ... are the sample. When all of them are null the gate passes, and the
  // repeats among the other rows get the column ordered.
  std::vector<int64_t> odd_repeats(10000);
  std::vector<uint32_t> even_rows;
  for (uint32_t i = 0; i < 10000; ++i) {
    // Value i / 4 repeats over rows 4k to 4k+3; with the even rows null, rows 4k+1 and 4k+3 keep
    // value k, giving 2500 entries, and row 9999 selects 2499.
    odd_repeats[i] = i / 4;
    if (i % 2 == 0) even_rows.push_back(i);
  }
  auto sparse = TestColumn::dense<int64_t>(4, odd_repeats);
  sparse.with_nulls(even_rows);
  ASSERT_EQ(order(sparse, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  EXPECT_EQ(out.data_length, 2500u);
  EXPECT_EQ(out.selection[9999], 2499u);
}

TEST(OrderColumn, SketchJudgesLongStringColumns) {
  std::vector<std::string> few;
  // 100000 rows over 10 distinct strings: digits 0 to 4 give 7-byte inline values, digits 5 to 9
  // give 23-byte long ones.
  for (int i = 0; i < 100000; ++i) {
    few.push_back(i % 10 < 5 ? "value " + std::to_string(i % 10)
                             : "a longer value number " + std::to_string(i % 10));
  }
  auto c = TestColumn::strings(60, few);
  Ordered out;
  ASSERT_EQ(order(c, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  EXPECT_EQ(out.data_length, 10u);
  // Row 99999 ends in digit 9, so this spot check reaches a long payload.
  for (uint32_t row : {0u, 7u, 99999u}) EXPECT_EQ(payload_of(out, out.selection[row]), few[row]);

  std::vector<std::string> many;
  // 5000 rows over 3000 distinct values "s0" to "s2999" are mostly distinct, and the column is
  // declined.
  for (int i = 0; i < 5000; ++i) many.push_back(std::string("s").append(std::to_string(i % 3000)));
  auto d = TestColumn::strings(60, many);
  ASSERT_EQ(order(d, &out).code, 0);
  EXPECT_FALSE(out.ordered);
}

TEST(OrderColumn, TheSharedIdentityOrdersAsItsCodesWould) {
  // A vector pointing at the process's identity selection is marked from its validity, word by
  // word; the same codes in a buffer of their own are read one by one. Lengths around a word,
  // nulls at the ends and everywhere, and stored values past the last row.
  struct Case {
    uint32_t rows;
    uint32_t extra_stored;  // stored values no row selects
    int nulls;              // 0 none, 1 every seventh row, 2 the first and last rows, 3 all
  } cases[] = {{1, 0, 0},   {63, 0, 1},   {64, 0, 2},   {65, 0, 1},    {65, 3, 2},
               {130, 0, 3}, {5000, 0, 1}, {5000, 0, 0}, {20000, 7, 1}, {20001, 0, 2}};
  for (const bool strings : {false, true}) {
    for (const Case& c : cases) {
      const uint32_t stored = c.rows + c.extra_stored;
      std::vector<int32_t> ints(stored);
      std::vector<std::string> texts(stored);
      for (uint32_t i = 0; i < stored; ++i) {
        // Multiplying by 7919 mod 13 cycles through 13 values, so every column with more than 13
        // rows has repeats.
        ints[i] = static_cast<int32_t>((i * 7919u) % 13);
        texts[i] = "value number " + std::to_string(ints[i]);
      }
      std::vector<uint32_t> null_rows;
      for (uint32_t r = 0; r < c.rows; ++r) {
        if ((c.nulls == 1 && r % 7 == 3) || (c.nulls == 2 && (r == 0 || r + 1 == c.rows)) ||
            c.nulls == 3) {
          null_rows.push_back(r);
        }
      }
      // Values that only null rows or no row select: marking one would add it to the dictionary.
      for (uint32_t r = 0; r < stored; ++r) {
        if (r >= c.rows || std::find(null_rows.begin(), null_rows.end(), r) != null_rows.end()) {
          // Values from 1000 upward never collide with the 0 to 12 range, so any such value marked
          // by mistake shows up as an extra dictionary entry.
          ints[r] = static_cast<int32_t>(1000 + r);
          texts[r] = "selected by no valid row " + std::to_string(r);
        }
      }
      std::vector<uint32_t> identity(c.rows);
      for (uint32_t r = 0; r < c.rows; ++r) identity[r] = r;
      // Builds the same column twice: once pointing at the shared identity selection, once with
      // the identity codes in a buffer of its own.
      auto make = [&](bool own_codes) {
        TestColumn col =
            strings ? TestColumn::strings(60, texts, nullptr) : TestColumn::dense<int32_t>(3, ints);
        if (own_codes) {
          col = strings ? TestColumn::strings(60, texts, &identity)
                        : TestColumn::raw(3, 4,
                                          std::string(reinterpret_cast<const char*>(ints.data()),
                                                      ints.size() * 4),
                                          &identity);
        }
        // Rows cover only the first c.rows positions; data_length counts the extra stored values
        // as well.
        col.vector.length = c.rows;
        col.vector.data_length = stored;
        col.with_flags(SEL_IDENTITY | SEL_PERMUTATION);
        if (!null_rows.empty()) col.with_nulls(null_rows);
        return col;
      };
      TestColumn shared = make(false), own = make(true);
      // Confirms that the first build really points at the process-wide identity selection, so
      // both code paths are exercised.
      ASSERT_EQ(shared.vector.selection, halvek_identity_sel(stored));
      ASSERT_NE(own.vector.selection, shared.vector.selection);
      Ordered a, b;
      const auto sa = order(shared, &a), sb = order(own, &b);
      SCOPED_TRACE(std::string(strings ? "strings, " : "int32, ") + std::to_string(c.rows) +
                   " rows, nulls " + std::to_string(c.nulls));
      ASSERT_EQ(sa.code, sb.code) << sa.message << " / " << sb.message;
      ASSERT_EQ(a.ordered, b.ordered);
      // Ordering is expected unless every row is null or the column has a single row, as in the
      // 1-row and all-null 130-row cases.
      EXPECT_EQ(a.ordered, c.nulls != 3 && c.rows > 1);
      if (!a.ordered) continue;
      EXPECT_EQ(a.data_length, b.data_length);
      EXPECT_EQ(a.vector_flags, b.vector_flags);
      EXPECT_EQ(a.selection, b.selection);
      const size_t width = strings ? sizeof(StringSlot) : 4;
      // Dictionaries must match byte for byte, whole string slots included.
      EXPECT_EQ(0, std::memcmp(a.values, b.values, a.data_length * width));
    }
  }
}

TEST(OrderColumn, ValidRowSelectingBeyondDataLengthFails) {
  // Codes {0,9,3,1} over 3 stored values: row 1's 9 is masked by its null, while row 2's 3 is the
  // first valid out-of-range code, which the message names.
  auto c = TestColumn::dict<int32_t>(3, {1, 2, 3}, {0, 9, 3, 1});
  c.with_nulls({1});
  Ordered out;
  // What the record held before the call stays, untouched.
  out.values = halvek_malloc(4);
  out.selection = {42};
  auto st = order(c, &out, "price");
  EXPECT_EQ(st.code, velto::kMalformed);
  EXPECT_EQ(st.message, "column 'price': selection[2] == 3 is out of range for data_length 3");
  EXPECT_FALSE(out.ordered);
  EXPECT_NE(out.values, nullptr);
  EXPECT_EQ(out.selection, std::vector<uint32_t>{42});

  // No stored values at all: the first valid row fails.
  const uint32_t codes[] = {0, 0};
  // Bit 0 is clear and bit 1 is set, so row 0 is null and row 1 is the first valid row, which
  // fails against an empty dictionary.
  const uint8_t first_null = 0x02;
  const int32_t nothing = 0;
  const HalvekVector empty = halvek_vector_from_dict(&nothing, 0, codes, 2, 3, &first_null);
  st = velto::order_column(empty, nullptr, "e", &out);
  EXPECT_EQ(st.message, "column 'e': selection[1] == 0 is out of range for data_length 0");

  // A 600-character name overflows the message, which is cut to its first 511 characters, so only
  // the "column '" prefix and part of the name remain.
  const std::string name(600, 'n');
  st = order(c, &out, name.c_str());
  EXPECT_EQ(st.message, ("column '" + name).substr(0, 511));
}

TEST(OrderColumn, ReplacesTheBuffersItHeldAndKeepsThemWhenDeclining) {
  // After merging, the string column's dictionary is the 28-byte long value and "b", which needs
  // an arena.
  auto strings = TestColumn::strings(63, {"a string beyond twelve bytes", "b", "b"});
  // Two equal rows let this uint16 column order into {1, 3}.
  auto ints = TestColumn::dense<uint16_t>(105, {3, 3, 1});
  auto distinct = TestColumn::dense<uint16_t>(105, {1, 2, 3});
  Ordered out;
  ASSERT_EQ(order(strings, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  ASSERT_NE(out.arena, nullptr);
  // Ordering again frees the earlier values; a fixed-width result leaves the arena alone.
  ASSERT_EQ(order(ints, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  EXPECT_EQ(values_of<uint16_t>(out), (std::vector<uint16_t>{1, 3}));
  // The arena from the string result is still attached after the fixed-width result replaces the
  // values.
  EXPECT_NE(out.arena, nullptr);
  ASSERT_EQ(order(strings, &out).code, 0);
  ASSERT_TRUE(out.ordered);
  EXPECT_EQ(payload_of(out, 0), "a string beyond twelve bytes");
  // Declining keeps the buffers, which stay readable.
  const void* held = out.values;
  ASSERT_EQ(order(distinct, &out).code, 0);
  EXPECT_FALSE(out.ordered);
  EXPECT_EQ(out.values, held);
  // Entry 1 of the kept dictionary is still "b", so the held buffers were not freed.
  EXPECT_EQ(payload_of(out, 1), "b");
}

// Slots carry 32-bit arena offsets: a dictionary whose long payloads would need offsets at or
// beyond 4 GiB is left unordered instead of being written with wrapped offsets.
TEST(OrderColumn, DictionaryBeyond32BitArenaOffsetsStaysUnordered) {
  for (const uint32_t long_length : {100u, 64u << 20}) {
    SCOPED_TRACE(long_length);
    // 4,096 short strings are the even rows (the sample, all distinct); 65 long ones, each
    // starting one byte later in one shared arena, are the odd rows.
    std::string arena(long_length + 65, '\0');
    // Filling the arena with a byte ramp makes the payload starting at each offset k different
    // from every other, so the 65 long values are distinct.
    for (size_t i = 0; i < arena.size(); ++i) arena[i] = static_cast<char>(i & 0xFF);
    std::vector<StringSlot> slots;
    for (uint32_t i = 0; i < 4096; ++i) {
      StringSlot s{};
      const std::string text = std::string("s").append(std::to_string(i));
      s.length = static_cast<uint32_t>(text.size());
      std::memcpy(s.inline_bytes(), text.data(), text.size());
      slots.push_back(s);
    }
    for (uint32_t k = 0; k < 65; ++k) {
      StringSlot s{};
      s.length = long_length;
      // The slot prefix is the first 4 bytes of the payload it points at.
      std::memcpy(s.prefix, arena.data() + k, 4);
      s.offset = k;
      slots.push_back(s);
    }
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < 4096; ++i) {
      codes.push_back(i);
      // Odd rows cycle through the 65 long slots, so each is referenced.
      codes.push_back(4096 + i % 65);
    }
    auto c = TestColumn::string_slots(60, slots, arena, &codes);
    Ordered out;
    ASSERT_EQ(order(c, &out).code, 0);
    if (long_length == 100) {
      ASSERT_TRUE(out.ordered);
      EXPECT_EQ(out.data_length, 4096u + 65u);
      // 65 long payloads of 100 bytes make 6500 arena bytes.
      EXPECT_EQ(out.arena_bytes, 6500u);
      // Row 3 is odd with code 4096 + 1, so it points at the payload starting at offset 1.
      EXPECT_EQ(payload_of(out, out.selection[3]), arena.substr(1, 100));
    } else {
      // 65 payloads of 64 MiB need 4160 MiB of arena, past what 32-bit offsets reach, so the
      // column is declined and no arena is allocated.
      EXPECT_FALSE(out.ordered);
      EXPECT_EQ(out.arena, nullptr);
    }
  }
}

// Orders the column with the address space capped 64 MiB above what the process uses, and
// reports the outcome on standard error.
[[noreturn]] void order_with_capped_memory(const TestColumn& c) {
  // Caps the child's address space so that the 128 MiB arena allocation fails.
  velto_test::cap_address_space(rlim_t{64} << 20);
  Ordered out;
  // A sentinel values buffer shows whether the record keeps what it held after the failure.
  void* held = halvek_malloc(1);
  out.values = held;
  const auto st = order(c, &out, "notes");
  // The "held" field prints 1 only when values is still the sentinel and no arena was attached.
  std::fprintf(stderr, "code %d ordered %d held %d: %s\n", st.code, int{out.ordered},
               int{out.values == held && out.arena == nullptr}, st.message.c_str());
  // Leaves the death-test child without running destructors or exit handlers; the parent matches
  // only the exit code and this stderr line.
  std::_Exit(0);
}

// A new arena that cannot be allocated fails the column with its size, and the record keeps
// what it held. The sanitizers' allocators abort under a capped address space instead of
// returning null.
TEST(OrderColumnDeathTest, ArenaThatCannotBeAllocatedFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs an allocator that returns null";
#endif
  // Eight distinct 16 MiB strings, each starting one byte later in one input arena, and a
  // ninth row repeating the first: 128 MiB of new arena from 16 MiB of input.
  constexpr uint32_t kLong = 16u << 20;
  // The input arena is 16 MiB plus 8 bytes, so eight long slots fit at offsets 0 to 7.
  std::string arena(kLong + 8, '\0');
  for (size_t i = 0; i < arena.size(); ++i) arena[i] = static_cast<char>(i & 0xFF);
  std::vector<StringSlot> slots;
  for (uint32_t k = 0; k < 8; ++k) {
    StringSlot s{};
    s.length = kLong;
    std::memcpy(s.prefix, arena.data() + k, 4);
    s.offset = k;
    slots.push_back(s);
  }
  // Row 8 repeats slot 0, so the dictionary holds 8 distinct long values.
  const std::vector<uint32_t> codes = {0, 1, 2, 3, 4, 5, 6, 7, 0};
  const auto c = TestColumn::string_slots(60, slots, arena, &codes);
  // 134217728 is 8 values times 16 MiB, the arena size the failure reports.
  EXPECT_EXIT(order_with_capped_memory(c), ::testing::ExitedWithCode(0),
              "code 11 ordered 0 held 1: column 'notes': 134217728 arena bytes\n");
}

// ---------------------------------------------------------------------------------------------
// Reference dictionary: the distinct values (item bytes, or payloads for strings) of the valid
// rows, sorted by a straightforward statement of the value order with its byte tie-break.

struct Input {
  const char* what;
  // Decides the comparison value_cmp applies to items.
  HalvekType type;
  size_t width;                     // 0 for strings
  std::vector<std::string> stored;  // item bytes or payloads
  std::vector<uint32_t> codes;      // empty: one row per stored value
  std::vector<uint32_t> nulls;
};

template <typename T>
T get(const std::string& s, size_t at = 0) {
  T v;
  std::memcpy(&v, s.data() + at, sizeof(T));
  return v;
}

template <typename T>
std::string bytes_of(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}

template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

template <typename F>
int float_cmp(F a, F b) {
  // Any NaN sorts after every non-NaN, and two NaNs compare equal; +0.0 and -0.0 also compare
  // equal here, leaving both ties to the byte tie-break in the sort.
  if (std::isnan(a) || std::isnan(b)) return cmp<int>(std::isnan(a), std::isnan(b));
  return cmp(a, b);
}

int value_cmp(HalvekType type, const std::string& a, const std::string& b) {
  // Groups type codes by how their item bytes compare; any type not listed, strings included,
  // compares as raw bytes.
  switch (type) {
    case 1:
      return cmp(get<int8_t>(a), get<int8_t>(b));
    case 2:
      return cmp(get<int16_t>(a), get<int16_t>(b));
    case 3:
    case 30:
    case 41:
      return cmp(get<int32_t>(a), get<int32_t>(b));
    case 4:
    case 5:
    case 40:
    case 42:
      return cmp(get<int64_t>(a), get<int64_t>(b));
    case 104:
      return cmp(get<uint8_t>(a), get<uint8_t>(b));
    case 105:
      return cmp(get<uint16_t>(a), get<uint16_t>(b));
    case 106:
      return cmp(get<uint32_t>(a), get<uint32_t>(b));
    case 107:
      return cmp(get<uint64_t>(a), get<uint64_t>(b));
    case 20:
      return float_cmp(get<float>(a), get<float>(b));
    case 21:
      return float_cmp(get<double>(a), get<double>(b));
    case 43: {
      auto total = [](const std::string& s) {
        // The product and sum are formed in unsigned 64-bit arithmetic, so overflow wraps before
        // the result is read as signed; different halves with the same total compare equal.
        return static_cast<int64_t>(get<uint64_t>(s) * 2592000000000ULL + get<uint64_t>(s, 8));
      };
      return cmp(total(a), total(b));
    }
    case 103: {
      // The signed high half at byte 8 decides first, then the unsigned low half.
      const int c = cmp(get<int64_t>(a, 8), get<int64_t>(b, 8));
      return c != 0 ? c : cmp(get<uint64_t>(a), get<uint64_t>(b));
    }
    default:
      return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);  // unsigned bytes
  }
}

TestColumn build(const Input& in) {
  // No codes means the builder makes one row per stored value.
  const std::vector<uint32_t>* codes = in.codes.empty() ? nullptr : &in.codes;
  TestColumn c;
  if (in.width == 0) {
    c = TestColumn::strings(in.type, in.stored, codes);
  } else {
    std::string bytes;
    // Fixed-width items are concatenated into one buffer of width-byte items.
    for (const std::string& s : in.stored) bytes += s;
    c = TestColumn::raw(in.type, in.width, bytes, codes);
  }
  if (!in.nulls.empty()) c.with_nulls(in.nulls);
  return c;
}

void expect_reference_dictionary(const Input& in) {
  SCOPED_TRACE(in.what);
  TestColumn c = build(in);
  // The reference expects vector_flags 0x3C on every result built from these input flags.
  c.with_flags(0x30);
  const uint32_t rows = c.vector.length;
  std::vector<bool> valid(rows, true);
  for (const uint32_t r : in.nulls) valid[r] = false;
  // Maps a row to its stored bytes through the codes when there are any.
  auto stored_of = [&](uint32_t row) -> const std::string& {
    return in.stored[in.codes.empty() ? row : in.codes[row]];
  };

  // The set merges by exact bytes only, so values equal in value order but different in bytes,
  // such as the two zeros, NaN payloads or equal interval totals, remain separate entries.
  std::set<std::string> seen;
  for (uint32_t r = 0; r < rows; ++r) {
    if (valid[r]) seen.insert(stored_of(r));
  }
  std::vector<std::string> expected(seen.begin(), seen.end());
  // Value order first, then plain byte order, so equal-valued entries have one fixed order.
  std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
    const int v = value_cmp(in.type, a, b);
    return v != 0 ? v < 0 : a < b;
  });

  Ordered out;
  const auto st = order(c, &out);
  ASSERT_EQ(st.code, 0) << st.message;
  ASSERT_TRUE(out.ordered);
  ASSERT_EQ(out.data_length, expected.size());
  EXPECT_EQ(out.vector_flags, 0x3C);
  std::vector<std::string> got(out.data_length);
  if (in.width == 0) {
    EXPECT_EQ(out.slot_count, expected.size());
    uint64_t arena = 0;
    for (uint32_t i = 0; i < out.data_length; ++i) {
      got[i] = payload_of(out, i);
      // Only payloads longer than 12 bytes live in the arena, so only they count toward its size.
      if (got[i].size() > 12) arena += got[i].size();
    }
    EXPECT_EQ(out.arena_bytes, arena);
  } else {
    for (uint32_t i = 0; i < out.data_length; ++i) {
      got[i].assign(static_cast<const char*>(out.values) + i * in.width, in.width);
    }
  }
  ASSERT_EQ(got, expected);
  ASSERT_EQ(out.selection.size(), rows);
  for (uint32_t r = 0; r < rows; ++r) {
    // Null rows must select entry 0, and each valid row must select the entry holding its own
    // stored bytes.
    if (!valid[r]) {
      ASSERT_EQ(out.selection[r], 0u) << r;
    } else {
      ASSERT_LT(out.selection[r], out.data_length) << r;
      ASSERT_EQ(got[out.selection[r]], stored_of(r)) << r;
    }
  }
}

std::vector<uint32_t> random_codes(std::mt19937_64& rng, uint32_t stored, uint32_t rows) {
  std::vector<uint32_t> codes(rows);
  // Positions are drawn independently, so some stored positions may never be referenced.
  for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % stored);
  return codes;
}

std::vector<uint32_t> every_nth(uint32_t rows, uint32_t n) {
  std::vector<uint32_t> out;
  // Rows 0, n, 2n and so on, always including row 0.
  for (uint32_t r = 0; r < rows; r += n) out.push_back(r);
  return out;
}

// Stored values drawn from `pick`, with every tenth a repeat of an earlier one, selected by
// more rows than there are stored values.
template <class Pick>
Input dictionary_input(const char* what, HalvekType type, size_t width, Pick pick,
                       std::mt19937_64& rng) {
  // Fills 6000 stored positions, 9000 rows reading them through random codes, with every 13th row
  // from row 0 null.
  Input in{what, type, width, {}, {}, {}};
  for (uint32_t i = 0; i < 6000; ++i) {
    // The repeat branch runs only when i is at least 9, so rng() % i never divides by zero.
    in.stored.push_back(i % 10 == 9 ? in.stored[rng() % i] : pick());
  }
  in.codes = random_codes(rng, 6000, 9000);
  in.nulls = every_nth(9000, 13);
  return in;
}

TEST(OrderColumn, MatchesTheReferenceDictionary) {
  std::mt19937_64 rng(20240611);
  std::vector<Input> inputs;

  // Few values, identity selection: repeats merged through the hash set, then a small sort.
  {
    // 20000 rows take values from -25 to 24, with every 7th row null.
    Input in{"int32 few values", 3, 4, {}, {}, every_nth(20000, 7)};
    for (int i = 0; i < 20000; ++i) in.stored.push_back(bytes_of<int32_t>(int(rng() % 50) - 25));
    inputs.push_back(in);
  }
  {
    // 1000 random 64-bit values drawn across 20000 rows, so each value repeats many times.
    std::vector<uint64_t> pool(1000);
    for (uint64_t& v : pool) v = rng();
    Input in{"int64 full range, 1000 values", 42, 8, {}, {}, {}};
    for (int i = 0; i < 20000; ++i) in.stored.push_back(bytes_of(pool[rng() % 1000]));
    inputs.push_back(in);
  }
  {
    Input in{"uint8 every value", 104, 1, {}, {}, every_nth(10000, 5)};
    for (int i = 0; i < 10000; ++i) in.stored.push_back(bytes_of<uint8_t>(uint8_t(rng())));
    inputs.push_back(in);
  }
  {
    // -128 is stored at positions 0 and 4 with identical bytes; rows 0 and 9 are null.
    Input in{"int8 small dictionary", 1, 1, {}, {}, {0, 9}};
    for (int v : {-128, 127, -1, 0, -128}) in.stored.push_back(bytes_of<int8_t>(int8_t(v)));
    in.codes = {0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 1, 2};
    inputs.push_back(in);
  }

  // Mostly distinct stored values: every referenced position sorted, equal neighbours merged.
  inputs.push_back(dictionary_input(
      "int16", 2, 2, [&] { return bytes_of<int16_t>(int16_t(rng())); }, rng));
  inputs.push_back(dictionary_input(
      "int32 narrow range", 30, 4, [&] { return bytes_of<int32_t>(int32_t(rng() % 100000)); },
      rng));
  inputs.push_back(dictionary_input(
      "uint32", 106, 4, [&] { return bytes_of<uint32_t>(uint32_t(rng())); }, rng));
  inputs.push_back(dictionary_input(
      "uint64 full range", 107, 8, [&] { return bytes_of<uint64_t>(rng()); }, rng));
  inputs.push_back(dictionary_input(
      "int64 full range", 4, 8, [&] { return bytes_of<uint64_t>(rng()); }, rng));
  inputs.push_back(dictionary_input(
      "int64 range just beyond 32 bits", 5, 8,
      [&] { return bytes_of<int64_t>(int64_t(rng() % (uint64_t{3} << 31)) - (int64_t{1} << 31)); },
      rng));

  const uint64_t double_specials[] = {0,
                                      0x8000000000000000ULL,
                                      0x7FF0000000000000ULL,
                                      0xFFF0000000000000ULL,
                                      0x7FF8000000000000ULL,
                                      0xFFF8000000000000ULL,
                                      0x7FF0000000000001ULL,
                                      0x7FF8000000000123ULL,
                                      0xFFF8000000000001ULL,
                                      1,
                                      0x8000000000000001ULL,
                                      std::bit_cast<uint64_t>(1.0),
                                      std::bit_cast<uint64_t>(-1.0)};
  inputs.push_back(dictionary_input(
      "double with zeros, NaNs, infinities", 21, 8,
      [&] {
        const uint64_t r = rng();
        if (r % 4 == 0) return bytes_of(double_specials[(r >> 8) % 13]);
        if (r % 4 == 1) return bytes_of(r);  // any bit pattern, NaNs included
        // A 24-bit integer shifted to be centred on zero and divided by 64 gives exact doubles
        // with fractional parts, repeated often enough to merge.
        return bytes_of(static_cast<double>(int64_t(r >> 40) - (1 << 23)) / 64.0);
      },
      rng));
  const uint32_t float_specials[] = {0,          0x80000000, 0x7F800000, 0xFF800000,
                                     0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FC00123,
                                     1,          0x80000001, 0x3F800000, 0xBF800000};
  inputs.push_back(dictionary_input(
      "float with zeros, NaNs, infinities", 20, 4,
      [&] {
        const uint64_t r = rng();
        if (r % 3 == 0) return bytes_of(float_specials[(r >> 8) % 12]);
        if (r % 3 == 1) return bytes_of(uint32_t(r >> 16));
        // A 20-bit integer centred on zero and divided by 8 gives exact floats with fractions.
        return bytes_of(static_cast<float>(int32_t(r >> 44) - (1 << 19)) / 8.0f);
      },
      rng));
  inputs.push_back(dictionary_input(
      "interval with equal totals from different halves", 43, 16,
      [&] {
        const uint64_t r = rng();
        const int64_t months = int64_t(r % 7) - 3;
        // Months from -3 to 3 and micros as a multiple of the same constant plus 0 to 15 let
        // different month and micro halves give the same total.
        const int64_t micros = (int64_t((r >> 8) % 5) - 2) * 2592000000000LL + int64_t(r >> 60);
        // A month count of 2^62 makes the total's multiplication wrap.
        if (r % 97 == 0) return bytes_of(int64_t{1} << 62) + bytes_of(micros);  // wraps
        return bytes_of(months) + bytes_of(micros);
      },
      rng));
  const uint64_t lows[] = {0, 1, 0x8000000000000000ULL, ~0ULL, 12345};
  const int64_t highs[] = {std::numeric_limits<int64_t>::min(), -2, -1, 0, 1,
                           std::numeric_limits<int64_t>::max()};
  inputs.push_back(dictionary_input(
      "int128 by high then low half", 103, 16,
      [&] {
        const uint64_t r = rng();
        // Low halves often come from a small set and high halves always do, so equal high halves
        // are common and the low half has to break ties.
        return bytes_of(r % 2 ? lows[(r >> 4) % 5] : r) + bytes_of(highs[(r >> 12) % 6]);
      },
      rng));
  inputs.push_back(dictionary_input(
      "strings with shared prefixes, zeros and high bytes", 60, 0,
      [&] {
        const uint64_t r = rng();
        // The length constructor keeps the embedded NUL, so the alphabet has four bytes including
        // NUL and 0xFF.
        const std::string alphabet("ab\0\xFF", 4);
        std::string s;
        switch (r % 5) {
          case 0:
            break;  // empty
          case 1:
            // Zero to 13 alphabet bytes: lengths on both sides of the 12-byte inline limit.
            for (uint64_t n = (r >> 8) % 14; n > 0; --n) s += alphabet[rng() % 4];
            break;
          case 2:
            // At least 15 bytes, always long, with a shared 14-byte prefix.
            s = "common-prefix-" + std::to_string(r >> 40);
            break;
          case 3:
            // Ten to twelve bytes, all inline, sharing an 8-byte prefix.
            s = "abcdefgh" + std::string(1, alphabet[(r >> 8) % 4]) + std::to_string(r % 1000);
            break;
          default:
            s = "abcd" + std::to_string(r >> 50);
            break;
        }
        return s;
      },
      rng));
  {
    std::vector<std::string> pool;
    for (int i = 0; i < 40; ++i) {
      // Odd pool entries are long and even ones short, so the dictionary mixes inline and arena
      // payloads.
      pool.push_back(i % 2 ? "long value of the pool #" + std::to_string(i)
                           : "v" + std::to_string(i));
    }
    // 50000 rows pick from 40 values, with every third row null.
    Input in{"strings, 40 values over 50000 rows", 64, 0, {}, {}, every_nth(50000, 3)};
    for (int i = 0; i < 50000; ++i) in.stored.push_back(pool[rng() % 40]);
    inputs.push_back(in);
  }

  // Each input is checked independently; a failed ASSERT ends only that input's check.
  for (const Input& in : inputs) expect_reference_dictionary(in);
}

}  // namespace
