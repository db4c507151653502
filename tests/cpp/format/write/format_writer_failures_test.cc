// Every refusal of the writer with its code and message: columns that cannot be encoded,
// morsels that do not make a row group, row groups that break the file's schema, options that
// begin refuses, and calls out of order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "format/write/row_group_writer.h"
#include "format/write/writer.h"
#include "tests/cpp/test_columns.h"
#include "tests/cpp/writer_image.h"

namespace {

using velto::Status;
using velto::WriteOptions;
using velto_test::ColumnSpec;
using velto_test::make_morsel;
using velto_test::TestColumn;

// One refusal to check. what labels it in failure output, run builds the input and returns the
// writer's status, and code and message are the exact status expected.
struct Case {
  const char* what;
  std::function<Status()> run;
  int32_t code;
  std::string message;
};

// Every case runs even after a mismatch, since EXPECT_EQ does not stop the loop. Both the code and
// the full message must match.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Status st = c.run();
    EXPECT_EQ(st.code, c.code) << c.what;
    EXPECT_EQ(st.message, c.message) << c.what;
  }
}

// Writes one column named "c", its element column (when given) named "c.element".
Status write_column(const ColumnSpec& spec, const WriteOptions& options = {}) {
  // Each call writes into a fresh image, so only the returned status is observed.
  velto::ImageBytes image;
  return velto::write_morsel(make_morsel({{"c", spec}}), options, &image);
}

Status write_one(const TestColumn& c) {
  return write_column(ColumnSpec{&c});
}

TestColumn strings_column(std::vector<std::string> values) {
  return TestColumn::strings(60, values);
}

// Long enough to be stored in the arena, as the messages below show with bytes [0, 20) for a slot
// holding it.
const std::string kLong = "a string past twelve";  // 20 bytes

// One row: two offsets.
TestColumn one_row_array() {
  // The two int32 offsets {0, 0} make one empty row. length and data_length are set to 1 because
  // the offsets hold one entry more than the rows.
  TestColumn c = TestColumn::dense<int32_t>(80, {0, 0});
  c.vector.length = 1;
  c.vector.data_length = 1;
  return c;
}

