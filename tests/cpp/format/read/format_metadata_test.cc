// The two metadata readers over hand-assembled images: what they return, and a table of
// images broken one field at a time, each refused with its exact code and message, in the
// order the checks run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/codecs/bloom.h"
#include "format/codecs/codec.h"
#include "format/common/checksum.h"
#include "format/common/records.h"
#include "format/read/reader.h"
#include "tests/cpp/format_image.h"
#include "tests/cpp/inflated_index_images.h"

namespace velto {
namespace {

using velto_test::Bytes;
using velto_test::TestFile;
using velto_test::TestNode;
using velto_test::TestRowGroup;
using velto_test::TestSection;

// Length of the writer tag the test images carry. The offsets below step over it after the footer
// header.
constexpr size_t kTag = 10;  // "velto-test"

// Only the min and max ordinals are set, with their valid flags; every other field keeps its
// default.
ColumnStatistics stats(int64_t min, int64_t max) {
  ColumnStatistics s;
  s.flags = kStatMinValid | kStatMaxValid;
  s.min_ordinal = min;
  s.max_ordinal = max;
  return s;
}

// The row count is offsets.size() - 1, so {0, 1, 1, 4} makes three rows over four elements. The
// offsets form the node's single plain data section.
TestNode array_node(const std::string& name, const std::vector<int32_t>& offsets,
                    TestNode element) {
  TestNode n;
  n.name = name;
  const auto rows = static_cast<uint32_t>(offsets.size() - 1);
  n.entry = velto_test::column_entry(ARRAY, 1, rows, rows);
  n.sections.push_back(velto_test::plain(SECTION_DATA, velto_test::bytes_of(offsets)));
  n.children.push_back(std::move(element));
  return n;
}

// Two row groups of an int32 column with statistics and an ARRAY of int64 with a descriptor.
TestFile two_groups() {
  TestFile f;
  for (int g = 0; g < 2; ++g) {
    TestRowGroup rg;
    // Group 0 holds 1..3 and group 1 holds 4..6, so the statistics of group g are g * 3 + 1 to g *
    // 3 + 3.
    TestNode a = velto_test::dense_node<int32_t>(
        "a", 3, g == 0 ? std::vector<int32_t>{1, 2, 3} : std::vector<int32_t>{4, 5, 6});
    a.entry.field_id = 7;
    a.statistics = stats(g * 3 + 1, g * 3 + 3);
    TestNode element = velto_test::dense_node<int64_t>("arr.element", 4, {10, 20, 30, 40});
    // Only offset_minutes (-60) is read back below.
    element.logical = LogicalType{3, 1, -60, 0, 0, {0, 0}, 0};
    rg.columns.push_back(std::move(a));
    rg.columns.push_back(array_node("arr", {0, 1, 1, 4}, std::move(element)));
    f.row_groups.push_back(std::move(rg));
  }
  return f;
}

// The stale tag and the five stale columns show that read_metadata replaces the output's contents
// rather than appending to them.
TEST(ReadMetadata, ReturnsTheFooter) {
  const Bytes image = two_groups().build();
  FileMetadata md;
  md.writer_tag = "stale";
  md.columns.resize(5);
  ASSERT_EQ(read_metadata(image.data(), image.size(), &md).message, "");
  EXPECT_EQ(md.version, 1);
  // Two row groups of three rows each.
  EXPECT_EQ(md.row_count, 6u);
  EXPECT_EQ(md.created_at_unix_us, 1234u);
  EXPECT_EQ(md.writer_tag, "velto-test");
  ASSERT_EQ(md.columns.size(), 2u);
  EXPECT_EQ(md.columns[0].name, "a");
  EXPECT_EQ(md.columns[0].field_id, 7u);
  EXPECT_EQ(md.columns[0].type, 3u);
  EXPECT_FALSE(md.columns[0].has_logical);
  EXPECT_TRUE(md.columns[0].children.empty());
  ASSERT_EQ(md.columns[1].children.size(), 1u);
  const SchemaEntry& element = md.columns[1].children[0];
  EXPECT_EQ(element.name, "arr.element");
  EXPECT_TRUE(element.has_logical);
  EXPECT_EQ(element.logical.offset_minutes, -60);
  ASSERT_EQ(md.row_groups.size(), 2u);
  for (uint32_t g = 0; g < 2; ++g) {
    const RowGroupInfo& info = md.row_groups[g];
    EXPECT_EQ(info.row_count, 3u);
    EXPECT_EQ(info.first_row, 3u * g);
    // Statistics slots run depth-first over the schema, children included, and only column a was
    // given statistics.
    ASSERT_EQ(info.column_statistics.size(), 3u);  // a, arr, arr.element
    EXPECT_EQ(info.column_statistics[0].present, 1);
    EXPECT_EQ(info.column_statistics[0].statistics.max_ordinal, 3 * g + 3);
    EXPECT_EQ(info.column_statistics[1].present, 0);
    EXPECT_EQ(info.column_statistics[2].present, 0);
  }
  // Row groups lie end to end as data then footer: the first starts right after the 16-byte head,
  // and the second right after the first one's footer.
  EXPECT_EQ(md.row_groups[0].byte_offset, kFileHeadBytes);
  EXPECT_EQ(md.row_groups[1].byte_offset,
            md.row_groups[0].footer_offset + md.row_groups[0].footer_bytes);
}

// Offsets inside the file footer of the standard image.
size_t schema_at(size_t groups) {
  return kFileFooterHeaderBytes + kTag + kRowGroupEntryBytes * groups;
}
size_t directory_at(size_t group) {
  return kFileFooterHeaderBytes + kTag + kRowGroupEntryBytes * group;
}
template <typename T>
void set_at(Bytes& b, size_t at, T v) {
  // memcpy writes at any offset without an alignment requirement.
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// Where the tail says the footer is.
std::pair<uint64_t, uint32_t> footer_of(const Bytes& image) {
  // The footer ends where the tail begins, so it starts at size - 24 - footer_bytes.
  const FileTail t = load_file_tail(image.data() + image.size() - kFileTailBytes);
  return {image.size() - kFileTailBytes - t.footer_bytes, t.footer_bytes};
}

// The message is computed from the built image, because some texts quote offsets or checksums that
// are only known after building.
struct MetadataCase {
  const char* what;
  std::function<void(TestFile&)> change;
  int32_t code;
  std::function<std::string(const Bytes&)> message;
};

std::function<std::string(const Bytes&)> text(std::string s) {
  return [s](const Bytes&) { return s; };
}

// The 700-byte buffer bounds every message; snprintf truncates anything longer.
std::string format(const char* f, auto... args) {
  char buf[700];
  std::snprintf(buf, sizeof(buf), f, args...);
  return buf;
}

// The cases that expect field errors rather than a checksum mismatch show that the tail's checksum
// covers the footer as edited here.
void edit_file_footer(TestFile& f, std::function<void(Bytes&)> edit) {
  f.edit_footer = std::move(edit);
}

const std::vector<MetadataCase>& metadata_cases() {
  // Entries follow the order in which the checks run. The table is static, so it is built once and
  // shared by every reader test. In the head cases, byte 9 set to 1 reads as 256 because it is the
  // high byte of a little-endian field starting at byte 8, and byte 4 changes the head's version
  // alone, which the tail then contradicts.
  static const std::vector<MetadataCase> cases = {
      {"head magic", [](TestFile& f) { f.edit_image = [](Bytes& b) { b[0] = 'X'; }; }, kNotVelto,
       text("not a .velto file (head magic mismatch)")},
      {"head reserved", [](TestFile& f) { f.edit_image = [](Bytes& b) { b[9] = 1; }; }, kMalformed,
       text("head reserved bytes are 256, not 0 — either the file is corrupt or it was written by "
            "a version this build has misidentified")},
      {"head version against tail", [](TestFile& f) { f.edit_image = [](Bytes& b) { b[4] = 2; }; },
       kMalformed,
       text("head and tail disagree (version 2/1, endianness 0/0, checksum 0/0) — the file is "
            "inconsistent with itself")},
      {"tail magic", [](TestFile& f) { f.edit_image = [](Bytes& b) { b[b.size() - 1] = 'X'; }; },
       kNotVelto, text("not a .velto file (tail magic mismatch)")},
      {"footer longer than the room",
       [](TestFile& f) {
         // The footer length is the first four bytes of the tail, at size - 24.
         f.edit_image = [](Bytes& b) { set_at<uint32_t>(b, b.size() - 24, 0xFFFFFF); };
       },
       kTruncated,
       [](const Bytes& b) {
         // The room is the file minus the 16-byte head and the 24-byte tail.
         return format(
             "footer claims %u bytes but only %zu are available between the head and "
             "the tail",
             0xFFFFFFu, b.size() - 40);
       }},
      {"footer checksum",
       [](TestFile& f) { f.edit_image = [](Bytes& b) { b[b.size() - 30] ^= 1; }; },
       kChecksumMismatch,
       [](const Bytes& b) {
         const auto [at, len] = footer_of(b);
         return format(
             "footer checksum mismatch: recorded %llu, computed %llu — the directory "
             "is corrupt and every offset in it is suspect",
             (unsigned long long)load_file_tail(b.data() + b.size() - 24).footer_checksum,
             (unsigned long long)checksum_xxh3_64(b.data() + at, len));
       }},
      {"footer shorter than its header",
       [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { b.resize(55); }); }, kTruncated,
       text("file footer is too small to hold its header")},
      {"footer magic", [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { b[3] = 'X'; }); },
       kMalformed,
       text("file footer magic is 0x584C4556, not 0x494C4556. This is almost certainly a .velto "
            "file written before row groups were packed into files, when one file WAS one row "
            "group; v1 was draft and its layout changed. Regenerate the file with the current "
            "writer.")},
      {"layout version",
       [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { set_at<uint16_t>(b, 4, 2); }); },
       kUnsupportedVersion, text("file footer declares layout version 2; this build implements 1")},
      {"header reserved",
       [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { set_at<uint16_t>(b, 6, 9); }); },
       kMalformed, text("file footer header reserved bytes are 9, not 0")},
      {"writer tag past the footer",
       [](TestFile& f) {
         // The footer header takes 56 bytes, and the u32 at offset 48 is the tag's length, so
         // footer_bytes - 56 bytes remain for the tag.
         edit_file_footer(f, [](Bytes& b) { set_at<uint32_t>(b, 48, 1u << 30); });
       },
       kTruncated,
       [](const Bytes& b) {
         return format("file writer tag claims %u bytes but only %zu remain in the file footer",
                       1u << 30, footer_of(b).second - 56);
       }},
      {"no row groups",
       [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { set_at<uint32_t>(b, 16, 0); }); },
       kMalformed,
       text("file declares 0 row groups; a .velto file with no row groups describes no data")},
      {"row groups past the footer",
       [](TestFile& f) {
         // The row group count is the u32 at offset 16. It is held to the bytes left after the
         // header and the tag.
         edit_file_footer(f, [](Bytes& b) { set_at<uint32_t>(b, 16, 0x10000000); });
       },
       kMalformed,
       [](const Bytes& b) {
         return format(
             "file claims %u row groups, which cannot fit in its remaining %zu footer "
             "bytes",
             0x10000000u, footer_of(b).second - 56 - kTag);
       }},
      {"entry reserved",
       [](TestFile& f) { f.row_groups[1].edit_entry = [](RowGroupEntry& e) { e.reserved = 4; }; },
       kMalformed, text("row group 1: reserved bytes are 4, not 0")},
      {"first_row",
       [](TestFile& f) { f.row_groups[1].edit_entry = [](RowGroupEntry& e) { e.first_row = 2; }; },
       kMalformed,
       text("row group 1 declares first_row 2 but the row groups before it hold 3 rows")},
      {"data region in the head",
       [](TestFile& f) {
         // Offset 15 is the head's last byte.
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.byte_offset = 15; };
       },
       kMalformed, text("row group 0: data region starts at 15, inside the 16-byte head")},
      {"data region wraps",
       [](TestFile& f) {
         // An all-ones length wraps the region's end to 16 - 1 = 15, reported as [16, 15).
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.byte_bytes = ~uint64_t{0}; };
       },
       kMalformed,
       [](const Bytes& b) {
         return format(
             "row group 0: data region spans [16, 15) which runs past the file footer "
             "at %llu",
             (unsigned long long)footer_of(b).first);
       }},
      {"zero-byte footer",
       [](TestFile& f) {
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.footer_bytes = 0; };
       },
       kMalformed,
       text("row group 0 declares a zero-byte footer, which cannot hold even its header")},
      {"footer overlapping its data",
       [](TestFile& f) {
         // One byte earlier puts the footer on the last byte of its own data region.
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.footer_offset -= 1; };
       },
       kMalformed,
       [](const Bytes& b) {
         uint64_t end;
         // The u64 at entry offset 24 is the region's length, and the region starts at 16, so its
         // end is that value plus 16.
         std::memcpy(&end, b.data() + footer_of(b).first + directory_at(0) + 24, 8);
         return format(
             "row group 0: its footer at %llu overlaps its own data region, which ends "
             "at %llu",
             (unsigned long long)(end + 16 - 1), (unsigned long long)(end + 16));
       }},
      {"footer past the file footer",
       [](TestFile& f) {
         // One extra byte on the last row group's footer runs it one byte into the file footer.
         f.row_groups[1].edit_entry = [](RowGroupEntry& e) { e.footer_bytes += 1; };
       },
       kMalformed,
       [](const Bytes& b) {
         RowGroupEntry e;
         // The edited directory entry is read back, so the message quotes the values actually
         // stored.
         std::memcpy(&e, b.data() + footer_of(b).first + directory_at(1), sizeof(e));
         return format(
             "row group 1: its footer spans [%llu, %llu) which runs past the file "
             "footer at %llu",
             (unsigned long long)e.footer_offset,
             (unsigned long long)(e.footer_offset + e.footer_bytes),
             (unsigned long long)footer_of(b).first);
       }},
      {"row counts past 2^64 - 1",
       [](TestFile& f) {
         // 2^64 - 1 rows followed by 2 rows overflow. first_row is set to 2^64 - 1 so that the
         // first_row check passes.
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.row_count = UINT64_MAX; };
         f.row_groups[1].edit_entry = [](RowGroupEntry& e) {
           e.row_count = 2;
           e.first_row = UINT64_MAX;
         };
         // The file's row count is set to 1, which is (2^64 - 1) + 2 wrapped, so only the overflow
         // check can refuse the image.
         edit_file_footer(f, [](Bytes& b) { set_at<uint64_t>(b, 8, 1); });
       },
       kMalformed,
       text("row group 1 declares 2 rows, which with the 18446744073709551615 rows before it pass "
            "2^64 - 1")},
      {"row count",
       [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { set_at<uint64_t>(b, 8, 7); }); },
       kMalformed, text("file declares 7 rows but its row groups hold 6")},
      {"columns past the footer",
       [](TestFile& f) {
         // The column count is the u32 at offset 20, held to the bytes after the two directory
         // entries.
         edit_file_footer(f, [](Bytes& b) { set_at<uint32_t>(b, 20, 0x01000000); });
       },
       kMalformed,
       [](const Bytes& b) {
         return format("file claims %u columns, which cannot fit in its remaining %zu footer bytes",
                       0x01000000u, footer_of(b).second - schema_at(2));
       }},
      {"schema entry cut short",
       [](TestFile& f) {
         // Room for two records of 20 bytes, but "a" takes 21 with its name.
         edit_file_footer(f, [](Bytes& b) { b.resize(schema_at(2) + 40); });
       },
       kTruncated, text("file footer ends inside a schema entry")},
      {"schema name past the footer",
       [](TestFile& f) {
         // The first schema record starts with 20 fixed bytes, and its name length is the u32 at
         // record offset 4; the name follows the record.
         edit_file_footer(f, [](Bytes& b) { set_at<uint32_t>(b, schema_at(2) + 4, 5000); });
       },
       kTruncated,
       [](const Bytes& b) {
         return format("schema entry name claims %u bytes but only %zu remain in the file footer",
                       5000u, footer_of(b).second - schema_at(2) - 20);
       }},
      {"schema descriptor cut short",
       [](TestFile& f) {
         // Declaring one column makes "a" the only record read. Cutting at 20 + 1 ("a") + 5 bytes
         // leaves too few for the descriptor.
         f.edit_footer = [](Bytes& b) {
           set_at<uint32_t>(b, 20, 1);
           b[schema_at(2) + 12] = 2;  // "a" now claims a descriptor
           b.resize(schema_at(2) + 21 + 5);
         };
       },
       kTruncated,
       text("schema entry 'a' declares a logical type descriptor but the file footer ends before "
            "it")},
      {"ARRAY schema entry with two children",
       [](TestFile& f) {
         // The second record starts at schema_at(2) + 21, after "a" and its name, and child_count
         // is the u32 at record offset 16.
         f.edit_footer = [](Bytes& b) { set_at<uint32_t>(b, schema_at(2) + 21 + 16, 2); };
       },
       kMalformed,
       text("schema entry 'arr' is ARRAY with child_count 2; exactly one child is required")},
      {"schema entry with a child but not ARRAY",
       [](TestFile& f) {
         // child_count of "a" is set to 1 although its type is not ARRAY.
         f.edit_footer = [](Bytes& b) { set_at<uint32_t>(b, schema_at(2) + 16, 1); };
       },
       kMalformed, text("schema entry 'a' has child_count 1 but type 3 is not ARRAY")},
      {"schema at depth 33",
       [](TestFile& f) {
         // 33 ARRAY levels are stacked above a leaf, replacing the schema while the row groups
         // stay as built.
         TestNode leaf = velto_test::dense_node<int32_t>("leaf", 3, {1});
         for (int d = 0; d < 33; ++d) {
           TestNode parent;
           parent.name = "d";
           parent.entry = velto_test::column_entry(ARRAY, 1, 1, 1);
           parent.children.push_back(std::move(leaf));
           leaf = std::move(parent);
         }
         f.schema = std::vector<TestNode>{std::move(leaf)};
       },
       kMalformed, text("schema nesting exceeds 32 levels; refusing to recurse further")},
      {"statistics cut short",
       [](TestFile& f) { f.edit_footer = [](Bytes& b) { b.resize(b.size() - 2); }; }, kTruncated,
       text("file footer ends inside row group 1's statistics")},
      {"statistics length past the footer",
       [](TestFile& f) { f.edit_footer = [](Bytes& b) { set_at<uint32_t>(b, b.size() - 4, 5); }; },
       kTruncated,
       text("row group 1 column 2 declares 5 statistics bytes but only 0 remain in the file "
            "footer")},
  };
  return cases;
}

