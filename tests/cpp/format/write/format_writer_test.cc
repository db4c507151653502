// The writer's images byte by byte: head, data region, row-group footers, file footer and
// tail of small morsels, the order of sections, statistics records, several row groups, the
// schema that binds them, and the writer's call order.
#include "format/write/writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "format/codecs/bloom.h"
#include "format/common/checksum.h"
#include "format/common/records.h"
#include "format/write/statistics.h"
#include "tests/cpp/test_columns.h"
#include "tests/cpp/writer_image.h"

namespace {

using velto::SectionEntry;
using velto::Status;
using velto::WriteOptions;
using velto_test::ColumnSpec;
using velto_test::make_morsel;
using velto_test::parse_image;
using velto_test::ParsedFile;
using velto_test::section_bytes;
using velto_test::TestColumn;

constexpr uint8_t kIdentity = 1;
constexpr uint8_t kStored = 2;

std::vector<uint8_t> write_ok(const CxxMorsel& morsel, const WriteOptions& options = {}) {
  velto::ImageBytes image;
  const Status st = velto::write_morsel(morsel, options, &image);
  EXPECT_EQ(st.code, 0) << st.message;
  return {image.begin(), image.end()};
}

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// Three columns: int64 with a null row, dictionary strings with one long value, and an ARRAY
// of int32 elements, written with every identity option set.
class SmallImage : public ::testing::Test {
 protected:
  SmallImage()
      : ints(TestColumn::dense<int64_t>(4, {10, -20, 30})),
        strings([] {
          const std::vector<uint32_t> codes = {1, 0, 1};
          return TestColumn::strings(60, {"ab", "a string past twelve"}, &codes);
        }()),
        offsets(TestColumn::dense<int32_t>(80, {0, 2, 2, 5})),
        elements(TestColumn::dense<int32_t>(3, {1, 2, 3, 4, 5})) {
    ints.with_nulls({1});
    // An ARRAY of 3 rows: its vector has length 3 and 4 offsets.
    offsets.vector.length = 3;
    offsets.vector.data_length = 3;
    options.writer_tag = "tag!";
    options.created_at_unix_us = 1234567;
    for (uint8_t i = 0; i < 16; ++i) options.file_uuid[i] = static_cast<uint8_t>(0xA0 + i);
    options.field_ids = {7, 8, 9};
  }

  CxxMorsel morsel() const {
    ColumnSpec array{&offsets, nullptr, {ColumnSpec{&elements}}};
    return make_morsel({{"ints", ColumnSpec{&ints}}, {"s", ColumnSpec{&strings}}, {"arr", array}});
  }