// Code 7 covers malformed input, and 10 a physical type with no fixed item width.
TEST(WriterColumnFailures, EveryMessageOfTheEncoder) {
  static const LogicalType kNoDimension{};
  const std::vector<Case> cases = {
      {"descriptor missing", [] { return write_one(TestColumn::dense<int64_t>(5, {1})); }, 7,
       "column 'c': physical type 5 requires a LogicalType descriptor and has none — the stored "
       "bits would be uninterpretable"},
      {"selection null",
       [] {
         TestColumn c = TestColumn::dense<int32_t>(3, {1, 2});
         c.vector.selection = nullptr;
         return write_one(c);
       },
       7, "column 'c': selection is null; the unified vector model guarantees it is never null"},
      {"code out of range",
       [] {
         // Code 5 at row 1 exceeds data_length 2; the message names both the row and the code.
         return write_one(TestColumn::dict<int32_t>(3, {1, 2}, {0, 5}));
       },
       7, "column 'c': selection[1] == 5 is out of range for data_length 2"},
      {"code out of range after the kind is decided",
       [] {
         // The first three codes are a permutation of 0 to 2, so the bad code is met only at row
         // 3, after the leading codes.
         return write_one(TestColumn::dict<int32_t>(3, {1, 2, 3}, {2, 0, 1, 7}));
       },
       7, "column 'c': selection[3] == 7 is out of range for data_length 3"},
      {"shared identity over too few values",
       [] {
         // A dense column uses the shared identity selection, so cutting data_length to 2 makes
         // row 2's code 2 out of range.
         TestColumn c = TestColumn::dense<int32_t>(3, {1, 2, 3});
         c.vector.data_length = 2;
         return write_one(c);
       },
       7, "column 'c': selection[2] == 2 is out of range for data_length 2"},
      {"shared identity over too many values",
       [] {
         // Cutting length to 3 leaves a fourth stored value that no row reaches.
         TestColumn c = TestColumn::dense<int32_t>(3, {1, 2, 3, 4});
         c.vector.length = 3;
         return write_one(c);
       },
       7, "column 'c': selection is the identity but data_length (4) != length (3)"},
      {"identity over too many values",
       [] {
         // Codes of its own that read 0, 1, 2 are refused with the same message as the shared
         // identity.
         return write_one(TestColumn::dict<int32_t>(3, {1, 2, 3, 4}, {0, 1, 2}));
       },
       7, "column 'c': selection is the identity but data_length (4) != length (3)"},
      {"every code 0 over several values",
       [] {
         // Every code is 0 over 3 stored values, so values 1 and 2 are unreachable, counted as 2
         // in the message.
         return write_one(TestColumn::dict<int32_t>(3, {1, 2, 3}, {0, 0, 0}));
       },
       7,
       "column 'c': every selection code is 0 but data_length is 3, so 2 data values are "
       "unreachable"},
      {"string block null",
       [] {
         TestColumn c = strings_column({"x"});
         c.vector.data = nullptr;
         return write_one(c);
       },
       7, "column 'c': string vector has null data"},
      {"fewer slots than values",
       [] {
         TestColumn c = strings_column({"a", "b"});
         c.block()->slot_count = 1;
         return write_one(c);
       },
       7, "column 'c': data_length 2 exceeds slot count 1"},
      {"slots null",
       [] {
         TestColumn c = strings_column({"a", "b"});
         c.block()->slots = nullptr;
         return write_one(c);
       },
       7, "column 'c': 2 slots but null slot array"},
      {"elided payload with an arena offset",
       [] {
         TestColumn c = strings_column({"a", kLong});
         c.elide_payloads();
         // After eliding, slot 1 (the long value) gets offset 3, which is refused because elided
         // slots must keep the trap value.
         c.block()->slots[1].offset = 3;
         return write_one(c);
       },
       7,
       "column 'c': payloads_elided is set but slot 1 carries arena offset 3, not the elided "
       "trap value"},
      {"elided payloads with arena bytes",
       [] {
         TestColumn c = strings_column({kLong});
         c.elide_payloads();
         // arena_used must stay 0 once payloads are elided.
         c.block()->arena_used = 5;
         return write_one(c);
       },
       7, "column 'c': payloads_elided is set but arena_used is 5"},
      {"slot past the arena",
       [] {
         TestColumn c = strings_column({kLong});
         // One byte short of the 20 that kLong needs.
         c.block()->arena_used = 19;
         return write_one(c);
       },
       7, "column 'c': slot 0 spans arena bytes [0, 20) but only 19 bytes are used"},
      {"arena null",
       [] {
         TestColumn c = strings_column({kLong});
         // arena_used stays 20 while the arena pointer is null.
         c.block()->arena = nullptr;
         return write_one(c);
       },
       7, "column 'c': arena_used is 20 but the arena is null"},
      {"type without width", [] { return write_one(TestColumn::dense<int32_t>(77, {1})); }, 10,
       "column 'c': no fixed item width for physical type 77"},
      {"type 102 without dimension",
       [] {
         // A default-constructed descriptor gives type 102 no width either, so it fails with code
         // 10, like type 77.
         TestColumn c = TestColumn::dense<int32_t>(102, {1});
         return write_column(ColumnSpec{&c, &kNoDimension});
       },
       10, "column 'c': no fixed item width for physical type 102"},
      {"ARRAY without child owner",
       [] {
         TestColumn c = one_row_array();
         return write_one(c);
       },
       7, "column 'c': ARRAY column has no child owner; its elements are unreachable"},
      {"ARRAY without owner",
       [] {
         // The same refusal comes when the child list is given explicitly empty.
         TestColumn c = one_row_array();
         return write_column(ColumnSpec{&c, nullptr, {}, false});
       },
       7, "column 'c': ARRAY column has no child owner; its elements are unreachable"},
  };
  expect_cases(cases);
}

// An ARRAY of `offsets.size() - 1` rows over `elements` int32 elements.
Status write_array(const std::vector<int32_t>& offsets, uint32_t elements) {
  // The parent's data is the offsets, and its length is one less than their count. The child holds
  // `elements` int32 ones.
  TestColumn parent = TestColumn::dense<int32_t>(80, offsets);
  parent.vector.length = static_cast<uint32_t>(offsets.size() - 1);
  parent.vector.data_length = parent.vector.length;
  TestColumn child = TestColumn::dense<int32_t>(3, std::vector<int32_t>(elements, 1));
  return write_column(ColumnSpec{&parent, nullptr, {ColumnSpec{&child}}});
}

