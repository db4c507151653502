// The two metadata readers over hand-assembled images: what they return, and a table of
// images broken one field at a time, each refused with its exact code and message, in the
// order the checks run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "format/reader.h"
#include "format/records.h"
#include "tests/cpp/format_image.h"

namespace velto {
namespace {

using velto_test::Bytes;
using velto_test::TestFile;
using velto_test::TestNode;
using velto_test::TestRowGroup;
using velto_test::TestSection;

// Length of the writer tag the test images carry, "velto-test", which sits between the file
// footer's header and the row group directory, so the offset helpers below add it.
constexpr size_t kTag = 10;  // "velto-test"

// Marks both bounds valid so a reader reports them; in two_groups, group 0 gets [1, 3] and group 1
// gets [4, 6].
ColumnStatistics stats(int64_t min, int64_t max) {
  ColumnStatistics s;
  s.flags = kStatMinValid | kStatMaxValid;
  s.min_ordinal = min;
  s.max_ordinal = max;
  return s;
}

// The offsets vector holds one entry more than the node has rows; {0, 1, 1, 4} gives 3 rows
// holding 1, 0 and 3 elements, which matches the 4 values of the element child.
TestNode array_node(const std::string& name, const std::vector<int32_t>& offsets,
                    TestNode element) {
  TestNode n;
  n.name = name;
  // The row count is the number of offsets minus one, so an empty offsets vector is not a valid
  // argument.
  const auto rows = static_cast<uint32_t>(offsets.size() - 1);
  n.entry = velto_test::column_entry(ARRAY, 1, rows, rows);
  n.sections.push_back(velto_test::plain(SECTION_DATA, velto_test::bytes_of(offsets)));
  n.children.push_back(std::move(element));
  return n;
}

// Two row groups of an int32 column with statistics and an ARRAY of int64 with a descriptor.
TestFile two_groups() {
  // Both groups have 3 rows each, so the file holds 6. Only "a" carries statistics, and the
  // descriptor sits on the nested element, so the readers must walk into children to find it.
  TestFile f;
  for (int g = 0; g < 2; ++g) {
    TestRowGroup rg;
    TestNode a = velto_test::dense_node<int32_t>(
        "a", 3, g == 0 ? std::vector<int32_t>{1, 2, 3} : std::vector<int32_t>{4, 5, 6});
    a.entry.field_id = 7;
    // For g = 1 this sets min 4 and max 6, continuing the ordinals of group 0.
    a.statistics = stats(g * 3 + 1, g * 3 + 3);
    TestNode element = velto_test::dense_node<int64_t>("arr.element", 4, {10, 20, 30, 40});
    // Only the -60 is checked on read-back, as offset_minutes.
    element.logical = LogicalType{3, 1, -60, 0, 0, {0, 0}, 0};
    rg.columns.push_back(std::move(a));
    rg.columns.push_back(array_node("arr", {0, 1, 1, 4}, std::move(element)));
    f.row_groups.push_back(std::move(rg));
  }
  return f;
}

TEST(ReadMetadata, ReturnsTheFooter) {
  const Bytes image = two_groups().build();
  // Filling the output with a stale tag and five columns beforehand shows that a successful read
  // replaces the output rather than appending to it.
  FileMetadata md;
  md.writer_tag = "stale";
  md.columns.resize(5);
  ASSERT_EQ(read_metadata(image.data(), image.size(), &md).message, "");
  EXPECT_EQ(md.version, 1);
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
    // There is one statistics slot per schema entry, nested ones included, in the order a, arr,
    // arr.element.
    ASSERT_EQ(info.column_statistics.size(), 3u);  // a, arr, arr.element
    EXPECT_EQ(info.column_statistics[0].present, 1);
    EXPECT_EQ(info.column_statistics[0].statistics.max_ordinal, 3 * g + 3);
    EXPECT_EQ(info.column_statistics[1].present, 0);
    EXPECT_EQ(info.column_statistics[2].present, 0);
  }
  // Row groups are laid out back to back. The first group's data starts right after the head, and
  // each later group's data starts right after the previous group's footer.
  EXPECT_EQ(md.row_groups[0].byte_offset, kFileHeadBytes);
  EXPECT_EQ(md.row_groups[1].byte_offset,
            md.row_groups[0].footer_offset + md.row_groups[0].footer_bytes);
}

// Offsets inside the file footer of the standard image.
size_t schema_at(size_t groups) {
  // The schema starts right after the directory, so schema_at(n) equals directory_at(n) for n row
  // groups.
  return kFileFooterHeaderBytes + kTag + kRowGroupEntryBytes * groups;
}
// Row group g's directory entry follows the header, the tag and g earlier entries.
size_t directory_at(size_t group) {
  return kFileFooterHeaderBytes + kTag + kRowGroupEntryBytes * group;
}
template <typename T>
void set_at(Bytes& b, size_t at, T v) {
  // Writes the raw bytes of v at any offset, aligned or not, over bytes that already exist.
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// Where the tail says the footer is.
std::pair<uint64_t, uint32_t> footer_of(const Bytes& image) {
  // The footer ends where the tail begins, so it starts footer_bytes before that point. The
  // function returns that start and the footer length.
  const FileTail t = load_file_tail(image.data() + image.size() - kFileTailBytes);
  return {image.size() - kFileTailBytes - t.footer_bytes, t.footer_bytes};
}

// Some messages embed offsets or checksums known only once the image is built, so the expected
// message is a function of the final image.
struct MetadataCase {
  const char* what;
  std::function<void(TestFile&)> change;
  int32_t code;
  std::function<std::string(const Bytes&)> message;
};

// Wraps a fixed message so that it ignores the image.
std::function<std::string(const Bytes&)> text(std::string s) {
  return [s](const Bytes&) { return s; };
}

// snprintf stops at the buffer size, so an expected message longer than 699 characters would come
// out cut short.
std::string format(const char* f, auto... args) {
  char buf[700];
  std::snprintf(buf, sizeof(buf), f, args...);
  return buf;
}

// edit_image changes the finished image, while this hook changes only the file footer. The cases
// using this hook expect the structural error rather than a checksum mismatch.
void edit_file_footer(TestFile& f, std::function<void(Bytes&)> edit) {
  f.edit_footer = std::move(edit);
}

// The entries follow the order the reader checks in: head, tail, footer size, checksum, footer
// header, directory, schema, then statistics. An earlier check that fired first would change the
// expected code.
const std::vector<MetadataCase>& metadata_cases() {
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
         // Writes 0xFFFFFF as the footer length into the first four bytes of the 24-byte tail. The
         // expected room is the image less the 16-byte head and the 24-byte tail.
         f.edit_image = [](Bytes& b) { set_at<uint32_t>(b, b.size() - 24, 0xFFFFFF); };
       },
       kTruncated,
       [](const Bytes& b) {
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
         // The writer tag length is the u32 at offset 48. The bytes left for the tag are the
         // footer length minus the 56-byte header.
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
         // The room for entries is what follows the header and the 10-byte tag.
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
         // 15 is one byte inside the 16-byte head.
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.byte_offset = 15; };
       },
       kMalformed, text("row group 0: data region starts at 15, inside the 16-byte head")},
      {"data region wraps",
       [](TestFile& f) {
         // 16 plus 2^64 - 1 wraps to 15. The message reports the wrapped end rather than a huge
         // one.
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
         // Moves the footer back one byte, so it begins at the last byte of the data.
         f.row_groups[0].edit_entry = [](RowGroupEntry& e) { e.footer_offset -= 1; };
       },
       kMalformed,
       [](const Bytes& b) {
         uint64_t end;
         // Reads the u64 at offset 24 of entry 0. The data starts at 16, so the data region ends
         // at this value plus 16.
         std::memcpy(&end, b.data() + footer_of(b).first + directory_at(0) + 24, 8);
         return format(
             "row group 0: its footer at %llu overlaps its own data region, which ends "
             "at %llu",
             (unsigned long long)(end + 16 - 1), (unsigned long long)(end + 16));
       }},
      {"footer past the file footer",
       [](TestFile& f) {
         // One extra byte makes group 1's footer, the last before the file footer, reach into the
         // file footer.
         f.row_groups[1].edit_entry = [](RowGroupEntry& e) { e.footer_bytes += 1; };
       },
       kMalformed,
       [](const Bytes& b) {
         RowGroupEntry e;
         // The message reads the edited entry back from the image, so its span reflects the edit.
         std::memcpy(&e, b.data() + footer_of(b).first + directory_at(1), sizeof(e));
         return format(
             "row group 1: its footer spans [%llu, %llu) which runs past the file "
             "footer at %llu",
             (unsigned long long)e.footer_offset,
             (unsigned long long)(e.footer_offset + e.footer_bytes),
             (unsigned long long)footer_of(b).first);
       }},
      {"row count",
       [](TestFile& f) { edit_file_footer(f, [](Bytes& b) { set_at<uint64_t>(b, 8, 7); }); },
       kMalformed, text("file declares 7 rows but its row groups hold 6")},
      {"columns past the footer",
       [](TestFile& f) {
         // The u32 at offset 20 is the column count. The room for columns is what follows the two
         // directory entries.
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
         // The u32 at offset 4 of the first schema record is its name length. Room is counted
         // after the record's 20 fixed bytes.
         edit_file_footer(f, [](Bytes& b) { set_at<uint32_t>(b, schema_at(2) + 4, 5000); });
       },
       kTruncated,
       [](const Bytes& b) {
         return format("schema entry name claims %u bytes but only %zu remain in the file footer",
                       5000u, footer_of(b).second - schema_at(2) - 20);
       }},
      {"schema descriptor cut short",
       [](TestFile& f) {
         f.edit_footer = [](Bytes& b) {
           // Keeping one column limits the schema to "a".
           set_at<uint32_t>(b, 20, 1);
           b[schema_at(2) + 12] = 2;  // "a" now claims a descriptor
           // Ends the footer 5 bytes after "a"'s 21 bytes, too few for its descriptor.
           b.resize(schema_at(2) + 21 + 5);
         };
       },
       kTruncated,
       text("schema entry 'a' declares a logical type descriptor but the file footer ends before "
            "it")},
      {"ARRAY schema entry with two children",
       [](TestFile& f) {
         // "arr"'s record starts after "a"'s 21 bytes. Offset 16 in a record holds child_count.
         f.edit_footer = [](Bytes& b) { set_at<uint32_t>(b, schema_at(2) + 21 + 16, 2); };
       },
       kMalformed,
       text("schema entry 'arr' is ARRAY with child_count 2; exactly one child is required")},
      {"schema entry with a child but not ARRAY",
       [](TestFile& f) {
         // "a" is type 3, not ARRAY, so any child count other than zero is refused.
         f.edit_footer = [](Bytes& b) { set_at<uint32_t>(b, schema_at(2) + 16, 1); };
       },
       kMalformed, text("schema entry 'a' has child_count 1 but type 3 is not ARRAY")},
      {"schema at depth 33",
       [](TestFile& f) {
         // Wrapping the leaf in 33 ARRAY parents puts 33 levels above it, one past the 32 the
         // reader allows.
         TestNode leaf = velto_test::dense_node<int32_t>("leaf", 3, {1});
         for (int d = 0; d < 33; ++d) {
           TestNode parent;
           parent.name = "d";
           parent.entry = velto_test::column_entry(ARRAY, 1, 1, 1);
           parent.children.push_back(std::move(leaf));
           leaf = std::move(parent);
         }
         // Replaces the schema the row groups would give, so only this chain is written.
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

TEST(ReadMetadata, RefusesEachBrokenField) {
  for (const MetadataCase& c : metadata_cases()) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh image so that edits do not pile up.
    TestFile f = two_groups();
    c.change(f);
    const Bytes image = f.build();
    FileMetadata md;
    // A refused read must leave the output as it was, which the tag checks.
    md.writer_tag = "untouched";
    const Status s = read_metadata(image.data(), image.size(), &md);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message(image));
    EXPECT_EQ(md.writer_tag, "untouched");
    // The row-group reader runs the same prologue and file-footer checks first.
    RowGroupMetadata rg;
    // Asking for group 0 still meets every file-level refusal with the same code and message.
    const Status r = read_row_group_metadata(image.data(), image.size(), 0, &rg);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, s.message);
  }
}