  TestColumn ints, strings, offsets, elements;
  WriteOptions options;
};

TEST_F(SmallImage, EveryFieldAsLaidOut) {
  const std::vector<uint8_t> image = write_ok(morsel(), options);
  const uint8_t head[16] = {'V', 'E', 'L', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(image.data(), 16), bytes_of(head, 16));
  const uint8_t tail_end[12] = {1, 0, 0, 0, 0, 0, 0, 0, 'V', 'E', 'L', 'T'};
  EXPECT_EQ(bytes_of(image.data() + image.size() - 12, 12), bytes_of(tail_end, 12));

  const ParsedFile f = parse_image(image);
  EXPECT_EQ(std::string(f.header.magic, 4), "VELI");
  EXPECT_EQ(f.header.layout_version, 1);
  EXPECT_EQ(f.header.reserved0, 0);
  EXPECT_EQ(f.header.row_count, 3u);
  EXPECT_EQ(f.header.row_group_count, 1u);
  EXPECT_EQ(f.header.column_count, 3u);
  EXPECT_EQ(bytes_of(f.header.file_uuid, 16), bytes_of(options.file_uuid, 16));
  EXPECT_EQ(f.header.created_at_unix_us, 1234567u);
  EXPECT_EQ(f.header.writer_tag_length, 4u);
  EXPECT_EQ(f.header.reserved1, 0u);
  EXPECT_EQ(f.writer_tag, "tag!");
  // Nothing after the statistics: the tail follows.
  EXPECT_EQ(f.end, image.size() - velto::kFileTailBytes);

  const velto::RowGroupEntry& e = f.row_groups[0].directory_entry;
  EXPECT_EQ(e.row_count, 3u);
  EXPECT_EQ(e.first_row, 0u);
  EXPECT_EQ(e.byte_offset, 16u);
  EXPECT_EQ(e.footer_offset, e.byte_offset + e.byte_bytes);
  EXPECT_EQ(e.footer_offset + e.footer_bytes, f.footer_offset);
  EXPECT_EQ(e.reserved, 0u);

  // Schema: pre-order, the element named after its parent and carrying its field_id.
  ASSERT_EQ(f.schema.size(), 3u);
  const struct {
    const velto_test::ParsedSchema* s;
    const char* name;
    uint32_t field_id, type, children;
  } schema[] = {{&f.schema[0], "ints", 7, 4, 0},
                {&f.schema[1], "s", 8, 60, 0},
                {&f.schema[2], "arr", 9, 80, 1},
                {&f.schema[2].children[0], "arr.element", 9, 3, 0}};
  for (const auto& want : schema) {
    EXPECT_EQ(want.s->name, want.name);
    EXPECT_EQ(want.s->record.field_id, want.field_id);
    EXPECT_EQ(want.s->record.type, want.type);
    EXPECT_EQ(want.s->record.child_count, want.children);
    EXPECT_EQ(want.s->record.has_logical, 0);
    EXPECT_EQ(bytes_of(want.s->record.reserved, 3), std::vector<uint8_t>(3, 0));
  }
  // Without read acceleration every statistics record is a bare zero length.
  EXPECT_EQ(f.statistics_lengths, (std::vector<std::vector<uint32_t>>{{0, 0, 0, 0}}));

  const velto_test::ParsedRowGroup& rg = f.row_groups[0];
  EXPECT_EQ(rg.header.row_count, 3u);
  EXPECT_EQ(rg.header.column_count, 3u);
  EXPECT_EQ(bytes_of(rg.header.file_uuid, 16), bytes_of(options.file_uuid, 16));
  EXPECT_EQ(rg.header.created_at_unix_us, 1234567u);
  EXPECT_EQ(rg.header.reserved, 0u);
  EXPECT_EQ(rg.writer_tag, "tag!");
  EXPECT_TRUE(rg.statistics.empty());

  // Data slices in pre-order, each section directly after the one before; the selection of
  // 3 codes below 2 is bit-packed.
  const struct {
    uint16_t kind, encoding;
    uint64_t stored, plain;
  } sections[] = {{velto::SECTION_DATA, velto::PLAIN, 24, 24},
                  {velto::SECTION_VALIDITY, velto::PLAIN, 1, 1},
                  {velto::SECTION_SLOTS, velto::PLAIN, 32, 32},
                  {velto::SECTION_ARENA, velto::PLAIN, 20, 20},
                  {velto::SECTION_SELECTION, velto::BITPACK, 9, 12},
                  {velto::SECTION_DATA, velto::PLAIN, 16, 16},
                  {velto::SECTION_DATA, velto::PLAIN, 20, 20}};
  ASSERT_EQ(rg.sections.size(), std::size(sections));
  EXPECT_EQ(rg.header.section_count, std::size(sections));
  uint64_t at = 16;
  for (size_t i = 0; i < std::size(sections); ++i) {
    const SectionEntry& s = rg.sections[i];
    EXPECT_EQ(s.kind, sections[i].kind) << i;
    EXPECT_EQ(s.encoding, sections[i].encoding) << i;
    EXPECT_EQ(s.offset, at) << i;
    EXPECT_EQ(s.stored_bytes, sections[i].stored) << i;
    EXPECT_EQ(s.plain_bytes, sections[i].plain) << i;
    EXPECT_EQ(s.checksum, velto::checksum_xxh3_64(image.data() + s.offset, s.stored_bytes));
    at += s.stored_bytes;
  }
  EXPECT_EQ(at, e.footer_offset);
  EXPECT_EQ(section_bytes(image, rg.sections[0]), bytes_of(ints.vector.data, 24));
  EXPECT_EQ(section_bytes(image, rg.sections[1]), std::vector<uint8_t>{0xFD});
  EXPECT_EQ(section_bytes(image, rg.sections[5]), bytes_of(offsets.vector.data, 16));

  struct Want {
    const velto_test::ParsedColumn* c;
    const char* name;
    uint32_t field_id, type;
    uint8_t kind;
    uint32_t data_length, first, count, children;
  };
  const auto& cols = rg.columns;
  ASSERT_EQ(cols.size(), 3u);
  ASSERT_EQ(cols[2].children.size(), 1u);
  const Want want[] = {{&cols[0], "ints", 7, 4, kIdentity, 3, 0, 2, 0},
                       {&cols[1], "s", 8, 60, kStored, 2, 2, 3, 0},
                       {&cols[2], "arr", 9, 80, kIdentity, 3, 5, 1, 1},
                       {&cols[2].children[0], "arr.element", 9, 3, kIdentity, 5, 6, 1, 0}};
  for (const Want& w : want) {
    const velto::ColumnEntry& c = w.c->entry;
    EXPECT_EQ(w.c->name, w.name);
    EXPECT_EQ(c.name_length, std::strlen(w.name));
    EXPECT_EQ(c.field_id, w.field_id) << w.name;
    EXPECT_EQ(c.type, w.type) << w.name;
    EXPECT_EQ(c.has_logical, 0) << w.name;
    EXPECT_EQ(c.selection_kind, w.kind) << w.name;
    EXPECT_EQ(c.value_order, 0) << w.name;
    EXPECT_EQ(c.data_length, w.data_length) << w.name;
    EXPECT_EQ(c.child_count, w.children) << w.name;
    EXPECT_EQ(c.first_section, w.first) << w.name;
    EXPECT_EQ(c.section_count, w.count) << w.name;
    EXPECT_EQ(c.statistics_length, 0u) << w.name;
    EXPECT_EQ(c.first_index_section, 7u) << w.name;
    EXPECT_EQ(c.index_section_count, 0u) << w.name;
    EXPECT_EQ(bytes_of(c.reserved0, 3), std::vector<uint8_t>(3, 0)) << w.name;
    EXPECT_EQ(c.reserved1, 0u) << w.name;
  }
  EXPECT_EQ(cols[0].entry.length, 3u);
  EXPECT_EQ(cols[0].entry.vector_flags, ints.vector.flags);
  EXPECT_EQ(cols[2].children[0].entry.length, 5u);
  EXPECT_EQ(cols[1].entry.slot_count, 2u);
  EXPECT_EQ(cols[1].entry.arena_used, 20u);
  EXPECT_EQ(cols[1].entry.arena_capacity, 20u);
  EXPECT_EQ(cols[1].entry.payloads_elided, 0);
  EXPECT_EQ(cols[0].entry.slot_count, 0u);
}

TEST_F(SmallImage, ReadAccelerationAddsStatisticsAndIndexSectionsAfterTheData) {
  options.read_acceleration = true;
  const std::vector<uint8_t> image = write_ok(morsel(), options);
  const ParsedFile f = parse_image(image);
  const velto_test::ParsedRowGroup& rg = f.row_groups[0];
  // Every node, the element column too, has a 48-byte record in both footers.
  EXPECT_EQ(f.statistics_lengths, (std::vector<std::vector<uint32_t>>{{48, 48, 48, 48}}));
  ASSERT_EQ(rg.statistics.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bytes_of(&rg.statistics[i], 48), bytes_of(&f.statistics[0][i], 48)) << i;
  }
  EXPECT_EQ(rg.statistics[0].null_count, 1u);
  EXPECT_EQ(rg.statistics[0].min_ordinal, 10);
  EXPECT_EQ(rg.statistics[0].max_ordinal, 30);
  EXPECT_EQ(rg.columns[0].entry.statistics_length, 48u);
  EXPECT_EQ(rg.columns[2].children[0].entry.statistics_length, 48u);