// Offsets are checked as readers will check them, so that nothing unreadable is written.
TEST(WriterColumnFailures, ArrayOffsetsAndShape) {
  const std::vector<Case> cases = {
      {"accepted",
       [] {
         // The rows span [0, 2), [2, 2) and [2, 5): two, zero and three of the 5 elements.
         return write_array({0, 2, 2, 5}, 5);
       },
       0, ""},
      {"first need not be 0",
       [] {
         // The first offset may be above 0. Only sign, order and the upper bound are checked, and
         // 4 stays within 5.
         return write_array({1, 2, 2, 4}, 5);
       },
       0, ""},
      {"negative",
       [] {
         return write_array({0, -1}, 5);
       },
       7, "column 'c': array offset[1] is negative (-1)"},
      {"not monotonic",
       [] {
         return write_array({0, 2, 1, 5}, 5);
       },
       7, "column 'c': array offsets are not monotonic (offset[2] == 1 follows 2)"},
      {"past the elements",
       [] {
         // Offset 6 addresses past the 5 elements.
         return write_array({0, 2, 2, 6}, 5);
       },
       7, "column 'c': array offset[3] == 6 addresses past the 5 child elements"},
      {"more stored values than offsets bound",
       [] {
         // Codes {3, 1, 0} select from 5 stored offset values, but 3 rows carry only 4 offsets, so
         // data_length 5 is refused.
         TestColumn parent = TestColumn::dict<int32_t>(80, {0, 1, 1, 1, 1}, {3, 1, 0});
         TestColumn child = TestColumn::dense<int32_t>(3, {1});
         return write_column(ColumnSpec{&parent, nullptr, {ColumnSpec{&child}}});
       },
       7,
       "column 'c': ARRAY data_length (5) exceeds length (3), but its data holds only length + "
       "1 offsets"},
      {"element failure names the element",
       [] {
         // The element column's failure is reported under the name "c.element".
         TestColumn parent = TestColumn::dense<int32_t>(80, {0, 1});
         parent.vector.length = 1;
         parent.vector.data_length = 1;
         TestColumn child = TestColumn::dense<int64_t>(5, {1});
         return write_column(ColumnSpec{&parent, nullptr, {ColumnSpec{&child}}});
       },
       7,
       "column 'c.element': physical type 5 requires a LogicalType descriptor and has none — "
       "the stored bits would be uninterpretable"},
  };
  expect_cases(cases);
}

// `levels` ARRAY columns nested in one another around an int32 leaf, one row each.
struct NestedArrays {
  // Each level is a one-row ARRAY with offsets {0, 1}, holding one element.
  explicit NestedArrays(uint32_t levels) {
    for (uint32_t i = 0; i < levels; ++i) {
      arrays.push_back(TestColumn::dense<int32_t>(80, {0, 1}));
      arrays.back().vector.length = 1;
      arrays.back().vector.data_length = 1;
    }
    leaf = TestColumn::dense<int32_t>(3, {5});
  }
  // Wraps the leaf from the innermost array outward, so arrays[0] becomes the outermost column.
  // Thirty-three arrays put an element column at depth 33, as the messages below show.
  ColumnSpec spec() const {
    ColumnSpec s{&leaf};
    for (size_t i = arrays.size(); i-- > 0;) s = ColumnSpec{&arrays[i], nullptr, {s}};
    return s;
  }
  // spec() stores pointers into arrays and leaf, so a NestedArrays must outlive the specs it
  // returns.
  std::vector<TestColumn> arrays;
  TestColumn leaf;
};

