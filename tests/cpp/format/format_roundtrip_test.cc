// Morsels written by FileWriter and read back: every physical type, nulls, every selection
// kind, strings inline, long and elided, nested arrays, several row groups, each codec, with
// and without read acceleration (which reorders stored values, so rows are compared).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format/read/reader.h"
#include "format/write/writer.h"
#include "tests/cpp/sample_images.h"
#include "vector/string_block.h"

namespace velto {
namespace {

// Reads bit row % 8 of byte row / 8, least significant bit first, so row 13 is bit 5 of byte 1. A
// null bitmap means every row is valid.
bool valid(const HalvekVector& v, uint32_t row) {
  return v.validity == nullptr || ((v.validity[row / 8] >> (row % 8)) & 1);
}

// A slot resolves in one of three ways. Inline bytes come from the slot itself. A slot whose
// offset is kElidedOffset renders as a placeholder carrying only its length, so two elided strings
// compare equal when their lengths match. Any other slot reads `length` bytes at `offset` in the
// block's arena.
std::string string_at(const HalvekVector& v, uint32_t stored) {
  const auto* block = static_cast<const StringBlock*>(v.data);
  const StringSlot& s = block->slots[stored];
  if (s.is_inline()) return std::string(reinterpret_cast<const char*>(s.inline_bytes()), s.length);
  if (s.offset == StringSlot::kElidedOffset) return "<elided " + std::to_string(s.length) + ">";
  return std::string(reinterpret_cast<const char*>(block->arena + s.offset), s.length);
}

// Row `row` of a column as text, so that columns of any layout compare alike.
std::string row_text(const HalvekVector& v, const VectorOwner* owner, uint32_t row) {
  // Validity is tested on the logical row before the selection maps it to a stored index, so a
  // null row never reads its selection entry.
  if (!valid(v, row)) return "null";
  // Values are fetched through the selection, so two columns whose stored order differs still
  // compare row by row.
  const uint32_t stored = v.selection[row];
  // Columns of type 101 render as "-", so only their validity and length take part in the
  // comparison.
  if (v.type == 101) return "-";
  if (is_string_type(v.type)) return string_at(v, stored);
  // A type-50 value is bit `stored` of a packed bitmap, read least significant bit first.
  if (v.type == 50) {
    return ((static_cast<const uint8_t*>(v.data)[stored / 8] >> (stored % 8)) & 1) ? "T" : "F";
  }
  // Row `stored` spans child rows [offsets[stored], offsets[stored + 1]), each rendered
  // recursively through the child owner. With offsets {0, 1, 1, 4}, row 1 is "[]" and row 2 lists
  // three elements. The owner must be non-null here.
  if (v.type == ARRAY) {
    const auto* offsets = static_cast<const int32_t*>(v.data);
    std::string out = "[";
    for (int32_t i = offsets[stored]; i < offsets[stored + 1]; ++i) {
      out += row_text(owner->child->vector, owner->child, static_cast<uint32_t>(i)) + ",";
    }
    return out + "]";
  }
  // Any other value renders as the hex of its raw bytes, so columns match only when their bytes
  // are identical. The width comes from the type and, when there is an owner, its logical
  // descriptor.
  const uint64_t width = fixed_item_width(v.type, owner ? owner->logical : nullptr);
  const auto* p = static_cast<const uint8_t*>(v.data) + stored * width;
  // Hex digits written in place: this runs for every row of every column and configuration.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * width, '0');
  for (uint64_t i = 0; i < width; ++i) {
    // High nibble first, so the byte 0x3c renders as "3c".
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// Type and length are asserted before the loop, so a shorter read column is never indexed past its
// end. The loop stops at the first differing row and names it.
void expect_same_rows(const MorselColumn& written, const MorselColumn& read) {
  ASSERT_EQ(read.vector.type, written.vector.type);
  ASSERT_EQ(read.vector.length, written.vector.length);
  for (uint32_t row = 0; row < written.vector.length; ++row) {
    ASSERT_EQ(row_text(read.vector, read.owner.get(), row),
              row_text(written.vector, written.owner.get(), row))
        << "row " << row;
  }
}

struct Config {
  const char* name;
  uint8_t codec;
  int32_t level;
  bool acceleration;
};

// Each configuration writes two row groups of the sample. Each group's morsel is compared row by
// row with the morsel the sample generator rebuilds for that group, and then its index metadata is
// checked.
TEST(RoundTrip, EveryColumnKindThroughTheWriter) {
  const Config configs[] = {{"plain", 0, 0, false},
                            {"zstd", 1, 3, false},
                            {"lz4", 2, 0, false},
                            {"accelerated", 0, 0, true},
                            {"accelerated zstd", 1, 1, true},
                            {"accelerated lz4", 2, 0, true}};
  constexpr uint32_t kRows = 20000;  // past the compression threshold and one zone-map chunk
  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    WriteOptions options;
    options.codec = config.codec;
    options.zstd_level = config.level;
    options.read_acceleration = config.acceleration;
    Status st;
    const std::vector<uint8_t> image = velto_test::write_sample(options, kRows, 2, &st);
    ASSERT_TRUE(st.ok()) << st.message;

    FileMetadata md;
    ASSERT_TRUE(read_metadata(image.data(), image.size(), &md).ok());
    // Both row groups hold kRows rows each.
    EXPECT_EQ(md.row_count, 2u * kRows);
    for (uint32_t g = 0; g < 2; ++g) {
      SCOPED_TRACE(g);
      const std::unique_ptr<velto_test::SampleMorsel> expected =
          velto_test::sample_morsel(kRows, g);
      CxxMorsel m;
      const Status s = read_morsel(image.data(), image.size(), g, {}, &m);
      ASSERT_TRUE(s.ok()) << s.message;
      ASSERT_EQ(m.names, expected->morsel.names);
      for (size_t c = 0; c < m.columns.size(); ++c) {
        SCOPED_TRACE(m.names[c]);
        expect_same_rows(expected->morsel.columns[c], m.columns[c]);
      }
      RowGroupMetadata rg;
      const Status r = read_row_group_metadata(image.data(), image.size(), g, &rg);
      ASSERT_TRUE(r.ok()) << r.message;
      ASSERT_EQ(rg.columns.size(), m.columns.size());
      // The first column's data begins exactly where the file directory places its row group.
      EXPECT_EQ(rg.columns[0].byte_offset, md.row_groups[g].byte_offset);
      // Index 15 is where the sample puts "i32". The name check stops a reordered sample from
      // silently testing another column.
      const ColumnMetadata& i32 = rg.columns[15];
      ASSERT_EQ(i32.name, "i32");
      EXPECT_EQ(i32.has_statistics, config.acceleration);
      // Three chunks, since ceil(20000 / 8192) = 3 at the 8192 rows per chunk that the writer's
      // zone maps use in the metadata tests.
      EXPECT_EQ(i32.chunks.size(), config.acceleration ? 3u : 0u);
      // A bloom filter is stored only when read acceleration is on.
      EXPECT_EQ(i32.bloom.empty(), !config.acceleration);
    }
  }
}

}  // namespace
}  // namespace velto