  // Index sections only after the last data section, node by node in pre-order.
  uint32_t data_sections = 0;
  for (const auto* c :
       {&rg.columns[0], &rg.columns[1], &rg.columns[2], &rg.columns[2].children[0]}) {
    data_sections += c->entry.section_count;
  }
  uint32_t next = data_sections;
  for (const auto* c :
       {&rg.columns[0], &rg.columns[1], &rg.columns[2], &rg.columns[2].children[0]}) {
    EXPECT_EQ(c->entry.first_index_section, next) << c->name;
    for (uint32_t i = 0; i < c->entry.index_section_count; ++i) {
      EXPECT_GE(rg.sections[next + i].kind, velto::kFirstIndexSectionKind);
      EXPECT_EQ(rg.sections[next + i].encoding, velto::PLAIN);
    }
    next += c->entry.index_section_count;
  }
  EXPECT_EQ(next, rg.sections.size());
  EXPECT_GT(rg.sections.size(), data_sections);
}

// A column of more than 8,192 rows gets a zone map and then a bloom filter; a chunk of only
// null rows holds the sentinel.
TEST(WriterIndexSections, ZoneMapBeforeBloomWithSentinelChunk) {
  std::vector<int64_t> values(8193 + 8192);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * 3) - 100;
  TestColumn c = TestColumn::dense<int64_t>(4, values);
  std::vector<uint32_t> nulls;
  for (uint32_t r = 8192; r < 16384; ++r) nulls.push_back(r);
  c.with_nulls(nulls);
  WriteOptions options;
  options.read_acceleration = true;
  const std::vector<uint8_t> image = write_ok(make_morsel({{"v", ColumnSpec{&c}}}), options);
  const auto rg = parse_image(image).row_groups[0];
  const velto::ColumnEntry& e = rg.columns[0].entry;
  ASSERT_EQ(e.index_section_count, 2u);
  const SectionEntry& zone = rg.sections[e.first_index_section];
  const SectionEntry& bloom = rg.sections[e.first_index_section + 1];
  EXPECT_EQ(zone.kind, velto::SECTION_ZONE_MAP);
  EXPECT_EQ(bloom.kind, velto::SECTION_BLOOM);
  EXPECT_EQ(zone.offset + zone.stored_bytes, bloom.offset);
  const std::vector<uint8_t> z = section_bytes(image, zone);
  ASSERT_EQ(z.size(), 8u + 16u * 3);
  struct Chunk {
    int64_t min, max;
  };
  EXPECT_EQ(velto_test::load_at<uint32_t>(z, 0), 8192u);
  EXPECT_EQ(velto_test::load_at<uint32_t>(z, 4), 3u);
  const Chunk want[] = {
      {-100, 8191 * 3 - 100}, {INT64_MAX, INT64_MIN}, {16384 * 3 - 100, 16384 * 3 - 100}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(velto_test::load_at<int64_t>(z, 8 + 16 * k), want[k].min) << k;
    EXPECT_EQ(velto_test::load_at<int64_t>(z, 16 + 16 * k), want[k].max) << k;
  }
}

// Zero pages of the process's address space that cost nothing until written: a selection
// of every row's code 0, as long as a column can be.
class ZeroSelection {
 public:
  explicit ZeroSelection(uint32_t rows) : bytes_(uint64_t{rows} * sizeof(uint32_t)) {
    void* p =
        ::mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    // Read through huge zero pages where the system offers them: fewer faults and page tables.
    ::madvise(p, bytes_, MADV_HUGEPAGE);
    codes_ = static_cast<const uint32_t*>(p);
  }
  ZeroSelection(const ZeroSelection&) = delete;
  ZeroSelection& operator=(const ZeroSelection&) = delete;
  ~ZeroSelection() {
    if (codes_ != nullptr) ::munmap(const_cast<uint32_t*>(codes_), bytes_);
  }
  const uint32_t* codes() const { return codes_; }