TEST(WriterRowGroupFailures, MorselsThatMakeNoRowGroup) {
  const std::vector<Case> cases = {
      {"columns and names",
       [] {
         // Both columns share one TestColumn. Dropping the last name leaves 2 columns with 1 name.
         TestColumn a = TestColumn::dense<int32_t>(3, {1});
         CxxMorsel m = make_morsel({{"a", ColumnSpec{&a}}, {"b", ColumnSpec{&a}}});
         m.names.pop_back();
         velto::ImageBytes image;
         return velto::write_morsel(m, {}, &image);
       },
       7, "2 columns but 1 names"},
      {"field_ids",
       [] {
         TestColumn a = TestColumn::dense<int32_t>(3, {1});
         WriteOptions o;
         o.field_ids = {7};
         velto::ImageBytes image;
         return velto::write_morsel(make_morsel({{"a", ColumnSpec{&a}}, {"b", ColumnSpec{&a}}}), o,
                                    &image);
       },
       7,
       "1 field_ids for 2 columns — a partially assigned schema is worse than an unassigned one"},
      {"a name that is not UTF-8, before the lengths",
       [] {
         // The column lengths differ as well, yet the name is reported, so names are checked
         // first, with the byte where UTF-8 fails.
         TestColumn a = TestColumn::dense<int32_t>(3, {1, 2});
         TestColumn b = TestColumn::dense<int32_t>(3, {1, 2, 3});
         velto::ImageBytes image;
         return velto::write_morsel(
             make_morsel({{"a", ColumnSpec{&a}}, {"ok\xed\xa0\x80", ColumnSpec{&b}}}), {}, &image);
       },
       7, "column 1: its name is not UTF-8 at byte 2"},
      {"column lengths",
       [] {
         TestColumn a = TestColumn::dense<int32_t>(3, {1, 2});
         TestColumn b = TestColumn::dense<int32_t>(3, {1, 2, 3});
         velto::ImageBytes image;
         return velto::write_morsel(make_morsel({{"a", ColumnSpec{&a}}, {"b", ColumnSpec{&b}}}), {},
                                    &image);
       },
       7, "column 'b' has 3 rows but the row group has 2, the length of its first column"},
      {"element column at depth 32 is written",
       [] {
         // 32 levels is the deepest nesting that is still written.
         const NestedArrays n(32);
         return write_column(n.spec());
       },
       0, ""},
      {"element column at depth 33",
       [] {
         const NestedArrays n(33);
         return write_column(n.spec());
       },
       7,
       "column 'c': its element column at depth 33 is nested deeper than readers accept (depth "
       "32 at most)"},
  };
  expect_cases(cases);
}

// Nothing of a morsel refused before encoding reaches the image.
TEST(WriterRowGroupFailures, EarlyRefusalsAppendNothing) {
  // begin alone writes 16 bytes. Each morsel here is refused before encoding (too deep, uneven
  // lengths, a name that is not UTF-8), so the image stays at 16 bytes and no row group is
  // counted.
  const NestedArrays deep(33);
  TestColumn a = TestColumn::dense<int32_t>(3, {1, 2});
  TestColumn b = TestColumn::dense<int32_t>(3, {1});
  velto::FileWriter writer;
  velto::ImageBytes image;
  ASSERT_EQ(writer.begin({}, &image).code, 0);
  EXPECT_EQ(writer.add_row_group(make_morsel({{"c", deep.spec()}})).code, 7);
  EXPECT_EQ(writer.add_row_group(make_morsel({{"a", ColumnSpec{&a}}, {"b", ColumnSpec{&b}}})).code,
            7);
  EXPECT_EQ(writer.add_row_group(make_morsel({{"\xff", ColumnSpec{&a}}})).code, 7);
  EXPECT_EQ(image.size(), 16u);
  EXPECT_EQ(writer.row_group_count(), 0u);
}

// Exactly the codes whose bits need a descriptor are refused without one; one 16-byte item
// covers the widest of the others.
TEST(WriterColumnFailures, DescriptorRequiredByItsTypesOnly) {
  // Pair64 gives a 16-byte item, enough for any of these widths. Each of these six types is
  // refused without a descriptor.
  for (const HalvekType type : {5u, 40u, 41u, 42u, 102u, 103u}) {
    const Status st = write_one(TestColumn::dense<velto_test::Pair64>(type, {{1, 2}}));
    EXPECT_EQ(st.code, 7) << type;
    EXPECT_EQ(st.message, "column 'c': physical type " + std::to_string(type) +
                              " requires a LogicalType descriptor and has none — the stored bits "
                              "would be uninterpretable");
  }
  for (const HalvekType type : {1u, 2u, 3u, 4u, 20u, 21u, 30u, 43u, 104u, 105u, 106u, 107u}) {
    EXPECT_EQ(write_one(TestColumn::dense<velto_test::Pair64>(type, {{1, 2}})).code, 0) << type;
  }
}