// On failure the output's writer tag stays "untouched".
TEST(ReadMetadata, RefusesEachBrokenField) {
  for (const MetadataCase& c : metadata_cases()) {
    SCOPED_TRACE(c.what);
    TestFile f = two_groups();
    c.change(f);
    const Bytes image = f.build();
    FileMetadata md;
    md.writer_tag = "untouched";
    const Status s = read_metadata(image.data(), image.size(), &md);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message(image));
    EXPECT_EQ(md.writer_tag, "untouched");
    // The other readers run the same prologue and file-footer checks first, whichever row
    // group they are asked for, although they keep only its directory entry.
    for (const uint32_t row_group : {0u, 1u}) {
      RowGroupMetadata rg;
      const Status r = read_row_group_metadata(image.data(), image.size(), row_group, &rg);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.message, s.message);
      CxxMorsel m;
      const Status t = read_morsel(image.data(), image.size(), row_group, {}, &m);
      EXPECT_EQ(t.code, c.code);
      EXPECT_EQ(t.message, s.message);
    }
  }
}

// A null output is reported before the buffer is looked at. A null buffer with a nonzero size is
// malformed, and 95 bytes fall one short of the 96-byte minimum. Unlike footer_extent, these
// messages carry no function prefix.
TEST(ReadMetadata, Arguments) {
  const Bytes image = two_groups().build();
  FileMetadata md;
  EXPECT_EQ(read_metadata(nullptr, 0, nullptr).message, "read_metadata: out is null");
  EXPECT_EQ(read_row_group_metadata(nullptr, 0, 0, nullptr).message,
            "read_row_group_metadata: out is null");
  const Status null_buf = read_metadata(nullptr, 100, &md);
  EXPECT_EQ(null_buf.code, kMalformed);
  EXPECT_EQ(null_buf.message, "file buffer is null");
  const Status small = read_metadata(image.data(), 95, &md);
  EXPECT_EQ(small.code, kTruncated);
  EXPECT_EQ(small.message, "object is 95 bytes; the smallest well-formed .velto file is 96");
}