 private:
  uint64_t bytes_;
  const uint32_t* codes_ = nullptr;
};

// A zone map's chunk count is taken in 64 bits: the rows of the longest columns round up past
// 2^32. An element column is never ordered, so its rows are walked through the caller's own
// selection; the one array row holds none of them.
TEST(WriterIndexSections, ZoneMapOfTheLongestColumns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "three passes over 4 billion rows take about 20 s optimised; instrumented, "
                  "many minutes";
#endif
  constexpr uint32_t kRows = UINT32_MAX - 8190;  // 2^32 - 8,191: the first that rounds past 2^32
  const ZeroSelection zeros(kRows);
  ASSERT_NE(zeros.codes(), nullptr) << "cannot map " << kRows << " codes";
  TestColumn offsets = TestColumn::dense<int32_t>(80, {0, 0});
  offsets.vector.length = 1;
  offsets.vector.data_length = 1;
  TestColumn element = TestColumn::constant<int32_t>(3, -7, 1);
  element.vector.selection = zeros.codes();
  element.vector.length = kRows;
  WriteOptions options;
  options.read_acceleration = true;
  options.bloom_columns = {"no such column"};
  const std::vector<uint8_t> image = write_ok(
      make_morsel({{"arr", ColumnSpec{&offsets, nullptr, {ColumnSpec{&element}}}}}), options);
  const auto rg = parse_image(image).row_groups[0];
  ASSERT_EQ(rg.columns[0].children.size(), 1u);
  const velto::ColumnEntry& e = rg.columns[0].children[0].entry;
  EXPECT_EQ(e.length, kRows);
  EXPECT_EQ(e.selection_kind, 0);
  ASSERT_EQ(e.index_section_count, 1u);
  const SectionEntry& zone = rg.sections[e.first_index_section];
  EXPECT_EQ(zone.kind, velto::SECTION_ZONE_MAP);
  constexpr uint32_t kChunks = uint32_t{1} << 19;  // 2^32 / 8,192
  const std::vector<uint8_t> z = section_bytes(image, zone);
  ASSERT_EQ(z.size(), 8u + 16u * kChunks);
  EXPECT_EQ(velto_test::load_at<uint32_t>(z, 4), kChunks);
  for (const uint32_t c : {0u, kChunks - 1}) {
    EXPECT_EQ(velto_test::load_at<int64_t>(z, 8 + 16 * uint64_t{c}), -7) << c;
    EXPECT_EQ(velto_test::load_at<int64_t>(z, 16 + 16 * uint64_t{c}), -7) << c;
  }
}

TEST(WriterRowGroups, ThreeRowGroupsFollowOneAnother) {
  velto::FileWriter writer;
  velto::ImageBytes image = {1, 2, 3};  // emptied by begin
  ASSERT_EQ(writer.begin({}, &image).code, 0);
  EXPECT_EQ(image.size(), 16u);
  std::vector<TestColumn> columns;
  for (const uint32_t rows : {10u, 20u, 30u}) {
    std::vector<int32_t> v(rows, 5);
    for (uint32_t i = 0; i < rows; ++i) v[i] = static_cast<int32_t>(i);
    columns.push_back(TestColumn::dense<int32_t>(3, v));
    const Status st = writer.add_row_group(make_morsel({{"x", ColumnSpec{&columns.back()}}}));
    ASSERT_EQ(st.code, 0) << st.message;
  }
  EXPECT_EQ(writer.row_group_count(), 3u);
  ASSERT_EQ(writer.finish().code, 0);
  const ParsedFile f = parse_image(image);
  EXPECT_EQ(f.header.row_count, 60u);
  ASSERT_EQ(f.row_groups.size(), 3u);
  uint64_t next = 16;
  const uint64_t rows[] = {10, 20, 30}, first[] = {0, 10, 30};
  for (int i = 0; i < 3; ++i) {
    const velto::RowGroupEntry& e = f.row_groups[i].directory_entry;
    EXPECT_EQ(e.row_count, rows[i]);
    EXPECT_EQ(e.first_row, first[i]);
    EXPECT_EQ(e.byte_offset, next);
    EXPECT_EQ(e.byte_bytes, rows[i] * 4);
    EXPECT_EQ(e.footer_offset, e.byte_offset + e.byte_bytes);
    next = e.footer_offset + e.footer_bytes;
  }
  EXPECT_EQ(next, f.footer_offset);
  EXPECT_EQ(f.statistics_lengths, (std::vector<std::vector<uint32_t>>{{0}, {0}, {0}}));
}