// A string column refused for one of its slots leaves only the sections of the columns before
// it, also when the slot lies past the first 4,096 slots, and whether or not the slots go
// through a codec; the next row group starts right after those bytes.
TEST(WriterRowGroupFailures, RefusedSlotsLeaveNothingOfTheirSection) {
  // Slot 5000 holds the only long value, past the first 4,096 slots, so earlier slots are already
  // encoded when the bad one is found.
  std::vector<std::string> values(6000, "x");
  values[5000] = kLong;
  WriteOptions zstd;
  zstd.codec = 1;
  zstd.zstd_level = 1;
  const struct {
    const char* what;
    bool elide;
    WriteOptions options;
    const char* message;
  } cases[] = {
      {"slot past the arena",
       false,
       {},
       "column 's': slot 5000 spans arena bytes [0, 20) but only 19 bytes are used"},
      {"slot past the arena, compressed", false, zstd,
       "column 's': slot 5000 spans arena bytes [0, 20) but only 19 bytes are used"},
      {"elided payload with an arena offset",
       true,
       {},
       "column 's': payloads_elided is set but slot 5000 carries arena offset 3, not the elided "
       "trap value"},
  };
  for (const auto& c : cases) {
    TestColumn a = TestColumn::dense<int32_t>(3, std::vector<int32_t>(6000, 1));
    TestColumn s = strings_column(values);
    if (c.elide) {
      s.elide_payloads();
      s.block()->slots[5000].offset = 3;
    } else {
      // With one long value its bytes are [0, 20), and 19 is one short.
      s.block()->arena_used = 19;
    }
    velto::FileWriter writer;
    velto::ImageBytes image;
    ASSERT_EQ(writer.begin(c.options, &image).code, 0) << c.what;
    const Status st =
        writer.add_row_group(make_morsel({{"a", ColumnSpec{&a}}, {"s", ColumnSpec{&s}}}));
    EXPECT_EQ(st.code, 7) << c.what;
    EXPECT_EQ(st.message, c.message) << c.what;
    // Writing "a" alone with the same options gives the bytes "a" contributes, read from its row
    // group's directory entry.
    velto::ImageBytes alone;
    ASSERT_EQ(velto::write_morsel(make_morsel({{"a", ColumnSpec{&a}}}), c.options, &alone).code, 0);
    const velto_test::ParsedFile only_a = velto_test::parse_image(alone);
    const uint64_t a_bytes = only_a.row_groups[0].directory_entry.byte_bytes;
    // After the refusal the image holds the 16-byte start plus exactly "a"'s bytes, equal byte for
    // byte to the lone write.
    ASSERT_EQ(image.size(), 16u + a_bytes) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 16, image.end()),
              std::vector<uint8_t>(alone.begin() + 16, alone.begin() + 16 + a_bytes))
        << c.what;
    // The writer stays usable. The next row group is written and finish succeeds. The refused
    // group is not counted, and the written one begins at 16 + a_bytes, after the leftover bytes.
    ASSERT_EQ(writer.add_row_group(make_morsel({{"a", ColumnSpec{&a}}})).code, 0) << c.what;
    ASSERT_EQ(writer.finish().code, 0) << c.what;
    const velto_test::ParsedFile f = velto_test::parse_image(image);
    ASSERT_EQ(f.row_groups.size(), 1u) << c.what;
    EXPECT_EQ(f.row_groups[0].directory_entry.byte_offset, 16u + a_bytes) << c.what;
  }
}

// A second row group written after a first of one int32 column "a" (with an ARRAY "arr" of
// int32 elements beside it when `with_array`).
Status second_row_group(const ColumnSpec& second, bool with_array = false,
                        const ColumnSpec* second_array = nullptr) {
  // Writes a first row group of "a" (plus "arr" when with_array), then adds second and
  // second_array. The second is expected to be refused, so the row group count stays at 1.
  TestColumn a = TestColumn::dense<int32_t>(3, {1});
  TestColumn offsets = TestColumn::dense<int32_t>(80, {0, 1});
  offsets.vector.length = 1;
  offsets.vector.data_length = 1;
  TestColumn element = TestColumn::dense<int32_t>(3, {9});
  const ColumnSpec array{&offsets, nullptr, {ColumnSpec{&element}}};
  velto::FileWriter writer;
  velto::ImageBytes image;
  EXPECT_EQ(writer.begin({}, &image).code, 0);
  std::vector<std::pair<std::string, ColumnSpec>> first = {{"a", ColumnSpec{&a}}};
  if (with_array) first.push_back({"arr", array});
  EXPECT_EQ(writer.add_row_group(make_morsel(first)).code, 0);
  std::vector<std::pair<std::string, ColumnSpec>> next = {{"a", second}};
  if (second_array != nullptr) next.push_back({"arr", *second_array});
  const Status st = writer.add_row_group(make_morsel(next));
  EXPECT_EQ(writer.row_group_count(), 1u);
  return st;
}