TEST(ReadMetadata, Arguments) {
  const Bytes image = two_groups().build();
  FileMetadata md;
  // A null output is reported before the buffer is looked at, even when the buffer is null and
  // empty.
  EXPECT_EQ(read_metadata(nullptr, 0, nullptr).message, "read_metadata: out is null");
  EXPECT_EQ(read_row_group_metadata(nullptr, 0, 0, nullptr).message,
            "read_row_group_metadata: out is null");
  const Status null_buf = read_metadata(nullptr, 100, &md);
  EXPECT_EQ(null_buf.code, kMalformed);
  EXPECT_EQ(null_buf.message, "file buffer is null");
  // 96 bytes is the smallest size accepted, so 95 is refused as truncated.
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
    // Slot a of group 0 gets an 8-byte record, shorter than 48. The fields it omits read as zero,
    // so min_ordinal is 0.
    velto_test::put(&b, uint32_t{8});
    velto_test::put(&b, uint64_t{0x0000000000000003});  // flags min|max, reserved 0
    // Slot arr gets 100 bytes of 0x11, longer than 48. The first 48 bytes are read, so sum_hi
    // becomes all 0x11 bytes, and the rest are skipped.
    velto_test::put(&b, uint32_t{100});
    b.insert(b.end(), 100, 0x11);
    // These are zero lengths for arr.element in group 0 and for all three slots of group 1.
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
  // A zero length marks a slot absent, even for "a", which was built with statistics.
  for (const StatisticsSlot& slot : md.row_groups[1].column_statistics) EXPECT_EQ(slot.present, 0);
}

}  // namespace
}  // namespace velto