// The footer's lenient readings: statistics records shorter and longer than 48 bytes,
// reserved bytes that are ignored, trailing bytes, empty and repeated names.
TEST(ReadMetadata, LenientFields) {
  TestFile f = two_groups();
  f.row_groups[0].columns[0].name = "";
  f.row_groups[0].columns[1].name = "";
  f.edit_footer = [](Bytes& b) {
    set_at<uint32_t>(b, 52, 77);            // header reserved u32
    b[schema_at(2) + 13] = 0xEE;            // schema record reserved bytes
    b.resize(b.size() - 2 * (52 + 4 + 4));  // the statistics as built
    // Column a of group 0 gets an 8-byte record holding only the flags; the missing fields read as
    // zero, as min_ordinal 0 shows below.
    velto_test::put(&b, uint32_t{8});
    velto_test::put(&b, uint64_t{0x0000000000000003});  // flags min|max, reserved 0
    // Column arr gets 100 bytes of 0x11, more than the 48 a record uses. The extra bytes are
    // ignored, and sum_hi reads 0x11 repeated.
    velto_test::put(&b, uint32_t{100});
    b.insert(b.end(), 100, 0x11);
    // Zero-length slots, which read as absent: arr.element of group 0 and all three slots of group
    // 1.
    for (int i = 0; i < 4; ++i) velto_test::put(&b, uint32_t{0});
    b.insert(b.end(), {1, 2, 3});  // trailing bytes are ignored
  };
  const Bytes image = f.build();
  FileMetadata md;
  const Status s = read_metadata(image.data(), image.size(), &md);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(md.columns[0].name, "");
  EXPECT_EQ(md.columns[1].name, "");
  const std::vector<StatisticsSlot>& slots = md.row_groups[0].column_statistics;
  EXPECT_EQ(slots[0].present, 1);
  EXPECT_EQ(slots[0].statistics.flags, 3u);
  EXPECT_EQ(slots[0].statistics.min_ordinal, 0);
  EXPECT_EQ(slots[1].present, 1);
  EXPECT_EQ(slots[1].statistics.sum_hi, 0x1111111111111111);
  EXPECT_EQ(slots[2].present, 0);
  for (const StatisticsSlot& slot : md.row_groups[1].column_statistics) EXPECT_EQ(slot.present, 0);
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// A header of rows per chunk and chunk count as u32 values, then a min and max int64 per chunk,
// for 8 + 16 × chunks bytes.
TestSection zone_map(uint32_t rows_per_chunk, std::vector<std::pair<int64_t, int64_t>> chunks) {
  Bytes b;
  velto_test::put(&b, rows_per_chunk);
  velto_test::put(&b, static_cast<uint32_t>(chunks.size()));
  for (auto [lo, hi] : chunks) {
    velto_test::put(&b, lo);
    velto_test::put(&b, hi);
  }
  return velto_test::plain(SECTION_ZONE_MAP, b);
}

// A column of 8,193 rows with a two-chunk zone map, a bloom filter and statistics; an ARRAY
// whose extent covers its element's sections.
TestFile indexed() {
  // 8193 rows is one more than a chunk of 8192, so the zone map needs two chunks.
  std::vector<int32_t> v(8193);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
  TestNode a = velto_test::dense_node<int32_t>("a", 3, v);
  // The second chunk is {INT64_MAX, INT64_MIN}, the inverted pair the reader accepts as its
  // all-null sentinel.
  a.index_sections.push_back(zone_map(8192, {{0, 8191}, {INT64_MAX, INT64_MIN}}));
  a.index_sections.push_back(velto_test::plain(SECTION_BLOOM, Bytes(40, 0x5A)));
  a.index_sections.push_back(velto_test::plain(300, Bytes(3, 1)));  // unknown: skipped
  a.statistics = stats(0, 8191);
  TestNode element = velto_test::dense_node<int64_t>("arr.element", 4, std::vector<int64_t>(3));
  // Every row but the last is empty, and the last row holds all three elements.
  std::vector<int32_t> offsets(8194, 0);
  offsets.back() = 3;
  TestNode arr = array_node("arr", offsets, std::move(element));
  TestFile f;
  TestRowGroup rg;
  rg.columns.push_back(std::move(a));
  rg.columns.push_back(std::move(arr));
  f.row_groups.push_back(std::move(rg));
  return f;
}

TEST(ReadRowGroupMetadata, ReturnsEveryNode) {
  const Bytes image = indexed().build();
  RowGroupMetadata md;
  const Status s = read_row_group_metadata(image.data(), image.size(), 0, &md);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(md.row_count, 8193u);
  ASSERT_EQ(md.columns.size(), 2u);
  const ColumnMetadata& a = md.columns[0];
  EXPECT_EQ(a.length, 8193u);
  EXPECT_EQ(a.vector_flags, 0x03);
  // The data starts right after the 16-byte head.
  EXPECT_EQ(a.byte_offset, 16u);
  EXPECT_EQ(a.byte_bytes, 8193u * 4);  // index sections never count
  EXPECT_TRUE(a.has_statistics);
  EXPECT_EQ(a.statistics.max_ordinal, 8191);
  EXPECT_EQ(a.chunk_rows, 8192u);
  ASSERT_EQ(a.chunks.size(), 2u);
  EXPECT_EQ(a.chunks[1].min_ordinal, INT64_MAX);
  EXPECT_EQ(a.bloom, Bytes(40, 0x5A));
  const ColumnMetadata& arr = md.columns[1];
  EXPECT_EQ(arr.byte_offset, 16u + 8193 * 4);
  // An ARRAY's extent includes its child's data: 8194 offsets of 4 bytes plus 3 elements of 8.
  EXPECT_EQ(arr.byte_bytes, 8194u * 4 + 3 * 8);
  ASSERT_EQ(arr.children.size(), 1u);
  // The element's data follows arr's offsets.
  EXPECT_EQ(arr.children[0].byte_offset, 16u + 8193 * 4 + 8194 * 4);
  EXPECT_EQ(arr.children[0].chunks.size(), 0u);
}

// Where indexed() stores column a's bloom: after the data sections (a's 8,193 values, arr's
// 8,194 offsets and three elements) and a's zone map.
constexpr uint64_t kBloomAt = 16 + 8193 * 4 + 8194 * 4 + 3 * 8 + 40;

struct IndexCase {
  const char* what;
  std::function<void(TestFile&)> change;
  int32_t code;
  std::string message;
};

TEST(ReadRowGroupMetadata, RefusesEachBrokenField) {
  auto on_a = [](std::function<void(TestNode&)> f) {
    return [f](TestFile& file) { f(file.row_groups[0].columns[0]); };
  };
  auto rg_footer = [](std::function<void(Bytes&)> f) {
    return [f](TestFile& file) { file.row_groups[0].edit_footer = f; };
  };
  // Replaces column a's bloom with a zstd section made of the given stored bytes and declared
  // plain length.
  auto zstd_bloom = [](Bytes stored, uint64_t plain_bytes) {
    return [stored, plain_bytes](TestFile& file) {
      file.row_groups[0].columns[0].index_sections[1] = {
          SECTION_BLOOM, ZSTD, stored, plain_bytes, {}};
    };
  };
  auto on_element = [](std::function<void(TestNode&)> f) {
    return [f](TestFile& file) { f(file.row_groups[0].columns[1].children[0]); };
  };
  // An offset of 2^64 - 100 puts the element's 24 bytes at [2^64 - 100, 2^64 - 76), far past the
  // row group's region.
  const auto outside = [](TestNode& n) {
    n.sections[0].edit = [](SectionEntry& e) { e.offset = ~uint64_t{0} - 99; };
  };
  Bytes frame;
  // 20000 equal bytes make a short frame. `cut` drops its last byte, and `trailed` appends 8 bytes
  // after it.
  const Bytes bloom(20000, 0x11);
  ASSERT_TRUE(zstd_encode(bloom.data(), bloom.size(), 1, &frame));
  const Bytes cut(frame.begin(), frame.end() - 1);
  Bytes trailed = frame;
  trailed.insert(trailed.end(), 8, 0x5A);
  // The row-group footer cases rely on its layout: row count as a u64 at 0, column count at 8,
  // section count at 12, writer tag length at 40, and a 48-byte header. 529 bytes remain after the
  // header and 519 after the 10-byte tag. There are six sections in all: a's data and three index
  // sections, arr's data and the element's data.
  const std::vector<IndexCase> cases = {
      {"row-group footer shorter than its header", rg_footer([](Bytes& b) { b.resize(47); }),
       kTruncated, "row group 0 footer is too small to hold its header"},
      {"writer tag past the footer", rg_footer([](Bytes& b) { set_at<uint32_t>(b, 40, 4000000); }),
       kTruncated,
       "row group 0: writer tag claims 4000000 bytes but only 529 remain in the footer"},
      {"columns past the footer", rg_footer([](Bytes& b) { set_at<uint32_t>(b, 8, 1u << 24); }),
       kMalformed,
       "row group 0 claims 16777216 columns, which cannot fit in its remaining 519 "
       "footer bytes"},
      {"sections past the footer", rg_footer([](Bytes& b) { set_at<uint32_t>(b, 12, 1u << 24); }),
       kMalformed,
       "row group 0 claims 16777216 sections, which cannot fit in its remaining 264 footer "
       "bytes"},
      {"statistics past the footer", rg_footer([](Bytes& b) { b.resize(b.size() - 1); }),
       kTruncated, "column 'a' declares 48 statistics bytes but only 47 remain in the footer"},
      // Each top-level column's length is held to the footer's row count as its entry is parsed,
      // before the footer is held to the directory.
      {"row count", rg_footer([](Bytes& b) { set_at<uint64_t>(b, 0, 5); }), kMalformed,
       "column 'a' has 8193 rows but the file declares 5"},
      {"row count of a row group without columns",
       [](TestFile& f) {
         // With no columns at all, only the footer's own row count can disagree with the
         // directory's 8193.
         f.schema = std::vector<TestNode>{};
         f.row_groups[0].columns.clear();
         f.row_groups[0].row_count = 8193;
         f.row_groups[0].edit_footer = [](Bytes& b) { set_at<uint64_t>(b, 0, 5); };
       },
       kMalformed,
       "row group 0's footer declares 5 rows but the file's row group directory says 8193"},
      {"top-level column shorter than its row group",
       [](TestFile& f) {
         // Length and data_length agree, so the only fault left is the mismatch with the row
         // group's 8193 rows.
         f.row_groups[0].row_count = 8193;
         f.row_groups[0].columns[0].entry.length = 8192;
         f.row_groups[0].columns[0].entry.data_length = 8192;
       },
       kMalformed, "column 'a' has 8192 rows but the file declares 8193"},
      {"top-level column longer than its row group, before a later column's fault",
       [](TestFile& f) {
         // The truncated footer would also fail later, at the statistics, but a's length is
         // refused as its entry is parsed.
         f.row_groups[0].row_count = 8193;
         f.row_groups[0].columns[0].entry.length = 8194;
         f.row_groups[0].edit_footer = [](Bytes& b) { b.resize(b.size() - 1); };
       },
       kMalformed, "column 'a' has 8194 rows but the file declares 8193"},
      {"column at depth 33",
       [](TestFile& f) {
         TestNode leaf = velto_test::dense_node<int32_t>("leaf", 3, {1});
         for (int d = 0; d < 33; ++d) leaf = array_node("d", {0, 1}, std::move(leaf));
         f.schema = std::vector<TestNode>{};
         f.row_groups[0].columns = {std::move(leaf)};
         // One row matches the top column's single row, so nesting depth is the only fault.
         f.row_groups[0].row_count = 1;
       },
       kMalformed, "column nesting exceeds 32 levels; refusing to recurse further"},
      {"data slice past the directory", on_a([](TestNode& n) {
         // Nine sections starting at 0 go past the six that exist.
         n.keep_slices = true;
         n.entry.section_count = 9;
       }),
       kMalformed, "column 'a' references sections [0, 9) but only 6 exist"},
      {"index slice past the directory", on_a([](TestNode& n) {
         n.keep_slices = true;
         n.entry.section_count = 1;
         // The index slice [5, 8) ends two past the six sections.
         n.entry.first_index_section = 5;
         n.entry.index_section_count = 3;
       }),
       kMalformed, "column 'a' references index sections [5, 8) but only 6 exist"},
      {"required kind in the index slice",
       on_a([](TestNode& n) { n.index_sections.push_back(velto_test::plain(3, {1})); }), kMalformed,
       "column 'a': required section kind 3 appears in the index slice, where an unknown kind "
       "would be skipped"},
      {"two bloom sections",
       on_a([](TestNode& n) { n.index_sections.push_back(n.index_sections[1]); }), kMalformed,
       "column 'a' has two index sections of kind 256"},
      {"bloom encoding", on_a([](TestNode& n) {
         n.index_sections[1].edit = [](SectionEntry& e) { e.encoding = 7; };
       }),
       kUnsupportedEncoding,
       "column 'a': section kind 256 uses encoding 7, which this build does not implement"},
      {"bloom checksum", on_a([](TestNode& n) {
         // The computed value is the checksum of the bloom's 40 bytes of 0x5A.
         n.index_sections[1].edit = [](SectionEntry& e) { e.checksum = 1; };
       }),
       kChecksumMismatch,
       "column 'a': section kind 256 fails its checksum (recorded 1, computed " +
           std::to_string(checksum_xxh3_64(Bytes(40, 0x5A).data(), 40)) + ")"},
      // A zstd bloom: whole frames, then the header's size, then what the bytes can hold.
      {"bloom frame cut short, declaring another size", zstd_bloom(cut, bloom.size() + 1),
       kMalformed, "zstd section failed to decode: Src size is incorrect"},
      {"bloom that is no frame", zstd_bloom(Bytes(17, 0x5A), 40), kMalformed,
       "zstd section failed to decode: Unknown frame descriptor"},
      {"bloom with bytes after its frame", zstd_bloom(trailed, bloom.size()), kMalformed,
       "zstd section failed to decode: Src size is incorrect"},
      {"bloom frame declaring another size than the directory",
       zstd_bloom(velto_test::zstd_frame_declaring(1ull << 30), (1ull << 30) + 1), kMalformed,
       "zstd section decodes to 1073741824 bytes but the directory declares 1073741825"},
      {"bloom frame of 17 bytes declaring 1 GiB",
       zstd_bloom(velto_test::zstd_frame_declaring(1ull << 30), 1ull << 30), kMalformed,
       "column 'a': 17 stored bytes of zstd cannot decode to the 1073741824 plain bytes the "
       "directory declares"},
      {"bloom frame of 21 bytes declaring 1 TiB",
       zstd_bloom(velto_test::zstd_frame_declaring(1ull << 40), 1ull << 40), kMalformed,
       "column 'a': 21 stored bytes of zstd cannot decode to the 1099511627776 plain bytes the "
       "directory declares"},
      {"compressed bloom past the largest filter of its rows",
       zstd_bloom(velto_test::zstd_rle_frame(1, 0), 1u << 17), kMalformed,
       "column 'a': compressed bloom section decodes to 131072 bytes, more than 17832: the "
       "larger of the writer's for the row group's 8193 rows and 4 times its 14 stored bytes"},
      {"zone map too small",
       on_a([](TestNode& n) { n.index_sections[0] = velto_test::plain(SECTION_ZONE_MAP, {1}); }),
       kMalformed, "column 'a': zone map is too small to hold its header"},
      {"zero rows per chunk", on_a([](TestNode& n) { n.index_sections[0] = zone_map(0, {}); }),
       kMalformed, "column 'a': zone map declares zero rows per chunk"},
      {"chunk count", on_a([](TestNode& n) {
         // 4096 rows per chunk need ceil(8193 / 4096) = 3 chunks, not 1.
         n.index_sections[0] = zone_map(4096, {{0, 1}});
       }),
       kMalformed,
       "column 'a': zone map declares 1 chunks but 8193 rows at 4096 rows per chunk "
       "require 3"},
      {"zone map size", on_a([](TestNode& n) {
         // Two chunks need 8 + 2 × 16 = 40 bytes, and one extra byte makes 41.
         n.index_sections[0] = zone_map(8192, {{0, 1}, {2, 3}});
         n.index_sections[0].stored.push_back(0);
       }),
       kMalformed, "column 'a': zone map is 41 bytes but 2 chunks require 40"},
      {"inverted chunk", on_a([](TestNode& n) {
         // {3, 2} is inverted but is not the {INT64_MAX, INT64_MIN} sentinel.
         n.index_sections[0] = zone_map(8192, {{0, 1}, {3, 2}});
       }),
       kMalformed,
       "column 'a': zone map chunk 1 spans ordinals [3, 2], which is inverted without being the "
       "all-null sentinel"},
      // The index sections of every node are proven apart before any is decoded.
      {"two columns naming one bloom",
       [](TestFile& f) {
         // The new bloom's entry points at kBloomAt, which works out to 16 + 32772 + 32776 + 24 +
         // 40 = 65628, so both blooms claim [65628, 65668).
         TestNode& arr = f.row_groups[0].columns[1];
         arr.index_sections.push_back(velto_test::plain(SECTION_BLOOM, Bytes(40, 0x5A)));
         arr.index_sections[0].edit = [](SectionEntry& e) { e.offset = kBloomAt; };
       },
       kMalformed,
       "column 'arr': section kind 256 at [65628, 65668) shares stored bytes with section kind "
       "256 of column 'a' at [65628, 65668); a read decodes each stored byte once"},
      {"a bloom on its own zone map", on_a([](TestNode& n) {
         // 40 bytes earlier is a's zone map, 8 + 2 × 16 bytes long, starting at 65588.
         n.index_sections[1].edit = [](SectionEntry& e) { e.offset = kBloomAt - 40; };
       }),
       kMalformed,
       "column 'a': section kind 258 at [65588, 65628) shares stored bytes with section kind 256 "
       "of column 'a' at [65588, 65628); a read decodes each stored byte once"},
      // The data sections, which give the extents, after everything else.
      {"data section outside the region", on_element(outside), kMalformed,
       "column 'arr.element': section kind 1 spans [18446744073709551516, "
       "18446744073709551540) which is outside this row group's region [16, 65671)"},
      {"data section outside the region, zone map broken too",
       [=](TestFile& f) {
         // Both faults are present, and the zone map's is reported because data sections are
         // checked last. The region end of 65671 is the zone map at 65588 plus 40, plus a's
         // 40-byte bloom, plus the 3 unknown bytes.
         on_element(outside)(f);
         f.row_groups[0].columns[0].index_sections[0] = zone_map(0, {});
       },
       kMalformed, "column 'a': zone map declares zero rows per chunk"},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestFile f = indexed();
    c.change(f);
    const Bytes image = f.build();
    RowGroupMetadata md;
    // The sentinel 99 shows that a failing read leaves the output alone.
    md.row_count = 99;
    const Status s = read_row_group_metadata(image.data(), image.size(), 0, &md);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(md.row_count, 99u);
  }
}

// A bloom filter or zone map stored compressed decodes to no more than the larger of the
// writer's for the row group's rows (top-level columns) and 4 times its stored bytes; a plain
// one to its stored bytes, whatever the column declares.
TEST(ReadRowGroupMetadata, CompressedIndexSectionsAreHeldBeforeTheyAreDecoded) {
  // 40,000 bytes of 4 bits each, which zstd stores in about half: more than the largest filter
  // of 8,193 values, and less than 4 times the stored bytes.
  Bytes nibbles(40000);
  uint64_t state = 1;
  // Shifting right by 60 keeps the top 4 bits, so each byte holds a value from 0 to 15.
  for (uint8_t& b : nibbles)
    b = static_cast<uint8_t>((state = state * 6364136223846793005u + 1) >> 60);
  Bytes packed;
  ASSERT_TRUE(zstd_encode(nibbles.data(), nibbles.size(), 3, &packed));
  // Stored size between a quarter and all of 40000: the section then exceeds the 17832-byte filter
  // of 8193 rows yet stays within 4 times its stored bytes.
  ASSERT_LT(packed.size(), nibbles.size());
  ASSERT_GE(packed.size() * 4, nibbles.size());
  const TestSection zstd_nibbles{SECTION_BLOOM, ZSTD, packed, nibbles.size(), {}};
  // Declares 16 << 17 = 2097152 plain bytes from a frame only a few bytes long.
  const TestSection rle_bloom{
      SECTION_BLOOM, ZSTD, velto_test::zstd_rle_frame(16, 0), 16u << 17, {}};
  // A column of 2^20 rows without data, whose zone map of `rows_per_chunk` chunks spans [0, 0].
  const auto zone_mapped = [](uint32_t rows_per_chunk) {
    TestNode n = velto_test::int64_column("z", 1u << 20);
    // 8192 rows per chunk give 128 chunks and a zone map of 8 + 16 × 128 = 2056 bytes. 8191 give
    // 129 chunks and 2072 bytes, which is past the 2056 the writer would store.
    const uint32_t chunks = ((1u << 20) + rows_per_chunk - 1) / rows_per_chunk;
    Bytes header;
    velto_test::put(&header, rows_per_chunk);
    velto_test::put(&header, chunks);
    // A header followed by zeros, so every chunk spans [0, 0].
    n.index_sections.push_back({SECTION_ZONE_MAP,
                                ZSTD,
                                velto_test::zstd_frame_of_zeros(header, uint64_t{chunks} * 16),
                                8 + uint64_t{chunks} * 16,
                                {}});
    return velto_test::one_row_group({std::move(n)}, 1u << 20);
  };
  struct Case {
    const char* what;
    std::function<TestFile()> file;
    int32_t code;
    std::string message;
  };
  const auto on_a = [](std::function<void(TestNode&)> change) {
    return [change] {
      TestFile f = indexed();
      change(f.row_groups[0].columns[0]);
      return f;
    };
  };
  const auto on_element = [](std::function<void(TestNode&)> change) {
    return [change] {
      TestFile f = indexed();
      change(f.row_groups[0].columns[1].children[0]);
      return f;
    };
  };
  const std::vector<Case> cases = {
      {"zone map of the writer's chunks for 2^20 rows", [=] { return zone_mapped(8192); }, kOk, ""},
      {"zone map of one chunk more", [=] { return zone_mapped(8191); }, kMalformed,
       "column 'z': compressed zone map decodes to 2072 bytes, more than 2056: the larger of the "
       "writer's for the row group's 1048576 rows and 4 times its 25 stored bytes"},
      // 2^20 stored values of 8,193 rows: their filter of 2 MiB is no longer taken on their word.
      {"bloom of 2 MiB for 2^20 stored values", on_a([=](TestNode& n) {
         // Raising data_length to 2^20 does not raise the cap, which follows the row group's 8193
         // rows.
         n.entry.selection_kind = 2;
         n.entry.vector_flags = 0;
         n.entry.data_length = 1u << 20;
         n.index_sections[1] = rle_bloom;
       }),
       kMalformed,
       "column 'a': compressed bloom section decodes to 2097152 bytes, more than 17832: the "
       "larger of the writer's for the row group's 8193 rows and 4 times its " +
           std::to_string(rle_bloom.stored.size()) + " stored bytes"},
      {"bloom past the rows' filter that its stored bytes hold",
       on_a([=](TestNode& n) { n.index_sections[1] = zstd_nibbles; }), kOk, ""},
      {"element column's bloom that its stored bytes hold",
       on_element([=](TestNode& n) { n.index_sections.push_back(zstd_nibbles); }), kOk, ""},
      {"element column's bloom past 4 times its stored bytes, whatever its length",
       on_element([=](TestNode& n) {
         // An element column's cap is 4 times its stored bytes alone; its declared length does not
         // count.
         n.entry.length = n.entry.data_length = 1u << 20;
         n.index_sections.push_back(rle_bloom);
       }),
       kMalformed,
       "column 'arr.element': compressed bloom section decodes to 2097152 bytes, more than 4 "
       "times its " +
           std::to_string(rle_bloom.stored.size()) + " stored bytes"},
      {"element column longer than the row group",
       on_element([](TestNode& n) { n.entry.length = n.entry.data_length = 1u << 30; }), kOk, ""},
      {"plain bloom of 1 MiB for 8,193 rows", on_a([](TestNode& n) {
         // A plain section is bounded by its stored bytes, so 1 MiB is accepted for 8193 rows.
         n.index_sections[1] = velto_test::plain(SECTION_BLOOM, Bytes(1 << 20, 7));
       }),
       kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = c.file().build();
    RowGroupMetadata md;
    const Status s = read_row_group_metadata(image.data(), image.size(), 0, &md);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
  }
}

// A compressed bloom as large as the largest filter of the column's 8,193 values reads; one
// byte more is refused.
TEST(ReadRowGroupMetadata, FlippedFooterBitAndCompressedBloom) {
  for (const uint64_t extra : {0, 1}) {
    TestFile f = indexed();
    // At exactly bloom_largest_payload_bytes(8193) the bloom reads, and one byte more is refused.
    const Bytes bloom(bloom_largest_payload_bytes(8193) + extra, 0x11);
    Bytes z;
    ASSERT_TRUE(zstd_encode(bloom.data(), bloom.size(), 1, &z));
    f.row_groups[0].columns[0].index_sections[1] = {SECTION_BLOOM, ZSTD, z, bloom.size(), {}};
    const Bytes image = f.build();
    RowGroupMetadata md;
    const Status s = read_row_group_metadata(image.data(), image.size(), 0, &md);
    EXPECT_EQ(s.code, extra == 0 ? kOk : kMalformed) << s.message;
  }
  TestFile f = indexed();
  // 17832 is that largest payload for 8193 rows, as the refusal messages above report.
  const Bytes bloom(17832, 0x11);
  Bytes z;
  ASSERT_TRUE(zstd_encode(bloom.data(), bloom.size(), 1, &z));
  f.row_groups[0].columns[0].index_sections[1] = {SECTION_BLOOM, ZSTD, z, bloom.size(), {}};
  Bytes image = f.build();
  RowGroupMetadata md;
  ASSERT_TRUE(read_row_group_metadata(image.data(), image.size(), 0, &md).ok());
  EXPECT_EQ(md.columns[0].bloom, bloom);

  FileMetadata fm;
  ASSERT_TRUE(read_metadata(image.data(), image.size(), &fm).ok());
  // Flips a bit inside row group 0's footer. read_metadata does not check that footer's checksum,
  // but read_row_group_metadata does.
  image[fm.row_groups[0].footer_offset + 60] ^= 4;
  EXPECT_TRUE(read_metadata(image.data(), image.size(), &fm).ok());
  const Status s = read_row_group_metadata(image.data(), image.size(), 0, &md);
  EXPECT_EQ(s.code, kChecksumMismatch);
  // rfind at position 0 returns 0 only when the message starts with that prefix.
  EXPECT_EQ(s.message.rfind("row group 0 footer checksum mismatch: recorded ", 0), 0u);
}

}  // namespace
}  // namespace velto