TEST(WriterRowGroupFailures, SchemaDifferences) {
  // The two descriptors differ only in their first member.
  static const LogicalType kKind1{1, 0, 0, 0, 0, {0, 0}, 0};
  static const LogicalType kKind2{2, 0, 0, 0, 0, {0, 0}, 0};
  const std::vector<Case> cases = {
      {"column count",
       [] {
         TestColumn a = TestColumn::dense<int32_t>(3, {1});
         const ColumnSpec spec{&a};
         // The second row group has two columns, "a" and the same column again under "arr",
         // against the first's one.
         return second_row_group(spec, false, &spec);
       },
       7,
       "row group 1 has 2 columns but the file's schema has 1 — every row group in a file must "
       "share one schema"},
      {"type",
       [] {
         TestColumn a = TestColumn::dense<int64_t>(4, {1});
         return second_row_group(ColumnSpec{&a});
       },
       7, "row group 1: column 'a' is type 4 but the file's schema says 3"},
      {"descriptor carried",
       [] {
         TestColumn a = TestColumn::dense<int32_t>(3, {1});
         // The first row group has no descriptor, while the second carries one.
         return second_row_group(ColumnSpec{&a, &kKind1});
       },
       7,
       "row group 1: column 'a' carries a logical type descriptor but the file's schema does "
       "not one"},
      {"element type",
       [] {
         TestColumn a = TestColumn::dense<int32_t>(3, {1});
         TestColumn offsets = TestColumn::dense<int32_t>(80, {0, 1});
         offsets.vector.length = 1;
         offsets.vector.data_length = 1;
         TestColumn element = TestColumn::dense<int64_t>(4, {9});
         const ColumnSpec array{&offsets, nullptr, {ColumnSpec{&element}}};
         // Only the element column's type differs, and the message names it "arr.element".
         return second_row_group(ColumnSpec{&a}, true, &array);
       },
       7, "row group 1: column 'arr.element' is type 4 but the file's schema says 3"},
  };
  expect_cases(cases);

  // Descriptors: the first row group carries kind 1.
  TestColumn a = TestColumn::dense<int32_t>(3, {1});
  const struct {
    const LogicalType* second;
    const char* message;
  } descriptors[] = {
      {nullptr,
       "row group 1: column 'a' lacks a logical type descriptor but the file's schema has one"},
      {&kKind2,
       "row group 1: column 'a' carries a different logical type descriptor than the file's "
       "schema"},
  };
  // Each pass uses a new writer whose first row group carries kKind1. The second either lacks a
  // descriptor or carries kKind2.
  for (const auto& d : descriptors) {
    velto::FileWriter writer;
    velto::ImageBytes image;
    ASSERT_EQ(writer.begin({}, &image).code, 0);
    ASSERT_EQ(writer.add_row_group(make_morsel({{"a", ColumnSpec{&a, &kKind1}}})).code, 0);
    const Status st = writer.add_row_group(make_morsel({{"a", ColumnSpec{&a, d.second}}}));
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, d.message);
  }
}

// Field ids and child counts cannot differ through one writer's options; the check itself
// still reports them.
TEST(WriterRowGroupFailures, SchemaCheckOfFieldIdsAndChildren) {
  // check_schema_column compares an entry with a node, and 2 names the row group in its messages.
  // An entry made from the node matches until its field_id or child count changes.
  velto::WriterColumnNode node;
  node.name = "x";
  node.type = 80;
  node.field_id = 4;
  velto::WriterSchemaEntry entry = velto::make_schema_entry(node);
  EXPECT_EQ(velto::check_schema_column(entry, node, 2).code, 0);
  entry.field_id = 5;
  Status st = velto::check_schema_column(entry, node, 2);
  EXPECT_EQ(st.message, "row group 2: column 'x' has field_id 4 but the file's schema says 5");
  entry.field_id = 4;
  entry.children.emplace_back();
  st = velto::check_schema_column(entry, node, 2);
  EXPECT_EQ(st.message, "row group 2: column 'x' has 0 children but the file's schema says 1");
}