// A later row group whose schema differs is refused; its bytes stay, and the next matching
// row group is written after them.
TEST(WriterRowGroups, SchemaChangeKeepsTheFailedBytes) {
  TestColumn a = TestColumn::dense<int32_t>(3, {1, 2});
  velto::FileWriter writer;
  velto::ImageBytes image;
  ASSERT_EQ(writer.begin({}, &image).code, 0);
  ASSERT_EQ(writer.add_row_group(make_morsel({{"a", ColumnSpec{&a}}})).code, 0);
  const size_t after_first = image.size();
  const Status st = writer.add_row_group(make_morsel({{"b", ColumnSpec{&a}}}));
  EXPECT_EQ(st.code, velto::kMalformed);
  EXPECT_EQ(st.message,
            "row group 1 has column 'b' where the file's schema has 'a' — every row group in a "
            "file must share one schema");
  EXPECT_EQ(writer.row_group_count(), 1u);
  EXPECT_EQ(image.size(), after_first + 8);  // the failed row group's data region
  ASSERT_EQ(writer.add_row_group(make_morsel({{"a", ColumnSpec{&a}}})).code, 0);
  ASSERT_EQ(writer.finish().code, 0);
  const ParsedFile f = parse_image(image);
  ASSERT_EQ(f.row_groups.size(), 2u);
  EXPECT_EQ(f.header.row_count, 4u);
  EXPECT_EQ(f.row_groups[1].directory_entry.first_row, 2u);
  EXPECT_EQ(f.row_groups[1].directory_entry.byte_offset, after_first + 8);
}

// The one section of a one-column image, with its column entry.
struct OneColumn {
  velto::ColumnEntry entry;
  std::vector<SectionEntry> sections;
  std::vector<uint8_t> image;
};

OneColumn write_single(const ColumnSpec& spec, const WriteOptions& options = {}) {
  OneColumn one;
  one.image = write_ok(make_morsel({{"c", spec}}), options);
  const ParsedFile f = parse_image(one.image);
  if (f.row_groups.empty() || f.row_groups[0].columns.empty()) {
    ADD_FAILURE() << "no column";
    return one;
  }
  one.entry = f.row_groups[0].columns[0].entry;
  one.sections = f.row_groups[0].sections;
  return one;
}

std::vector<uint16_t> kinds_of(const std::vector<SectionEntry>& sections) {
  std::vector<uint16_t> kinds;
  for (const SectionEntry& s : sections) kinds.push_back(s.kind);
  return kinds;
}

TEST(WriterColumns, ShapesOfTheSections) {
  TestColumn one_row = TestColumn::dense<int64_t>(4, {42});
  OneColumn o = write_single(ColumnSpec{&one_row});
  EXPECT_EQ(o.entry.selection_kind, kIdentity);  // not CONSTANT
  EXPECT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_DATA});

  // Codes of their own that happen to be the identity.
  TestColumn own_identity = TestColumn::dict<int32_t>(3, {4, 5, 6}, {0, 1, 2});
  o = write_single(ColumnSpec{&own_identity});
  EXPECT_EQ(o.entry.selection_kind, kIdentity);
  EXPECT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_DATA});

  TestColumn constant = TestColumn::constant<int32_t>(3, 7, 5);
  o = write_single(ColumnSpec{&constant});
  EXPECT_EQ(o.entry.selection_kind, 0);
  EXPECT_EQ(o.entry.data_length, 1u);
  EXPECT_EQ(o.sections[0].stored_bytes, 4u);

  // Bits beyond the rows do not count: no validity section.
  TestColumn tail_clear = TestColumn::dense<int32_t>(3, {1, 2, 3});
  static const uint8_t kThreeValid = 0x07;
  tail_clear.vector.validity = &kThreeValid;
  o = write_single(ColumnSpec{&tail_clear});
  EXPECT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_DATA});

  TestColumn booleans = TestColumn::booleans({1, 0, 1, 1, 0, 0, 1, 0, 1});
  o = write_single(ColumnSpec{&booleans});
  ASSERT_EQ(o.sections.size(), 1u);
  EXPECT_EQ(section_bytes(o.image, o.sections[0]), (std::vector<uint8_t>{0x4D, 0x01}));

  // Type 101 stores only its selection.
  const std::vector<uint32_t> codes = {1, 0, 1};
  TestColumn no_values = TestColumn::raw(101, 1, "ab", &codes);
  no_values.with_nulls({0});
  o = write_single(ColumnSpec{&no_values});
  EXPECT_EQ(o.entry.selection_kind, kStored);
  EXPECT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_SELECTION});

  TestColumn elided = TestColumn::strings(60, {"short", "a string past twelve"});
  elided.elide_payloads();
  o = write_single(ColumnSpec{&elided});
  EXPECT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_SLOTS});
  EXPECT_EQ(o.entry.payloads_elided, 1);
  EXPECT_EQ(o.entry.arena_used, 0u);
  EXPECT_EQ(o.entry.slot_count, 2u);
}

// Codes of a column's own that are the identity are told apart from the shared identity
// selection by comparing pointers only: the shared buffer does not grow for them.
TEST(WriterColumns, OwnIdentityCodesLeaveTheSharedSelectionAsItWas) {
  constexpr uint32_t kRows = 1u << 22;  // longer than any other test asks of the shared buffer
  ASSERT_EQ(identity_sel_if_held(kRows), nullptr);
  std::vector<uint32_t> codes(kRows);
  for (uint32_t i = 0; i < kRows; ++i) codes[i] = i;
  for (const uint8_t flags :
       {SEL_IDENTITY, static_cast<uint8_t>(SEL_IDENTITY | SEL_PERMUTATION), SEL_PERMUTATION}) {
    TestColumn c = TestColumn::dict<int8_t>(1, std::vector<int8_t>(kRows, 3), codes);
    c.vector.flags = flags;
    const OneColumn o = write_single(ColumnSpec{&c});
    EXPECT_EQ(o.entry.selection_kind, kIdentity) << int{flags};
    EXPECT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_DATA}) << int{flags};
    EXPECT_EQ(identity_sel_if_held(kRows), nullptr) << int{flags};
  }
}

