// read_morsel over hand-assembled images: every physical type, nulls, each selection kind,
// strings inline, long and elided, nested arrays, every encoding; a table of columns broken
// one field at a time, each with its exact code and message; and a failing read that leaves
// the caller's morsel as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "format/codecs/bitpack.h"
#include "format/codecs/codec.h"
#include "format/codecs/delta.h"
#include "format/common/checksum.h"
#include "format/common/records.h"
#include "format/read/reader.h"
#include "format/read/section_ranges.h"
#include "tests/cpp/capped_memory.h"
#include "tests/cpp/format_image.h"
#include "vector/string_block.h"

namespace velto {
namespace {

using velto_test::Bytes;
using velto_test::bytes_of;
using velto_test::plain;
using velto_test::TestFile;
using velto_test::TestNode;
using velto_test::TestRowGroup;
using velto_test::TestSection;

// Wraps the given columns in a file of one row group. Tests whose columns have no rows set that
// group's row_count themselves afterwards.
TestFile one_group(std::vector<TestNode> columns) {
  TestFile f;
  TestRowGroup rg;
  rg.columns = std::move(columns);
  f.row_groups.push_back(std::move(rg));
  return f;
}

// An empty name list reads every column in file order, as ChoosesColumnsByName shows with {"a",
// "b", "arr"}. Row group 0 is the default, so most tests pass only the image and the morsel.
Status read(const Bytes& image, CxxMorsel* m, std::vector<std::string> names = {},
            uint32_t row_group = 0) {
  ReadOptions options;
  options.columns = std::move(names);
  return read_morsel(image.data(), image.size(), row_group, options, m);
}

// Reads one column of a one-column image, failing the test on an error.
MorselColumn read_one(const TestNode& node) {
  // On an error, or on a count other than one column, it returns an empty MorselColumn rather than
  // indexing m.columns. The caller's later checks then fail instead of reading past the vector.
  const Bytes image = one_group({node}).build();
  CxxMorsel m;
  const Status s = read(image, &m);
  EXPECT_TRUE(s.ok()) << s.message;
  if (!s.ok() || m.columns.size() != 1) return {};
  return m.columns[0];
}

// Copies exactly n bytes from the start of the data buffer. The caller must know the buffer holds
// at least that many, for example width times 5 for five fixed-width items.
Bytes value_bytes(const HalvekVector& v, uint64_t n) {
  const auto* p = static_cast<const uint8_t*>(v.data);
  return Bytes(p, p + n);
}

// Copies one selection entry per row, so it relies on every read column having a materialised
// selection. That holds even for IDENTITY and CONSTANT columns, whose selections read as 0..n-1
// and all zeros.
std::vector<uint32_t> selection_of(const HalvekVector& v) {
  return std::vector<uint32_t>(v.selection, v.selection + v.length);
}

template <typename T>
std::vector<T> typed(const HalvekVector& v) {
  // Counts by data_length, not length. For a STORED column this gives the distinct stored values,
  // not one value per row.
  const auto* p = static_cast<const T*>(v.data);
  return std::vector<T>(p, p + v.data_length);
}

TEST(ReadMorsel, EveryFixedWidthType) {
  // Walks physical type ids 1 to 107. It skips every id for which fixed_item_width reports 0, so
  // only fixed-width types are read here.
  for (uint32_t type = 1; type <= 107; ++type) {
    const uint64_t width = fixed_item_width(type, nullptr);
    if (width == 0) continue;
    SCOPED_TRACE(type);
    Bytes values(width * 5);
    // The byte pattern depends on both the index and the type, so a shifted or truncated copy
    // shows up as a mismatch for that type.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 7 + type);
    TestNode n;
    n.name = "v";
    // The arguments are type, selection_kind, length and data_length. Kind 1 is IDENTITY, so five
    // rows carry five values.
    n.entry = velto_test::column_entry(type, 1, 5, 5);
    n.sections.push_back(plain(SECTION_DATA, values));
    const MorselColumn c = read_one(n);
    ASSERT_TRUE(c.owner);
    EXPECT_EQ(c.vector.type, type);
    EXPECT_EQ(c.vector.length, 5u);
    // 0x03 holds both SEL_IDENTITY (1) and SEL_PERMUTATION (2), as the broken-field table names
    // those bits. The flags come from the entry, as the zero-flags case below shows.
    EXPECT_EQ(c.vector.flags, 0x03);
    EXPECT_EQ(c.vector.validity, nullptr);
    EXPECT_EQ(value_bytes(c.vector, values.size()), values);
    EXPECT_EQ(selection_of(c.vector), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    // The owner keeps the decoded data alive. Its null selection means the identity selection the
    // vector points at belongs to no owner of this column.
    EXPECT_EQ(c.owner->data, c.vector.data);
    EXPECT_EQ(c.owner->selection, nullptr);
  }
}

TEST(ReadMorsel, BooleansHalfFloatVectorsAndNoValues) {
  TestNode bools;
  bools.name = "b";
  bools.entry = velto_test::column_entry(50, 1, 9, 9);
  // Type 50 stores one bit per value, so 9 values take ceil(9/8) = 2 bytes. Only those 2 bytes are
  // compared below.
  bools.sections.push_back(plain(SECTION_DATA, {0xA5, 0x01}));  // 9 values need 2 bytes
  MorselColumn c = read_one(bools);
  EXPECT_EQ(value_bytes(c.vector, 2), (Bytes{0xA5, 0x01}));

  TestNode vec;
  vec.name = "f16x3";
  // Type 102 has no item width of its own; the failure table refuses it without a logical type.
  // With dimension 3, each row is 3 items of 2 bytes, so 2 rows make the 12 bytes stored below.
  vec.entry = velto_test::column_entry(102, 1, 2, 2);
  vec.logical = LogicalType{9, 0, 0, 0, 0, {0, 0}, 3};
  Bytes halfs(12);
  for (size_t i = 0; i < halfs.size(); ++i) halfs[i] = static_cast<uint8_t>(i);
  vec.sections.push_back(plain(SECTION_DATA, halfs));
  c = read_one(vec);
  EXPECT_EQ(value_bytes(c.vector, 12), halfs);
  ASSERT_NE(c.owner->logical, nullptr);
  EXPECT_EQ(c.owner->logical->dimension, 3u);
  // Comparing pointers checks that the reader hands out the interned instance for this logical
  // type, not a private copy of it.
  EXPECT_EQ(c.owner->logical, logical_type_intern(*vec.logical));

  TestNode none;
  none.name = "n";
  // Type 101 with CONSTANT selection, 4 rows, 1 value and no sections at all. The read still
  // succeeds, with a null data pointer and a selection of four zeros.
  none.entry = velto_test::column_entry(101, 0, 4, 1);
  c = read_one(none);
  EXPECT_EQ(c.vector.data, nullptr);
  EXPECT_EQ(c.vector.length, 4u);
  EXPECT_EQ(selection_of(c.vector), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(ReadMorsel, SelectionKindsNullsAndFlags) {
  // STORED: codes into three values, a null row, the ordered flags kept as stored.
  TestNode stored = velto_test::dense_node<int64_t>("s", 4, {5, 6, 7});
  // Overrides the dense entry with STORED (kind 2): 5 rows index into the 3 values. Flags 0x0C and
  // value_order 1 must pass through to the vector unchanged.
  stored.entry = velto_test::column_entry(4, 2, 5, 3);
  stored.entry.vector_flags = 0x0C;
  stored.entry.value_order = 1;
  // Bits are read from the lowest first. 0x1D is 0b00011101, so rows 0, 2, 3 and 4 are valid and
  // row 1 is null.
  stored.sections.push_back(plain(SECTION_VALIDITY, {0x1D}));  // row 1 null
  // Row r takes value codes[r], so the rows read as 7, 5, 6, 6, 5.
  stored.sections.push_back(plain(SECTION_SELECTION, bytes_of<uint32_t>({2, 0, 1, 1, 0})));
  MorselColumn c = read_one(stored);
  EXPECT_EQ(c.vector.flags, 0x0C);
  EXPECT_EQ(c.vector.data_length, 3u);
  EXPECT_EQ(typed<int64_t>(c.vector), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_EQ(selection_of(c.vector), (std::vector<uint32_t>{2, 0, 1, 1, 0}));
  ASSERT_NE(c.vector.validity, nullptr);
  EXPECT_EQ(c.vector.validity[0], 0x1D);
  // Unlike the IDENTITY and CONSTANT cases, a stored selection is decoded into the column's own
  // buffer, so the owner holds the same pointer as the vector.
  EXPECT_EQ(c.owner->selection, c.vector.selection);
  EXPECT_EQ(c.owner->validity, c.vector.validity);

  // CONSTANT: one value for every row.
  TestNode constant = velto_test::dense_node<int32_t>("c", 3, {42});
  // CONSTANT (kind 0) over a single stored value; 4 rows all select index 0.
  constant.entry = velto_test::column_entry(3, 0, 4, 1);
  c = read_one(constant);
  EXPECT_EQ(c.vector.data_length, 1u);
  EXPECT_EQ(selection_of(c.vector), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(c.owner->selection, nullptr);

  // IDENTITY stored with flags 0 keeps flags 0.
  TestNode dense = velto_test::dense_node<int32_t>("d", 3, {1, 2});
  // dense_node's entry flags are replaced by 0 before the read, and the reader must keep that 0
  // rather than supply its own flags.
  dense.entry.vector_flags = 0;
  EXPECT_EQ(read_one(dense).vector.flags, 0);
}

TEST(ReadMorsel, RowlessConstantIsBackedByOneFullItem) {
  // Each type gets a CONSTANT entry with zero rows, zero values and an empty data section. The
  // reader still backs the vector with one item, so data_length becomes 1.
  for (uint32_t type : {3u, 43u, 103u}) {
    TestNode n;
    n.name = "empty";
    n.entry = velto_test::column_entry(type, 0, 0, 0);
    n.sections.push_back(plain(SECTION_DATA, {}));
    const MorselColumn c = read_one(n);
    EXPECT_EQ(c.vector.data_length, 1u);
    EXPECT_EQ(c.vector.length, 0u);
    // The one claimed item reads as zero; the sanitizer build proves the buffer holds it.
    const Bytes item = value_bytes(c.vector, fixed_item_width(type, nullptr));
    EXPECT_EQ(item, Bytes(item.size(), 0));
  }
}

TEST(ReadMorsel, Strings) {
  // The lengths are 0, 5, 12, 13 and 43 bytes. Strings of up to 12 bytes sit inline in their slot;
  // the 13- and 43-byte strings go to the arena, giving arena_used 56.
  const std::vector<std::string> values = {"", "short", "exactly12byt", "thirteen byte",
                                           "a much longer string that goes to the arena"};
  MorselColumn c = read_one(velto_test::string_node("s", values));
  const auto* block = static_cast<const StringBlock*>(c.vector.data);
  ASSERT_EQ(block->slot_count, 5u);
  EXPECT_EQ(block->type, 60u);
  EXPECT_EQ(block->arena_used, 13u + 43u);
  // The arena is sized to what it holds, with no spare capacity.
  EXPECT_EQ(block->arena_capacity, block->arena_used);
  for (size_t i = 0; i < values.size(); ++i) {
    const StringSlot& s = block->slots[i];
    ASSERT_EQ(s.length, values[i].size());
    // An inline slot carries its bytes itself; any other slot addresses the block's arena at its
    // offset.
    const uint8_t* bytes = s.is_inline() ? s.inline_bytes() : block->arena + s.offset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), s.length), values[i]);
  }

  // Inline only: no arena section, a null arena.
  c = read_one(velto_test::string_node("i", {"a", "bc"}, 65));
  block = static_cast<const StringBlock*>(c.vector.data);
  EXPECT_EQ(block->arena, nullptr);
  EXPECT_EQ(block->type, 65u);

  // Elided payloads: long slots carry the trap offset, nothing is stored.
  TestNode elided = velto_test::string_node("e", {"x", "a long elided string"});
  // Removes the arena section, leaving only the slot section at index 0.
  elided.sections.pop_back();
  elided.entry.arena_used = 0;
  elided.entry.payloads_elided = 1;
  // Slots are 16 bytes, and bytes 12 to 15 of a slot hold its arena offset. These four writes set
  // slot 1's offset to the trap value that an elided payload must carry, as the check against
  // kElidedOffset confirms.
  elided.sections[0].stored[16 + 12] = 0xFF;
  elided.sections[0].stored[16 + 13] = 0xFF;
  elided.sections[0].stored[16 + 14] = 0xFF;
  elided.sections[0].stored[16 + 15] = 0xFF;
  c = read_one(elided);
  block = static_cast<const StringBlock*>(c.vector.data);
  EXPECT_EQ(block->payloads_elided, 1);
  EXPECT_EQ(block->slots[1].offset, StringSlot::kElidedOffset);

  // Nulls: the block's bitmap is the column's.
  TestNode nulls = velto_test::string_node("n", {"a", "b", "c"});
  // 0x05 marks rows 0 and 2 valid and row 1 null. The reader must hand the same bitmap pointer to
  // both the block and the vector.
  nulls.sections.push_back(plain(SECTION_VALIDITY, {0x05}));
  c = read_one(nulls);
  block = static_cast<const StringBlock*>(c.vector.data);
  EXPECT_EQ(block->validity, c.vector.validity);
  EXPECT_EQ(c.vector.validity[0], 0x05);
}

// Builds an IDENTITY ARRAY column whose rows are offsets.size() - 1. The offsets are stored as
// int32 in the data section and the child is the element column. Callers pass at least one offset,
// since an empty list would wrap the row count.
TestNode array_of(const std::string& name, const std::vector<int32_t>& offsets, TestNode child) {
  TestNode n;
  n.name = name;
  const auto rows = static_cast<uint32_t>(offsets.size() - 1);
  n.entry = velto_test::column_entry(ARRAY, 1, rows, rows);
  n.sections.push_back(plain(SECTION_DATA, bytes_of(offsets)));
  n.children.push_back(std::move(child));
  return n;
}

TEST(ReadMorsel, ArraysNestedThreeDeep) {
  // The leaf holds 6 elements. Level 2, {0, 2, 2, 6}, has 3 rows covering all 6. Level 1, {0, 1,
  // 3}, has 2 rows covering level 2's 3 rows. The top, {1, 2, 2}, has 2 rows that cover only row 1
  // of level 1.
  TestNode leaf =
      velto_test::dense_node<int16_t>("a.element.element.element", 2, {1, 2, 3, 4, 5, 6});
  TestNode l2 = array_of("a.element.element", {0, 2, 2, 6}, std::move(leaf));
  TestNode l1 = array_of("a.element", {0, 1, 3}, std::move(l2));
  TestNode top = array_of("a", {1, 2, 2}, std::move(l1));  // the first offset need not be 0
  const MorselColumn c = read_one(top);
  ASSERT_TRUE(c.owner);
  // Walks the owner chain through child pointers, one owner per nesting level. The leaf owner must
  // end the chain.
  const VectorOwner* o = c.owner.get();
  const std::vector<std::vector<int32_t>> offsets = {{1, 2, 2}, {0, 1, 3}, {0, 2, 2, 6}};
  for (const std::vector<int32_t>& expected : offsets) {
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->vector.type, ARRAY);
    const auto* p = static_cast<const int32_t*>(o->data);
    EXPECT_EQ(std::vector<int32_t>(p, p + expected.size()), expected);
    o = o->child;
  }
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->vector.length, 6u);
  EXPECT_EQ(typed<int16_t>(o->vector), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(o->child, nullptr);
  // The element column of the top array is level 1, whose 2 rows give the length checked below.
  const MorselColumn element = array_element_column(c);
  EXPECT_EQ(element.vector.length, 2u);
}

// An ARRAY without rows reaches none of its stored values, whatever their number.
TEST(ReadMorsel, RowlessArraysMayDeclareAnyDataLength) {
  struct Case {
    uint8_t kind;
    uint32_t data_length;
    uint32_t vector_data_length;
  };
  // CONSTANT with 1 or 7 declared values both read back as data_length 1. STORED keeps its
  // declared 3, since zero rows select none of the values.
  for (const Case& k : {Case{0, 1, 1}, Case{0, 7, 1}, Case{2, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << "kind " << int{k.kind} << ", " << k.data_length);
    // A single offset gives zero rows over an element column of no values. The entry is then
    // replaced with each case's kind and data_length.
    TestNode n = array_of("a", {0}, velto_test::dense_node<int32_t>("a.element", 3, {}));
    n.entry = velto_test::column_entry(ARRAY, k.kind, 0, k.data_length);
    // STORED requires a selection section even when there are no rows, so an empty one is
    // supplied.
    if (k.kind == 2) n.sections.push_back(plain(SECTION_SELECTION, {}));
    const MorselColumn c = read_one(n);
    ASSERT_TRUE(c.owner);
    EXPECT_EQ(c.vector.length, 0u);
    EXPECT_EQ(c.vector.data_length, k.vector_data_length);
  }
}

TEST(ReadMorsel, EveryEncoding) {
  // 20000 int64 values, 3 apart, make 160000 plain bytes. The ascending run is what the delta
  // codec is given.
  std::vector<int64_t> ascending(20000);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<int64_t>(i * 3);
  const Bytes plain_values = bytes_of(ascending);
  const auto rows = static_cast<uint32_t>(ascending.size());

  auto node = [&](uint16_t encoding, Bytes stored) {
    TestNode n;
    n.name = "v";
    n.entry = velto_test::column_entry(4, 1, rows, rows);
    // The fields are kind, encoding, stored bytes, plain bytes and an edit hook. plain_bytes is
    // always the plain size, whatever the encoding.
    n.sections.push_back({SECTION_DATA, encoding, std::move(stored), plain_values.size(), {}});
    return n;
  };
  Bytes z, l, d;
  ASSERT_TRUE(zstd_encode(plain_values.data(), plain_values.size(), 3, &z));
  ASSERT_TRUE(lz4_encode(plain_values.data(), plain_values.size(), &l));
  ASSERT_TRUE(delta_bitpack_encode(ascending.data(), rows, 8, &d));
  for (const TestNode& n :
       {node(PLAIN, plain_values), node(ZSTD, z), node(LZ4, l), node(DELTA_BITPACK, d)}) {
    SCOPED_TRACE(n.sections[0].encoding);
    EXPECT_EQ(typed<int64_t>(read_one(n).vector), ascending);
  }

  // Bit-packed selection codes, and a compressed validity bitmap.
  std::vector<uint32_t> codes(rows);
  // The codes cycle 0, 1, 2, all within the 3 stored values 10, 20, 30.
  for (uint32_t i = 0; i < rows; ++i) codes[i] = i % 3;
  Bytes packed;
  ASSERT_TRUE(bitpack_encode_codes(codes.data(), rows, 3, &packed));
  // (20000 + 7) / 8 = 2500 bytes, all valid except byte 7, which makes rows 56 to 63 null.
  Bytes validity((rows + 7) / 8, 0xFF);
  validity[7] = 0x00;
  Bytes zvalidity;
  ASSERT_TRUE(zstd_encode(validity.data(), validity.size(), 1, &zvalidity));
  TestNode stored = velto_test::dense_node<int64_t>("s", 4, {10, 20, 30});
  stored.entry = velto_test::column_entry(4, 2, rows, 3);
  stored.sections.push_back({SECTION_VALIDITY, ZSTD, zvalidity, validity.size(), {}});
  // Selection codes decode to 4-byte entries, so the plain size is rows times 4.
  stored.sections.push_back({SECTION_SELECTION, BITPACK, packed, uint64_t{rows} * 4, {}});
  const MorselColumn c = read_one(stored);
  EXPECT_EQ(selection_of(c.vector), codes);
  EXPECT_EQ(Bytes(c.vector.validity, c.vector.validity + validity.size()), validity);
}

TEST(ReadMorsel, ChoosesColumnsByName) {
  TestFile f = one_group(
      {velto_test::dense_node<int32_t>("a", 3, {1, 2}),
       velto_test::dense_node<int32_t>("b", 3, {3, 4}),
       array_of("arr", {0, 1, 2}, velto_test::dense_node<int32_t>("arr.element", 3, {5, 6}))});
  const Bytes image = f.build();
  CxxMorsel m;
  // A value that the successful read below must overwrite; 99 does not survive it.
  m.row_count = 99;
  ASSERT_TRUE(read(image, &m).ok());
  EXPECT_EQ(m.names, (std::vector<std::string>{"a", "b", "arr"}));
  EXPECT_EQ(m.row_count, 0u);
  // A name may be asked for more than once, and each request yields its own column.
  ASSERT_TRUE(read(image, &m, {"b", "a", "b"}).ok());
  EXPECT_EQ(m.names, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(typed<int32_t>(m.columns[0].vector), (std::vector<int32_t>{3, 4}));
  // The two "b" columns get separate owners rather than one shared owner.
  EXPECT_NE(m.columns[0].owner, m.columns[2].owner);
  // Names match whole and exactly: an element column cannot be chosen by its name, and case and
  // trailing spaces count.
  for (const char* missing : {"arr.element", "A", "a "}) {
    const Status s = read(image, &m, {"a", missing});
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, std::string("requested column '") + missing + "' is not in this file");
  }
  // The three names left by the last successful read are still in place after every refused one.
  EXPECT_EQ(m.names.size(), 3u);  // untouched by the failures
}

// Of two columns of one name the first is chosen; of several missing names the first in the
// order asked is reported, before any section is looked at.
TEST(ReadMorsel, RepeatedAndMissingNames) {
  TestNode broken = velto_test::dense_node<int32_t>("broken", 3, {0, 0});
  // Flipping one checksum bit makes this column fail only when it is read. The reads below that do
  // not ask for it succeed.
  broken.sections[0].edit = [](SectionEntry& e) { e.checksum ^= 1; };
  const Bytes image = one_group({velto_test::dense_node<int32_t>("a", 3, {1, 2}),
                                 velto_test::dense_node<int32_t>("b", 3, {3, 4}),
                                 velto_test::dense_node<int32_t>("a", 3, {5, 6}), broken})
                          .build();
  CxxMorsel m;
  ASSERT_TRUE(read(image, &m, {"a", "b", "a"}).ok());
  // Both requests for "a" get the first column of that name, holding 1 and 2, never the later one
  // holding 5 and 6.
  EXPECT_EQ(typed<int32_t>(m.columns[0].vector), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(typed<int32_t>(m.columns[2].vector), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(read(image, &m, {"broken"}).code, kChecksumMismatch);
  struct Case {
    std::vector<std::string> names;
    const char* reported;
  } cases[] = {
      {{"broken", "y", "x"}, "y"},
      {{"x", "a", "y"}, "x"},
      {{"a", "b", "a", "z"}, "z"},
  };
  // In the first case "broken" is asked for before the missing names, yet the missing-name error
  // wins. In each case the first missing name in request order is the one named.
  for (const Case& c : cases) {
    const Status s = read(image, &m, c.names);
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, std::string("requested column '") + c.reported + "' is not in this file");
  }
}

TEST(ReadMorsel, SeveralRowGroupsAndNoColumns) {
  TestFile f;
  for (int g = 0; g < 3; ++g) {
    TestRowGroup rg;
    // Row group g holds g + 1 rows, each with the value g, so a read of the wrong group shows in
    // both length and contents.
    rg.columns.push_back(velto_test::dense_node<int32_t>("a", 3, std::vector<int32_t>(g + 1, g)));
    f.row_groups.push_back(std::move(rg));
  }
  const Bytes image = f.build();
  for (uint32_t g = 0; g < 3; ++g) {
    CxxMorsel m;
    ASSERT_TRUE(read(image, &m, {}, g).ok());
    EXPECT_EQ(typed<int32_t>(m.columns[0].vector), std::vector<int32_t>(g + 1, int32_t(g)));
  }
  CxxMorsel m;
  // An index equal to the group count is past the end.
  const Status past = read(image, &m, {}, 3);
  EXPECT_EQ(past.message, "row group 3 was requested but this file has 3");

  TestFile empty;
  TestRowGroup rg;
  // A group with no columns still declares a row count, and the read carries that count into the
  // morsel.
  rg.row_count = 12;
  empty.row_groups.push_back(rg);
  const Bytes e = empty.build();
  // Stale names and columns that a successful read of the empty group must clear.
  m.names = {"old"};
  m.columns.resize(1);
  ASSERT_TRUE(read(e, &m).ok());
  EXPECT_TRUE(m.columns.empty());
  EXPECT_EQ(m.row_count, 12u);
  // Every requested name is missing from a group with no columns.
  EXPECT_EQ(read(e, &m, {"x"}).message, "requested column 'x' is not in this file");
}

TEST(ReadMorsel, FailureInTheThirdColumnLeavesTheMorsel) {
  TestNode bad = velto_test::dense_node<int32_t>("c", 3, {1, 2});
  // Only the third column is corrupt, so the first two are decoded before the read fails.
  bad.sections[0].edit = [](SectionEntry& e) { e.checksum ^= 1; };
  const Bytes image = one_group({velto_test::dense_node<int32_t>("a", 3, {1, 2}),
                                 velto_test::string_node("b", {"x", "a long string, arena"}), bad})
                          .build();
  CxxMorsel m;
  // Prior contents of every field, so any partial write by the failed read would show.
  m.names = {"before"};
  m.columns.resize(1);
  m.row_count = 5;
  m.flag = 1;
  const Status s = read(image, &m, {"a", "b", "c"});
  EXPECT_EQ(s.code, kChecksumMismatch);
  // rfind at position 0 tests that the message starts with this prefix; the rest of the message is
  // not fixed here.
  EXPECT_EQ(s.message.rfind("column 'c': section kind 1 fails its checksum", 0), 0u) << s.message;
  EXPECT_EQ(m.names, (std::vector<std::string>{"before"}));
  EXPECT_EQ(m.columns.size(), 1u);
  EXPECT_EQ(m.row_count, 5u);
  EXPECT_EQ(m.flag, 1);
}

// Sections that one read decodes share no stored byte, whichever entries name them; a byte
// named twice is refused before anything is decoded. Columns of two int32 rows: a's data lies
// at [16, 24).
TEST(ReadMorsel, SectionsSharingBytesAreRefused) {
  // Each column built by col stores two int32 values, 8 data bytes. Columns are laid out from
  // offset 16, which puts a's data at [16, 24) and b's at [24, 32).
  const auto col = [](const char* name) {
    return velto_test::dense_node<int32_t>(name, 3, {1, 2});
  };
  // b's own entry names a's data bytes.
  TestNode b_names_a = col("b");
  // Moving b's data back by 8 makes it [16, 24), exactly a's bytes. Moving it back by 4 in the
  // next case gives [20, 28), half over a's.
  b_names_a.sections[0].edit = [](SectionEntry& e) { e.offset -= 8; };
  TestNode b_overlaps_a = col("b");
  b_overlaps_a.sections[0].edit = [](SectionEntry& e) { e.offset -= 4; };
  TestNode validity_on_data = col("a");
  validity_on_data.sections.push_back(plain(SECTION_VALIDITY, {0x03}));
  // The one-byte validity section is placed at 16, inside its own column's data [16, 24).
  validity_on_data.sections[1].edit = [](SectionEntry& e) { e.offset = 16; };
  TestNode element = col("arr.element");
  // The element's data goes to 16, over arr's three int32 offsets at [16, 28).
  element.sections[0].edit = [](SectionEntry& e) { e.offset = 16; };
  TestNode bad_header = col("x");
  // An unknown value_order is refused from the entry alone, before any section is looked at.
  bad_header.entry.value_order = 9;
  TestNode empty = col("e");
  // CONSTANT columns of no rows and no values with empty data sections, so their ranges hold no
  // bytes.
  empty.entry = velto_test::column_entry(3, 0, 0, 0);
  empty.sections = {plain(SECTION_DATA, {})};
  TestNode empty_too = empty;
  empty_too.name = "f";

  const std::string b_on_a =
      "column 'b': section kind 1 at [16, 24) shares stored bytes with section kind 1 of column "
      "'a' at [16, 24); a read decodes each stored byte once";
  // The check covers only the columns a read decodes. Asking for "a" twice decodes one entry once,
  // so b's entry on a's bytes goes unexamined. Reading b and a in another order still fails,
  // naming the later section in reading order.
  struct Case {
    const char* what;
    std::vector<TestNode> columns;
    std::vector<std::string> names;
    int32_t code;
    std::string message;
  } cases[] = {
      {"two entries naming one section", {col("a"), b_names_a}, {}, kMalformed, b_on_a},
      // Of two sections at one offset, the later in reading order is named.
      {"asked for twice, each entry once",
       {col("a"), b_names_a},
       {"b", "a", "b"},
       kMalformed,
       "column 'a': section kind 1 at [16, 24) shares stored bytes with section kind 1 of column "
       "'b' at [16, 24); a read decodes each stored byte once"},
      {"one column asked for twice", {col("a"), b_names_a}, {"a", "a"}, kOk, ""},
      {"one section reaching into another",
       {col("a"), b_overlaps_a},
       {},
       kMalformed,
       "column 'b': section kind 1 at [20, 28) shares stored bytes with section kind 1 of column "
       "'a' at [16, 24); a read decodes each stored byte once"},
      {"read in another order than the file's",
       {col("a"), b_overlaps_a},
       {"b", "a"},
       kMalformed,
       "column 'b': section kind 1 at [20, 28) shares stored bytes with section kind 1 of column "
       "'a' at [16, 24); a read decodes each stored byte once"},
      {"one column's validity on its data",
       {validity_on_data},
       {},
       kMalformed,
       "column 'a': section kind 1 at [16, 24) shares stored bytes with section kind 3 of column "
       "'a' at [16, 17); a read decodes each stored byte once"},
      {"an element column on its parent's offsets",
       {array_of("arr", {0, 1, 2}, std::move(element))},
       {},
       kMalformed,
       "column 'arr.element': section kind 1 at [16, 24) shares stored bytes with section kind 1 "
       "of column 'arr' at [16, 28); a read decodes each stored byte once"},
      // The check covers the columns up to the first that the read refuses on its entries alone.
      {"a column refused on its header first",
       {bad_header, col("a"), b_names_a},
       {},
       kMalformed,
       "column 'x': unknown value_order 9"},
      {"a column refused on its header after",
       {col("a"), b_names_a, bad_header},
       {},
       kMalformed,
       b_on_a},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = one_group(c.columns).build();
    CxxMorsel m;
    const Status s = read(image, &m, c.names);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
  // Sections of no bytes share nothing.
  TestFile f = one_group({empty, empty_too});
  // Both columns have no rows, so the group declares none either.
  f.row_groups[0].row_count = 0;
  const Bytes image = f.build();
  CxxMorsel m;
  const Status s = read(image, &m);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(m.columns.size(), 2u);
}

// Ranges met in file order are checked as they come, others sorted first: either way the first
// range in file order that begins before an earlier one ends is named, with the earlier range
// that reaches furthest.
TEST(SectionRanges, FirstSharedByteInFileOrder) {
  // A byte range of a section, [begin, begin + bytes), with the column name that the message
  // reports.
  struct Range {
    uint64_t begin, bytes;
    const char* name;
  };
  struct Case {
    std::vector<Range> ranges;  // in the order the read meets them
    const char* later;          // "" when none share a byte
    // In the last case the file order is a [0, 10), b [9, 11), c [10, 40), d [30, 40). b begins at
    // 9, before a ends at 10, so b on a is reported. Equal begins keep the order they were met in.
    const char* earlier;
  } cases[] = {
      {{{0, 10, "a"}, {10, 5, "b"}, {15, 1, "c"}}, "", ""},
      {{{15, 1, "c"}, {0, 10, "a"}, {10, 5, "b"}}, "", ""},
      {{{0, 100, "a"}, {50, 10, "b"}, {20, 10, "c"}}, "c", "a"},
      {{{0, 100, "a"}, {20, 10, "c"}, {50, 10, "b"}}, "c", "a"},
      {{{50, 10, "b"}, {0, 100, "a"}}, "b", "a"},
      {{{0, 10, "a"}, {0, 10, "b"}}, "b", "a"},
      {{{0, 10, "b"}, {0, 10, "a"}}, "a", "b"},
      {{{0, 0, "a"}, {0, 10, "b"}, {5, 0, "c"}}, "", ""},
      {{{30, 10, "d"}, {0, 10, "a"}, {9, 2, "b"}, {10, 30, "c"}}, "b", "a"},
  };
  for (const Case& c : cases) {
    // check_disjoint calls the callback once, which adds each range to the sink in meeting order
    // with its name.
    const Status s = check_disjoint([&](RangeSink& sink) {
      for (const Range& r : c.ranges) {
        SectionEntry e{};
        e.kind = SECTION_DATA;
        e.offset = r.begin;
        e.stored_bytes = r.bytes;
        sink.add(e, r.name);
      }
    });
    SCOPED_TRACE(std::string(c.later) + " on " + c.earlier);
    // An empty later name marks a case in which no two ranges share a byte, including zero-byte
    // ranges that lie inside another.
    if (*c.later == 0) {
      EXPECT_TRUE(s.ok()) << s.message;
    } else {
      EXPECT_EQ(s.code, kMalformed);
      // The message begins with the later column and names the earlier one after "of column".
      EXPECT_EQ(s.message.rfind(std::string("column '") + c.later + "'", 0), 0u) << s.message;
      EXPECT_NE(s.message.find(std::string("of column '") + c.earlier + "'"), std::string::npos)
          << s.message;
    }
  }
}

// Column nodes whose slices share a directory entry are refused by both readers of row-group
// footers, whichever columns read_morsel is asked for; slices that only touch, and slices of
// no entries wherever in the directory they start, are not. Every column has no rows, so that
// only the slices differ: the directory holds a 4-byte data section (an empty array's
// offsets), three empty data sections and four empty sections of a kind the readers skip.
TEST(RowGroupFooter, ColumnSlicesThatShareEntriesAreRefused) {
  struct Slices {
    // first/count select data sections, and index_first/index_count select index sections, both as
    // slices of the row group's directory.
    uint32_t first, count, index_first, index_count;
  };
  const auto node = [](const char* name, Slices s, uint32_t type = 3) {
    TestNode n;
    n.name = name;
    n.entry = velto_test::column_entry(type, 1, 0, 0);
    // With keep_slices set, the image carries the slice fields set here. The
    // slice-past-the-directory case is refused on exactly these values.
    n.keep_slices = true;
    n.entry.first_section = s.first;
    n.entry.section_count = s.count;
    n.entry.first_index_section = s.index_first;
    n.entry.index_section_count = s.index_count;
    return n;
  };
  const auto array = [&](const char* name, Slices s, TestNode element) {
    TestNode n = node(name, s, ARRAY);
    n.children.push_back(std::move(element));
    return n;
  };
  // The ending shared by every refusal message below.
  const std::string overlap = "; a section belongs to one slice of one column";
  struct Case {
    const char* what;
    std::vector<TestNode> columns;
    std::string message;  // empty: read
  } cases[] = {
      {"two columns on one slice",
       {node("a", {1, 1, 4, 1}), node("b", {1, 1, 5, 1})},
       "column 'b' references sections [1, 2), which overlap the sections [1, 2) of column 'a'" +
           overlap},
      {"two columns on one index slice",
       {node("a", {1, 1, 4, 2}), node("b", {2, 1, 5, 3})},
       "column 'b' references index sections [5, 8), which overlap the index sections [4, 6) of "
       "column 'a'" +
           overlap},
      {"an element column on its parent's slice",
       {array("arr", {0, 2, 4, 1}, node("arr.element", {1, 1, 5, 1}))},
       "column 'arr.element' references sections [1, 2), which overlap the sections [0, 2) of "
       "column 'arr'" +
           overlap},
      {"a data slice on another column's index slice",
       {node("a", {1, 1, 4, 2}), node("b", {3, 3, 6, 1})},
       "column 'a' references index sections [4, 6), which overlap the sections [3, 6) of column "
       "'b'" +
           overlap},
      {"one column's data slice on its index slice",
       {node("a", {3, 2, 4, 2})},
       "column 'a' references index sections [4, 6), which overlap the sections [3, 5) of column "
       "'a'" +
           overlap},
      {"slices that touch",
       {array("arr", {0, 1, 4, 1}, node("arr.element", {1, 1, 5, 1})), node("b", {2, 1, 6, 1}),
        node("c", {3, 1, 7, 1})},
       ""},
      {"slices of no entries anywhere",
       {node("a", {1, 1, 4, 4}), node("b", {2, 1, 5, 0}), node("c", {3, 1, 7, 0}),
        node("n", {1, 0, 4, 0}, 101), node("m", {6, 0, 8, 0}, 101)},
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFile f = one_group(c.columns);
    f.row_groups[0].row_count = 0;
    // The first column's section list serves as the directory for every column. Index 0 is a
    // 4-byte data section holding one int32 offset, indices 1 to 3 are empty data sections, and
    // indices 4 to 7 are empty sections of kind 300 that the index slices point at.
    std::vector<TestSection>& directory = f.row_groups[0].columns[0].sections;
    directory = {plain(SECTION_DATA, bytes_of(std::vector<int32_t>{0})), plain(SECTION_DATA, {}),
                 plain(SECTION_DATA, {}), plain(SECTION_DATA, {})};
    for (int i = 0; i < 4; ++i) directory.push_back(plain(300, {}));
    const Bytes image = f.build();
    // Every column, and the first alone: the check covers columns that are not read.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{}, std::vector<std::string>{c.columns[0].name}}) {
      CxxMorsel m;
      m.row_count = 77;
      const Status s = read(image, &m, names);
      if (c.message.empty()) {
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(m.columns.size(), names.empty() ? c.columns.size() : 1u);
      } else {
        EXPECT_EQ(s.code, kMalformed);
        EXPECT_EQ(s.message, c.message);
        // A refused footer leaves the morsel's earlier row_count and its empty column list in
        // place.
        EXPECT_EQ(m.row_count, 77u);
        EXPECT_TRUE(m.columns.empty());
      }
    }
    RowGroupMetadata md;
    md.row_count = 77;
    // The metadata reader parses the same footer and must refuse it with the identical message.
    const Status s = read_row_group_metadata(image.data(), image.size(), 0, &md);
    if (c.message.empty()) {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(md.columns.size(), c.columns.size());
    } else {
      EXPECT_EQ(s.code, kMalformed);
      EXPECT_EQ(s.message, c.message);
      EXPECT_EQ(md.row_count, 77u);
    }
  }
}

// A morsel counts its rows in 32 bits, so a row group without columns of more rows is refused
// rather than read as the low 32 bits of its count.
TEST(ReadMorsel, RowCountAMorselCannotHold) {
  // UINT32_MAX is the largest count a morsel holds. 2^32 + 5 = 4294967301 would read as 5 if
  // truncated, so it must be refused.
  for (const uint64_t rows : {uint64_t{UINT32_MAX}, (uint64_t{1} << 32) + 5}) {
    SCOPED_TRACE(rows);
    TestFile f;
    TestRowGroup rg;
    rg.row_count = rows;
    f.row_groups.push_back(rg);
    const Bytes image = f.build();
    CxxMorsel m;
    m.row_count = 9;
    const Status s = read(image, &m);
    if (rows == UINT32_MAX) {
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(m.row_count, UINT32_MAX);
    } else {
      EXPECT_EQ(s.code, kMalformed);
      EXPECT_EQ(s.message,
                "row group 0 declares 4294967301 rows, more than the 4294967295 a "
                "morsel holds");
      EXPECT_EQ(m.row_count, 9u);
    }
  }
}

// One column node broken one field at a time.
struct ColumnCase {
  const char* what;
  std::function<void(TestNode&)> change;
  int32_t code;
  std::string message;
};

// An int32 STORED column: 4 rows over the values 10, 20 and 30, all rows valid, codes 0, 1, 2, 1.
// Its sections are data [16, 28), validity [28, 29) and selection [29, 45), which makes the region
// [16, 45) named in the messages.
TestNode good_stored() {
  TestNode n = velto_test::dense_node<int32_t>("x", 3, {10, 20, 30});
  n.entry = velto_test::column_entry(3, 2, 4, 3);
  n.sections.push_back(plain(SECTION_VALIDITY, {0x0F}));
  n.sections.push_back(plain(SECTION_SELECTION, bytes_of<uint32_t>({0, 1, 2, 1})));
  return n;
}

void column_cases_pass(const std::vector<ColumnCase>& cases, TestNode (*make)()) {
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestNode n = make();
    c.change(n);
    TestFile f = one_group({n});
    // The row count is taken after the change, so the file's count matches the column's length and
    // only the broken field is reported.
    f.row_groups[0].row_count = n.entry.length;
    const Bytes image = f.build();
    CxxMorsel m;
    const Status s = read(image, &m);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(ReadColumn, RefusesEachBrokenField) {
  auto section = [](size_t i, std::function<void(SectionEntry&)> edit) {
    // Builds a change that edits the directory entry of section i as the image is built, leaving
    // its stored bytes as they are.
    return [i, edit](TestNode& n) { n.sections[i].edit = edit; };
  };
  const std::vector<ColumnCase> cases = {
      {"IDENTITY with fewer values", [](TestNode& n) { n.entry.selection_kind = 1; }, kMalformed,
       "column 'x': selection_kind is IDENTITY but data_length (3) != length (4)"},
      {"value order", [](TestNode& n) { n.entry.value_order = 2; }, kMalformed,
       "column 'x': unknown value_order 2"},
      {"CONSTANT with three values", [](TestNode& n) { n.entry.selection_kind = 0; }, kMalformed,
       "column 'x': selection_kind is CONSTANT but data_length is 3, not 1"},
      {"SEL_IDENTITY on STORED", [](TestNode& n) { n.entry.vector_flags = 1; }, kMalformed,
       "column 'x': SEL_IDENTITY is set but selection_kind is 2"},
      {"SEL_PERMUTATION", [](TestNode& n) { n.entry.vector_flags = 2; }, kMalformed,
       "column 'x': SEL_PERMUTATION is set but data_length (3) != length (4)"},
      {"selection kind", [](TestNode& n) { n.entry.selection_kind = 3; }, kMalformed,
       "column 'x': unknown selection_kind 3"},
      {"rows past the shared selections",
       [](TestNode& n) {
         // 0x80000001 rows is 2^31 + 1, one past the largest length a shared selection serves.
         // CONSTANT type 101 needs no sections, so no other check fails first.
         n.entry = velto_test::column_entry(101, 0, 0x80000001u, 1);
         n.sections.clear();
       },
       kMalformed,
       "column 'x': length 2147483649 is above 2147483648, the most rows a shared selection "
       "serves"},
      {"ARRAY with more values than rows",
       [](TestNode& n) {
         n.entry.type = ARRAY;
         n.entry.data_length = 5;
         // With 5 values over 4 rows, the element column's contents are never reached.
         n.children.push_back(velto_test::dense_node<int32_t>("x.element", 3, {1}));
       },
       kMalformed, "column 'x': ARRAY data_length 5 exceeds its 4 rows"},
      {"slice past the directory",
       [](TestNode& n) {
         n.keep_slices = true;
         n.entry.first_section = 1;
         // Sections [1, 4) of a directory of 3, whose indices run 0 to 2.
         n.entry.section_count = 3;
       },
       kMalformed, "column 'x' references sections [1, 4) but only 3 exist"},
      {"unknown required kind", section(1, [](SectionEntry& e) { e.kind = 6; }),
       kUnsupportedSection,
       "column 'x' carries required section kind 6, which this build does not implement; the "
       "column cannot be reconstructed without it"},
      {"two validity sections", [](TestNode& n) { n.sections.push_back(n.sections[1]); },
       kMalformed, "column 'x' has two sections of kind 3"},
      {"encoding 5", section(1, [](SectionEntry& e) { e.encoding = 5; }), kUnsupportedEncoding,
       "column 'x': section kind 3 uses encoding 5, which this build does not implement"},
      {"PLAIN lengths differ", section(1, [](SectionEntry& e) { e.plain_bytes = 2; }), kMalformed,
       "column 'x': section kind 3 is PLAIN but declares 1 stored bytes and 2 plain bytes"},
      {"section below the region", section(0, [](SectionEntry& e) { e.offset = 15; }), kMalformed,
       "column 'x': section kind 1 spans [15, 27) which is outside this row group's region [16, "
       "45)"},
      {"section one byte past the region",
       section(2,
               [](SectionEntry& e) {
                 // The selection section at [29, 45) grows to end at 46, one byte past the region.
                 e.stored_bytes += 1;
                 e.plain_bytes += 1;
               }),
       kMalformed,
       "column 'x': section kind 2 spans [29, 46) which is outside this row group's region [16, "
       "45)"},
      {"stored length above the region's end",
       section(2,
               [](SectionEntry& e) {
                 // The end wraps modulo 2^64: 29 + (2^64 - 1) is 28, giving the range [29, 28) in
                 // the message.
                 e.stored_bytes = ~uint64_t{0};
                 e.plain_bytes = ~uint64_t{0};
               }),
       kMalformed,
       "column 'x': section kind 2 spans [29, 28) which is outside this row group's region [16, "
       "45)"},
      {"validity one byte short",
       [](TestNode& n) {
         n.entry.length = 9;
         // Nine codes keep the selection the right size for 9 rows, so the 1-byte validity, short
         // of the ceil(9/8) = 2 bytes needed, is what is reported.
         n.sections[2].stored = bytes_of<uint32_t>({0, 1, 2, 1, 0, 0, 0, 0, 0});
       },
       kMalformed, "column 'x': validity is 1 bytes but 9 rows require 2"},
      {"no data section", [](TestNode& n) { n.sections.erase(n.sections.begin()); }, kMalformed,
       "column 'x' has no data section"},
      {"data shorter than the shape", [](TestNode& n) { n.entry.data_length = 4; }, kMalformed,
       "column 'x': data section decodes to 12 bytes but the declared shape requires 16"},
      {"no item width", [](TestNode& n) { n.entry.type = 102; }, kUnsupportedType,
       "column 'x': no fixed item width for physical type 102"},
      {"STORED without codes", [](TestNode& n) { n.sections.pop_back(); }, kMalformed,
       "column 'x': selection_kind is STORED but there is no selection section"},
      {"codes of the wrong size",
       [](TestNode& n) {
         // Three 4-byte codes give 12 bytes where 4 rows need 16.
         n.sections[2].stored = bytes_of<uint32_t>({0, 1, 2});
       },
       kMalformed, "column 'x': selection decodes to 12 bytes but 4 rows require 16"},
      {"code out of range",
       [](TestNode& n) {
         // Code 3 indexes past values 0 to 2.
         n.sections[2].stored = bytes_of<uint32_t>({0, 1, 3, 1});
       },
       kMalformed, "column 'x': selection[2] == 3 is out of range for data_length 3"},
      {"codes on an IDENTITY column",
       [](TestNode& n) {
         n.entry.selection_kind = 1;
         n.entry.data_length = 4;
         // Four values make IDENTITY's data_length match its length, so the only fault left is the
         // selection section, which is still present.
         n.sections[0].stored = bytes_of<int32_t>({1, 2, 3, 4});
       },
       kMalformed,
       "column 'x': selection_kind is 1, which stores no selection section, but one is present"},
      {"bit-packed validity",
       [](TestNode& n) {
         Bytes packed;
         const uint32_t codes[4] = {1, 1, 1, 1};
         ASSERT_TRUE(bitpack_encode_codes(codes, 4, 2, &packed));
         // Validity declared as 1 plain byte but stored BITPACK, an encoding this section kind may
         // not use.
         n.sections[1] = {SECTION_VALIDITY, BITPACK, packed, 1, {}};
       },
       kMalformed,
       "column 'x': section kind 3 uses encoding 1, which only selection and data sections carry"},
      {"bit-packed data of 8-byte values",
       [](TestNode& n) {
         n.entry.type = 4;
         Bytes packed;
         const uint32_t codes[3] = {1, 2, 3};
         ASSERT_TRUE(bitpack_encode_codes(codes, 3, 4, &packed));
         // Three int64 values need 24 plain bytes, but three bit-packed codes decode to 3 times 4
         // = 12.
         n.sections[0] = {SECTION_DATA, BITPACK, packed, 24, {}};
       },
       kMalformed, "column 'x': bit-packed section decodes to 12 bytes but its buffer holds 24"},
      {"huge declared zstd length",
       [](TestNode& n) {
         const Bytes values(20000, 7);
         Bytes z;
         ASSERT_TRUE(zstd_encode(values.data(), values.size(), 1, &z));
         n.entry.type = 1;
         n.entry.data_length = 0xFFFFFFFF;
         // 20000 bytes compress to a small frame while the directory declares 0xFFFFFFFF plain
         // bytes. The refusal names the actual decoded size.
         n.sections[0] = {SECTION_DATA, ZSTD, z, 0xFFFFFFFFull, {}};
       },
       kMalformed, "zstd section decodes to 20000 bytes but the directory declares 4294967295"},
      {"data frame of 21 bytes declaring 1 TiB",
       [](TestNode& n) {
         n.entry.type = 102;
         n.logical = LogicalType{9, 0, 0, 0, 0, {0, 0}, 1u << 19};  // 1 MiB items
         n.entry.data_length = 1u << 20;
         // With 2^19 items of 2 bytes, each value is 1 MiB, and 2^20 values need 2^40 plain bytes.
         // The frame's 21 stored bytes are refused against that declared size.
         n.sections[0] = {
             SECTION_DATA, ZSTD, velto_test::zstd_frame_declaring(1ull << 40), 1ull << 40, {}};
       },
       kMalformed,
       "column 'x': 21 stored bytes of zstd cannot decode to the 1099511627776 plain bytes the "
       "directory declares"},
      {"shape past 64 bits",
       [](TestNode& n) {
         n.entry.type = 102;
         n.logical = LogicalType{9, 0, 0, 0, 0, {0, 0}, 0xFFFFFFFFu};
         // The required size is 2 × 0xFFFFFFFF × 0xFFFFFFFF = 2^65 - 2^34 + 2 =
         // 36893488130239234050, beyond 64 bits. It is still reported exactly rather than wrapped.
         n.entry.data_length = 0xFFFFFFFFu;
       },
       kMalformed,
       "column 'x': data section decodes to 12 bytes but the declared shape requires "
       "36893488130239234050"},
      {"huge declared lz4 length",
       [](TestNode& n) {
         const Bytes values(20000, 7);
         Bytes l;
         ASSERT_TRUE(lz4_encode(values.data(), values.size(), &l));
         n.entry.type = 1;
         n.entry.data_length = 0x7FFFFFFF;
         // 20000 bytes compress to 89 lz4 bytes. The ratio to the declared 0x7FFFFFFF plain bytes
         // is refused.
         n.sections[0] = {SECTION_DATA, LZ4, l, 0x7FFFFFFFull, {}};
       },
       kMalformed,
       "column 'x': 89 stored bytes of lz4 cannot decode to the 2147483647 plain bytes the "
       "directory declares"},
  };
  column_cases_pass(cases, good_stored);
}

TEST(ReadColumn, RefusesBrokenStringsAndArrays) {
  const std::vector<ColumnCase> strings = {
      {"no slots", [](TestNode& n) { n.sections.clear(); }, kMalformed,
       "column 's' is string-typed but has no slot section"},
      {"slot count", [](TestNode& n) { n.entry.slot_count = 3; }, kMalformed,
       "column 's': slot section is 32 bytes but 3 slots require 48"},
      {"slot count past 64 bits", [](TestNode& n) { n.entry.slot_count = 1ull << 61; }, kMalformed,
       "column 's': slot section is 32 bytes but 2305843009213693952 slots require "
       "36893488147419103232"},
      {"data length past the slots",
       [](TestNode& n) {
         n.entry.selection_kind = 2;
         n.entry.vector_flags = 0;
         n.entry.data_length = 3;
         // STORED with two codes but 3 values declared over only 2 slots.
         n.sections.push_back(plain(SECTION_SELECTION, bytes_of<uint32_t>({0, 1})));
       },
       kMalformed, "column 's': data_length 3 exceeds slot count 2"},
      {"arena size", [](TestNode& n) { n.entry.arena_used = 14; }, kMalformed,
       "column 's': arena section is 13 bytes but arena_used is 14"},
      {"arena with elided payloads", [](TestNode& n) { n.entry.payloads_elided = 1; }, kMalformed,
       "column 's': payloads_elided is set but the file carries 13 arena bytes"},
      {"no arena", [](TestNode& n) { n.sections.pop_back(); }, kMalformed,
       "column 's': arena_used is 13 but there is no arena section"},
      {"elided without the trap value",
       [](TestNode& n) {
         n.sections.pop_back();
         n.entry.arena_used = 0;
         // The arena is removed and elision declared, but slot 1's offset is still 0, not the trap
         // value.
         n.entry.payloads_elided = 1;
       },
       kMalformed,
       "column 's': payloads_elided is set but slot 1 carries arena offset 0 instead of the "
       "elided trap value"},
      {"slot past the arena",
       [](TestNode& n) {
         n.entry.arena_used = 12;
         // One arena byte less leaves slot 1, "thirteen byte", reaching [0, 13) of 12 bytes.
         n.sections[1].stored.pop_back();
       },
       kMalformed, "column 's': slot 1 spans arena bytes [0, 13) but only 12 are present"},
  };
  // Two slots, 32 bytes: "ab" inline and a 13-byte string at arena offset 0. Sections are slots,
  // then arena.
  column_cases_pass(strings, [] { return velto_test::string_node("s", {"ab", "thirteen byte"}); });

  // Slots of several copy chunks, checked as each is copied, or whole once decompressed: a slot
  // outside the arena is found in the last chunk too.
  const std::vector<ColumnCase> many_slots = {
      {"plain slots, the last past the arena",
       [](TestNode& n) {
         // Only the last of the 3000 strings is long enough for the arena, at 34 bytes. Dropping
         // one byte puts it past the end, and only the final slot can find that.
         --n.entry.arena_used;
         n.sections[1].stored.pop_back();
       },
       kMalformed, "column 'l': slot 2999 spans arena bytes [0, 34) but only 33 are present"},
      {"compressed slots, the last past the arena",
       [](TestNode& n) {
         const Bytes slots = n.sections[0].stored;
         Bytes z;
         // The compressed slot section is checked after a single decompression, not chunk by
         // chunk.
         ASSERT_TRUE(zstd_encode(slots.data(), slots.size(), 1, &z));
         n.sections[0] = {SECTION_SLOTS, ZSTD, z, slots.size(), {}};
         --n.entry.arena_used;
         n.sections[1].stored.pop_back();
       },
       kMalformed, "column 'l': slot 2999 spans arena bytes [0, 34) but only 33 are present"},
  };
  column_cases_pass(many_slots, [] {
    std::vector<std::string> values(3000, "s");
    values.back() = "the last string, kept in the arena";
    return velto_test::string_node("l", values);
  });

  const std::vector<ColumnCase> arrays = {
      {"negative offset",
       [](TestNode& n) {
         // Each case breaks one rule of the offsets over 5 child elements: a negative first
         // offset, a decrease, or an end past 5.
         n.sections[0].stored = bytes_of<int32_t>({-1, 2, 2, 5});
       },
       kMalformed, "column 'a': array offset[0] is negative (-1)"},
      {"decreasing offsets",
       [](TestNode& n) {
         n.sections[0].stored = bytes_of<int32_t>({0, 2, 1, 5});
       },
       kMalformed, "column 'a': array offsets are not monotonic (offset[2] == 1 follows 2)"},
      {"offset past the elements",
       [](TestNode& n) {
         n.sections[0].stored = bytes_of<int32_t>({0, 2, 2, 6});
       },
       kMalformed, "column 'a': array offset[3] == 6 addresses past the 5 child elements"},
      {"element failure", [](TestNode& n) { n.children[0].entry.value_order = 9; }, kMalformed,
       "column 'a.element': unknown value_order 9"},
  };
  column_cases_pass(arrays, [] {
    return array_of("a", {0, 2, 2, 5},
                    velto_test::dense_node<int32_t>("a.element", 3, {1, 2, 3, 4, 5}));
  });
}

// Reads the image with the address space capped 16 MiB above what the process uses, and
// reports the outcome on standard error.
[[noreturn]] void read_with_capped_memory(const Bytes& image) {
  // The cap leaves 16 MiB of address space, far less than the reads below would need if they
  // allocated at their declared sizes.
  velto_test::cap_address_space(rlim_t{16} << 20);
  try {
    CxxMorsel m;
    const Status s = read(image, &m);
    std::fprintf(stderr, "code %d: %s\n", s.code, s.message.c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "bad_alloc\n");
  }
  // The child always exits 0 without running destructors, so its outcome is judged only by the
  // text it printed.
  std::_Exit(0);
}

// A corrupt slot section too large for the memory left is reported as corrupt: its checksum is
// proven before the failure to allocate its string block, or the temporary bytes that a slot
// count it does not match is decoded into. The sanitizers' allocators abort under a capped
// address space instead of failing the allocation.
TEST(ReadColumnDeathTest, CorruptSlotsFailTheirChecksumUnderMemoryPressure) {
#if defined(__SANITIZE_ADDRESS__)
  // The skip applies to address-sanitizer builds, whose allocator aborts rather than failing under
  // the cap.
  GTEST_SKIP() << "needs an allocator that fails under a capped address space";
#endif
  // 3 × 2^20 slots of 16 bytes each make 48 MiB, three times the 16 MiB the cap allows.
  constexpr uint32_t kSlots = 3u << 20;  // 48 MiB of slots
  // One count matches the stored slots and one exceeds them by one. The second forces the decode
  // into temporary bytes before the mismatch is known.
  for (const uint64_t slot_count : {uint64_t{kSlots}, uint64_t{kSlots} + 1}) {
    SCOPED_TRACE(slot_count);
    TestNode n;
    n.name = "s";
    n.entry = velto_test::column_entry(60, 1, kSlots, kSlots);
    n.entry.slot_count = slot_count;
    // Zeroed slots with one checksum bit flipped. The expected output is the checksum refusal, not
    // bad_alloc or an allocator abort.
    n.sections.push_back(plain(SECTION_SLOTS, Bytes(uint64_t{kSlots} * sizeof(StringSlot))));
    n.sections[0].edit = [](SectionEntry& e) { e.checksum ^= 1; };
    const Bytes image = one_group({std::move(n)}).build();
    EXPECT_EXIT(read_with_capped_memory(image), ::testing::ExitedWithCode(0),
                "code 6: column 's': section kind 4 fails its checksum \\(recorded ");
  }
}

// The length is compared before the column is read, so a column that also has a broken section
// reports its length.
TEST(ReadColumn, RowCountMustMatch) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    TestNode b = velto_test::dense_node<int32_t>("b", 3, {1, 2, 3});
    // Flipping a checksum bit does not change the outcome: the row-count mismatch is reported in
    // both cases.
    if (broken) b.sections[0].edit = [](SectionEntry& e) { e.checksum ^= 1; };
    TestFile f = one_group({velto_test::dense_node<int32_t>("a", 3, {1, 2}), b});
    const Bytes image = f.build();
    CxxMorsel m;
    const Status s = read(image, &m);
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, "column 'b' has 3 rows but the file declares 2");
  }
}

// A small file whose constant column declares 2^28 + 17 rows in a row group of 17 fails on the
// length before its selection is made: under an address space capped 16 MiB above the
// process's, the read gets to the length check rather than running out of memory.
TEST(ReadColumnDeathTest, LengthIsCheckedBeforeAnythingIsAllocated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs an allocator that fails under a capped address space";
#endif
  TestNode c;
  c.name = "c";
  // 2^28 + 17 = 268435473 rows from one int64 value. A selection of 4-byte entries for all those
  // rows would need about 1 GiB.
  c.entry = velto_test::column_entry(4, 0, (1u << 28) + 17, 1);
  c.sections.push_back(plain(SECTION_DATA, bytes_of<int64_t>({7})));
  TestFile f = one_group({std::move(c)});
  f.row_groups[0].row_count = 17;
  const Bytes image = f.build();
  // The image stays under 1 KiB, so only the declared length could push a read past the cap.
  EXPECT_LT(image.size(), 1024u);
  EXPECT_EXIT(read_with_capped_memory(image), ::testing::ExitedWithCode(0),
              "code 7: column 'c' has 268435473 rows but the file declares 17\n");
}

}  // namespace
}  // namespace velto