// zstd (codec 1) takes levels 1 to 22. Codecs 0 and 2 need level 0, and codec 3 is unknown.
TEST(WriterBegin, CodecAndLevel) {
  const struct {
    uint8_t codec;
    int32_t level;
    const char* message;  // null: accepted
  } cases[] = {
      {1, 0, "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22"},
      {1, -1, "codec is zstd but zstd_level is -1 — zstd levels run 1 to 22"},
      {1, 23, "codec is zstd but zstd_level is 23 — zstd levels run 1 to 22"},
      {1, 1, nullptr},
      {1, 22, nullptr},
      {2, 0, nullptr},
      {0, 0, nullptr},
      {0, 3, "zstd_level is 3 but the selected codec is not zstd — the level would be ignored"},
      {2, 1, "zstd_level is 1 but the selected codec is not zstd — the level would be ignored"},
      {3, 0, "unknown section codec 3"},
  };
  for (const auto& c : cases) {
    WriteOptions o;
    o.codec = c.codec;
    o.zstd_level = c.level;
    // The image starts with two bytes. An accepted begin leaves exactly 16, so those bytes are not
    // kept, while a refused one leaves them as they were.
    velto::ImageBytes image = {9, 9};
    velto::FileWriter writer;
    const Status st = writer.begin(o, &image);
    if (c.message == nullptr) {
      EXPECT_EQ(st.code, 0) << st.message;
      EXPECT_EQ(image.size(), 16u);
      continue;
    }
    EXPECT_EQ(st.code, 7);
    EXPECT_EQ(st.message, c.message);
    // A refused begin changes nothing and may be repeated.
    EXPECT_EQ(image, (velto::ImageBytes{9, 9}));
    EXPECT_EQ(writer.begin({}, &image).code, 0);
  }
  velto::FileWriter writer;
  EXPECT_EQ(writer.begin({}, nullptr).message, "FileWriter::begin: out is null");

  // write_morsel refuses the same codec and leaves the image's three bytes untouched.
  WriteOptions bad;
  bad.codec = 3;
  TestColumn a = TestColumn::dense<int32_t>(3, {1});
  velto::ImageBytes image = {1, 2, 3};
  EXPECT_EQ(velto::write_morsel(make_morsel({{"a", ColumnSpec{&a}}}), bad, &image).message,
            "unknown section codec 3");
  EXPECT_EQ(image, (velto::ImageBytes{1, 2, 3}));
}

// Before begin, add_row_group and finish are refused, and begin works only once. After finish
// every call is refused and the image no longer changes.
TEST(WriterStates, CallsOutOfOrder) {
  TestColumn a = TestColumn::dense<int32_t>(3, {1});
  const CxxMorsel m = make_morsel({{"a", ColumnSpec{&a}}});
  velto::FileWriter writer;
  velto::ImageBytes image;
  EXPECT_EQ(writer.row_group_count(), 0u);
  EXPECT_EQ(writer.add_row_group(m).message, "FileWriter::add_row_group before begin()");
  EXPECT_EQ(writer.finish().message, "FileWriter::finish before begin()");
  ASSERT_EQ(writer.begin({}, &image).code, 0);
  EXPECT_EQ(writer.begin({}, &image).message, "FileWriter::begin called twice");
  // Finishing with no row groups is refused but changes nothing: the image stays at 16 bytes, and
  // a row group can still be added and finished.
  const Status empty = writer.finish();
  EXPECT_EQ(empty.code, 7);
  EXPECT_EQ(empty.message,
            "FileWriter::finish with no row groups — a .velto file with nothing in it describes "
            "no data and would read back as a schema-less object");
  EXPECT_EQ(image.size(), 16u);
  ASSERT_EQ(writer.add_row_group(m).code, 0);
  ASSERT_EQ(writer.finish().code, 0);
  // Keeps the finished image to show that the refused calls after it leave it unchanged.
  const velto::ImageBytes finished = image;
  EXPECT_EQ(writer.finish().message, "FileWriter::finish called twice");
  EXPECT_EQ(writer.add_row_group(m).message, "FileWriter::add_row_group after finish()");
  // After finish, begin reports a second begin rather than a call after finish.
  EXPECT_EQ(writer.begin({}, &image).message, "FileWriter::begin called twice");
  EXPECT_EQ(image, finished);
  EXPECT_EQ(writer.row_group_count(), 1u);
}

}  // namespace