// A column without rows stores no values whatever its vector holds, so that it reads back.
TEST(WriterColumns, ZeroRows) {
  TestColumn constant = TestColumn::constant<int64_t>(4, 9, 0);
  ASSERT_EQ(constant.vector.data_length, 1u);
  OneColumn o = write_single(ColumnSpec{&constant});
  EXPECT_EQ(o.entry.selection_kind, kIdentity);
  EXPECT_EQ(o.entry.data_length, 0u);
  ASSERT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_DATA});
  EXPECT_EQ(o.sections[0].stored_bytes, 0u);
  EXPECT_EQ(o.sections[0].offset, 16u);

  TestColumn strings = TestColumn::strings(60, {"a string past twelve"});
  strings.vector.length = 0;
  o = write_single(ColumnSpec{&strings});
  EXPECT_EQ(o.entry.data_length, 0u);
  EXPECT_EQ(o.entry.slot_count, 0u);
  ASSERT_EQ(kinds_of(o.sections), std::vector<uint16_t>{velto::SECTION_SLOTS});
  EXPECT_EQ(o.sections[0].stored_bytes, 0u);

  // An ARRAY keeps its one offset.
  TestColumn offsets = TestColumn::dense<int32_t>(80, {0});
  offsets.vector.length = 0;
  offsets.vector.data_length = 0;
  TestColumn element = TestColumn::dense<int32_t>(3, {});
  const std::vector<uint8_t> image =
      write_ok(make_morsel({{"c", ColumnSpec{&offsets, nullptr, {ColumnSpec{&element}}}}}));
  const auto rg = parse_image(image).row_groups[0];
  ASSERT_EQ(rg.sections.size(), 2u);
  EXPECT_EQ(rg.sections[0].stored_bytes, 4u);
  EXPECT_EQ(rg.sections[1].stored_bytes, 0u);
  EXPECT_EQ(rg.columns[0].entry.length, 0u);
}

TEST(WriterColumns, DescriptorIsStoredWithZeroReservedBytes) {
  LogicalType logical{3, 2, -60, 9, 4, {0xAB, 0xCD}, 0};
  TestColumn c = TestColumn::dense<int64_t>(5, {1, 2});
  const std::vector<uint8_t> image = write_ok(make_morsel({{"c", ColumnSpec{&c, &logical}}}));
  const ParsedFile f = parse_image(image);
  LogicalType want = logical;
  want.reserved[0] = want.reserved[1] = 0;
  EXPECT_EQ(f.row_groups[0].columns[0].entry.has_logical, 1);
  EXPECT_EQ(bytes_of(&f.row_groups[0].columns[0].logical, 12), bytes_of(&want, 12));
  EXPECT_EQ(f.schema[0].record.has_logical, 1);
  EXPECT_EQ(bytes_of(&f.schema[0].logical, 12), bytes_of(&want, 12));
}

// A morsel without columns is a row group of its row_count with an empty data region; later
// row groups must have no columns either.
TEST(WriterRowGroups, NoColumns) {
  CxxMorsel empty;
  empty.row_count = 5;
  velto::FileWriter writer;
  velto::ImageBytes image;
  WriteOptions options;
  options.writer_tag = "xy";
  ASSERT_EQ(writer.begin(options, &image).code, 0);
  ASSERT_EQ(writer.add_row_group(empty).code, 0);
  TestColumn a = TestColumn::dense<int32_t>(3, {1});
  EXPECT_EQ(writer.add_row_group(make_morsel({{"a", ColumnSpec{&a}}})).message,
            "row group 1 has 1 columns but the file's schema has 0 — every row group in a file "
            "must share one schema");
  ASSERT_EQ(writer.finish().code, 0);
  const ParsedFile f = parse_image(image);
  EXPECT_EQ(f.header.row_count, 5u);
  EXPECT_EQ(f.header.column_count, 0u);
  const velto::RowGroupEntry& e = f.row_groups[0].directory_entry;
  EXPECT_EQ(e.byte_offset, 16u);
  EXPECT_EQ(e.byte_bytes, 0u);
  EXPECT_EQ(e.footer_bytes, 48u + 2);
  EXPECT_EQ(f.row_groups[0].header.section_count, 0u);
  EXPECT_EQ(f.statistics_lengths, (std::vector<std::vector<uint32_t>>{{}}));
}

// A failing first row group leaves no schema behind: the next one becomes the first.
TEST(WriterRowGroups, FailedFirstRowGroupFixesNoSchema) {
  TestColumn good = TestColumn::dense<int32_t>(3, {1});
  TestColumn bad = TestColumn::dense<int32_t>(77, {1});
  velto::FileWriter writer;
  velto::ImageBytes image;
  ASSERT_EQ(writer.begin({}, &image).code, 0);
  EXPECT_EQ(
      writer.add_row_group(make_morsel({{"a", ColumnSpec{&good}}, {"b", ColumnSpec{&bad}}})).code,
      velto::kUnsupportedType);
  const size_t kept = image.size();
  EXPECT_EQ(kept, 16u + 4);  // column a's section stays
  ASSERT_EQ(writer.add_row_group(make_morsel({{"z", ColumnSpec{&good}}})).code, 0);
  ASSERT_EQ(writer.finish().code, 0);
  const ParsedFile f = parse_image(image);
  ASSERT_EQ(f.schema.size(), 1u);
  EXPECT_EQ(f.schema[0].name, "z");
  EXPECT_EQ(f.row_groups[0].directory_entry.byte_offset, kept);
  EXPECT_EQ(f.row_groups[0].directory_entry.first_row, 0u);
}

// Plain sections reach the codec from 10,240 bytes on; one that does not shrink is stored
// plain with encoding 0.
TEST(WriterCompression, GateAndDeclinedCompression) {
  std::vector<int8_t> noise(10240);
  uint32_t x = 12345;
  for (int8_t& b : noise) {
    x = x * 1103515245 + 12345;
    b = static_cast<int8_t>(x >> 23);
  }
  const struct {
    uint8_t codec;
    int32_t level;
    size_t bytes;
    bool random;
    uint16_t encoding;
  } cases[] = {
      {1, 1, 10239, false, velto::PLAIN}, {1, 1, 10240, false, velto::ZSTD},
      {1, 3, 10240, false, velto::ZSTD},  {2, 0, 10239, false, velto::PLAIN},
      {2, 0, 10240, false, velto::LZ4},   {1, 1, 10240, true, velto::PLAIN},
      {2, 0, 10240, true, velto::PLAIN},  {0, 0, 10240, false, velto::PLAIN},
  };
  for (const auto& c : cases) {
    std::vector<int8_t> values(c.bytes, 3);
    if (c.random) values = noise;
    TestColumn col = TestColumn::dense<int8_t>(1, values);
    WriteOptions options;
    options.codec = c.codec;
    options.zstd_level = c.level;
    const OneColumn o = write_single(ColumnSpec{&col}, options);
    ASSERT_EQ(o.sections.size(), 1u);
    const SectionEntry& s = o.sections[0];
    EXPECT_EQ(s.encoding, c.encoding) << int(c.codec) << " " << c.bytes;
    EXPECT_EQ(s.plain_bytes, c.bytes);
    if (c.encoding == velto::PLAIN) {
      EXPECT_EQ(s.stored_bytes, c.bytes);
      EXPECT_EQ(section_bytes(o.image, s), bytes_of(values.data(), values.size()));
    } else {
      EXPECT_LT(s.stored_bytes, c.bytes);
    }
    EXPECT_EQ(s.checksum, velto::checksum_xxh3_64(o.image.data() + s.offset, s.stored_bytes));
  }
}

// Ordered values are stored as their ascending dictionary, delta-encoded where that pays.
TEST(WriterAcceleration, OrderedColumnAndBloomChoice) {
  std::vector<int64_t> values(10000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1000 + static_cast<int64_t>(i % 7) * 5;
  TestColumn c = TestColumn::dense<int64_t>(4, values);
  std::vector<int32_t> bounds(values.size() + 1);
  for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = static_cast<int32_t>(i);
  TestColumn offsets = TestColumn::dense<int32_t>(80, bounds);
  offsets.vector.length = static_cast<uint32_t>(values.size());
  offsets.vector.data_length = offsets.vector.length;
  TestColumn element = TestColumn::dense<int32_t>(3, std::vector<int32_t>(values.size(), 9));
  const CxxMorsel m = make_morsel(
      {{"v", ColumnSpec{&c}}, {"arr", ColumnSpec{&offsets, nullptr, {ColumnSpec{&element}}}}});

  WriteOptions options;
  options.read_acceleration = true;
  options.bloom_columns = {"arr.element"};
  ParsedFile f = parse_image(write_ok(m, options));
  const auto& rg = f.row_groups[0];
  const velto::ColumnEntry& v = rg.columns[0].entry;
  EXPECT_EQ(v.value_order, 1);
  EXPECT_EQ(v.data_length, 7u);
  EXPECT_EQ(v.selection_kind, kStored);
  const SectionEntry& data = rg.sections[v.first_section];
  EXPECT_EQ(data.encoding, velto::DELTA_BITPACK);
  EXPECT_EQ(data.plain_bytes, 7u * 8);
  // Only the named element column is offered a bloom filter; v still gets its zone map.
  ASSERT_EQ(v.index_section_count, 1u);
  EXPECT_EQ(rg.sections[v.first_index_section].kind, velto::SECTION_ZONE_MAP);
  EXPECT_EQ(rg.columns[1].entry.index_section_count, 0u);
  const velto::ColumnEntry& e = rg.columns[1].children[0].entry;
  ASSERT_EQ(e.index_section_count, 2u);
  EXPECT_EQ(rg.sections[e.first_index_section].kind, velto::SECTION_ZONE_MAP);
  EXPECT_EQ(rg.sections[e.first_index_section + 1].kind, velto::SECTION_BLOOM);

  // Without acceleration nothing is ordered and no index section is written.
  options.read_acceleration = false;
  f = parse_image(write_ok(m, options));
  for (const SectionEntry& s : f.row_groups[0].sections) EXPECT_LT(s.kind, 256);
  EXPECT_EQ(f.row_groups[0].columns[0].entry.value_order, 0);
}

// An ordered string column's index sections and statistics are built from its dictionary and
// new codes; they must be those of the column as handed over: the filter of every stored value,
// also those that only null rows select or that no row selects, and the ordinals of the valid
// rows.
TEST(WriterAcceleration, OrderedStringsIndexedAsTheirInput) {
  constexpr uint32_t kRows = 20000;
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) {
    pool.push_back(i % 2 == 0 ? "v" : "a long value past twelve #");
    pool.back().append(std::to_string(i));
  }
  struct Case {
    const char* what;
    bool codes;  // stored values selected by codes, else one stored value a row
    bool nulls;
  } cases[] = {
      {"dense", false, false}, {"dense with nulls", false, true}, {"coded with nulls", true, true}};
  for (const Case& k : cases) {
    std::vector<std::string> stored;
    std::vector<uint32_t> codes, nulls;
    for (uint32_t row = 0; row < kRows; ++row) {
      const bool null = k.nulls && row % 10 == 3;
      if (null) nulls.push_back(row);
      // Null rows select values that no valid row selects, inline and long, and some that one does.
      std::string v = pool[(row * 7) % pool.size()];
      if (null && row % 20 == 3) {
        v = "only null ";
        v.append(std::to_string(row)).append(row % 40 == 3 ? " and long besides" : "");
      }
      if (k.codes) {
        codes.push_back(static_cast<uint32_t>(stored.size()));
        stored.push_back(v);
        if (row % 1000 == 0)
          stored.push_back(std::string("selected by no row ").append(std::to_string(row)));
      } else {
        stored.push_back(v);
      }
    }
    TestColumn c = TestColumn::strings(60, stored, k.codes ? &codes : nullptr);
    if (k.nulls) c.with_nulls(nulls);
    WriteOptions options;
    options.read_acceleration = true;
    const std::vector<uint8_t> image = write_ok(make_morsel({{"s", ColumnSpec{&c}}}), options);
    const auto rg = parse_image(image).row_groups[0];
    const velto::ColumnEntry& e = rg.columns[0].entry;
    ASSERT_EQ(e.value_order, 1) << k.what;
    ASSERT_EQ(e.index_section_count, 2u) << k.what;

    std::vector<uint8_t> bloom;
    ASSERT_TRUE(velto::bloom_build(c.vector, options.bloom_false_positive_rate, &bloom));
    EXPECT_EQ(section_bytes(image, rg.sections[e.first_index_section + 1]), bloom) << k.what;

    const uint32_t chunks = (kRows + 8191) / 8192;
    std::vector<int64_t> lo(chunks), hi(chunks);
    ASSERT_TRUE(velto::column_chunk_ordinal_ranges(c.vector, nullptr, 8192, lo.data(), hi.data()));
    const std::vector<uint8_t> zone = section_bytes(image, rg.sections[e.first_index_section]);
    ASSERT_EQ(zone.size(), 8u + 16u * chunks) << k.what;
    for (uint32_t i = 0; i < chunks; ++i) {
      EXPECT_EQ(velto_test::load_at<int64_t>(zone, 8 + 16 * i), lo[i]) << k.what << " " << i;
      EXPECT_EQ(velto_test::load_at<int64_t>(zone, 16 + 16 * i), hi[i]) << k.what << " " << i;
    }

    velto::ColumnStatistics walked{};
    ASSERT_EQ(velto::compute_statistics(c.vector, nullptr, "s", &walked, nullptr, 0).code, 0);
    ASSERT_EQ(rg.statistics.size(), 1u);
    EXPECT_EQ(bytes_of(&rg.statistics[0], sizeof(walked)), bytes_of(&walked, sizeof(walked)))
        << k.what;
  }
}

// A stored value that no valid row selects is dropped by ordering, which checks only the slots
// it keeps; one whose long slot reaches past the arena leaves the column without a filter, and
// the write, which stores no byte of it, goes on.
TEST(WriterAcceleration, OrderedStringsWithAnUnselectedSlotPastTheArena) {
  std::vector<std::string> stored;
  std::vector<uint32_t> codes;
  for (uint32_t row = 0; row < 2000; ++row) {
    codes.push_back(row % 4);
  }
  for (int i = 0; i < 4; ++i)
    stored.push_back(std::string("a value past twelve bytes ") + char('a' + i));
  stored.push_back("the unselected value, long too");
  TestColumn c = TestColumn::strings(60, stored, &codes);
  const auto* block = static_cast<const StringBlock*>(c.vector.data);
  block->slots[4].offset = static_cast<uint32_t>(block->arena_used);  // past the arena's end
  WriteOptions options;
  options.read_acceleration = true;
  const std::vector<uint8_t> image = write_ok(make_morsel({{"s", ColumnSpec{&c}}}), options);
  const auto parsed = parse_image(image);
  const velto::ColumnEntry& e = parsed.row_groups[0].columns[0].entry;
  EXPECT_EQ(e.value_order, 1);
  EXPECT_EQ(e.data_length, 4u);
  EXPECT_EQ(e.index_section_count, 0u);
}

}  // namespace
