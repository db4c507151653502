// For the writer's tests: morsels built from test columns, and a plain walk over a written
// image that copies every footer field out at its stored offset, so that the tests compare
// bytes with the layout rather than with what a reader makes of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/image_bytes.h"
#include "format/common/records.h"
#include "test_columns.h"
#include "vector/owner.h"

namespace velto_test {

template <typename T>
T load_at(const std::vector<uint8_t>& image, uint64_t offset) {
  T v{};
  EXPECT_LE(offset + sizeof(T), image.size());
  if (offset + sizeof(T) <= image.size()) std::memcpy(&v, image.data() + offset, sizeof(T));
  return v;
}

// A column of a morsel: the test column's vector with an owner that carries the descriptor
// and, for ARRAY, the element column (the test columns keep the buffers).
struct ColumnSpec {
  ColumnSpec(const TestColumn* c, const LogicalType* l = nullptr, std::vector<ColumnSpec> e = {},
             bool with_owner = true)
      : column(c), logical(l), element(std::move(e)), owner(with_owner) {}

  const TestColumn* column;
  const LogicalType* logical;
  std::vector<ColumnSpec> element;  // one for ARRAY
  bool owner;                       // false: the column has no owner at all
};

inline VectorOwner make_owner(const ColumnSpec& spec) {
  VectorOwner owner;
  owner.vector = spec.column->vector;
  owner.logical = spec.logical;
  if (!spec.element.empty()) owner.child = new VectorOwner(make_owner(spec.element[0]));
  return owner;
}

inline MorselColumn morsel_column(const ColumnSpec& spec) {
  MorselColumn c;
  c.vector = spec.column->vector;
  if (spec.owner) c.owner = make_shared_owner(make_owner(spec));
  return c;
}

inline CxxMorsel make_morsel(const std::vector<std::pair<std::string, ColumnSpec>>& columns) {
  CxxMorsel m;
  for (const auto& [name, spec] : columns) {
    m.columns.push_back(morsel_column(spec));
    m.names.push_back(name);
  }
  return m;
}

struct ParsedColumn {
  velto::ColumnEntry entry{};
  std::string name;
  LogicalType logical{};
  std::vector<ParsedColumn> children;
};

struct ParsedRowGroup {
  velto::RowGroupEntry directory_entry{};
  velto::RowGroupFooterHeader header{};
  std::string writer_tag;
  std::vector<ParsedColumn> columns;
  std::vector<velto::SectionEntry> sections;
  std::vector<velto::ColumnStatistics> statistics;  // the blocks, in order
  uint64_t end = 0;                                 // offset after the statistics blocks
};

struct ParsedSchema {
  velto::SchemaRecord record{};
  std::string name;
  LogicalType logical{};
  std::vector<ParsedSchema> children;
};

struct ParsedFile {
  velto::FileTail tail{};
  uint64_t footer_offset = 0;
  velto::FileFooterHeader header{};
  std::string writer_tag;
  std::vector<ParsedRowGroup> row_groups;
  std::vector<ParsedSchema> schema;
  std::vector<std::vector<uint32_t>> statistics_lengths;  // per row group, per node
  std::vector<std::vector<velto::ColumnStatistics>> statistics;
  uint64_t end = 0;  // offset after the last statistics record
};

class ImageParser {
 public:
  explicit ImageParser(const std::vector<uint8_t>& image) : image_(image) {}

  ParsedFile parse() {
    ParsedFile f;
    if (image_.size() < velto::kMinFileBytes) {
      ADD_FAILURE() << "an image of " << image_.size() << " bytes";
      return f;
    }
    f.tail = load_at<velto::FileTail>(image_, image_.size() - velto::kFileTailBytes);
    f.footer_offset = image_.size() - velto::kFileTailBytes - f.tail.footer_bytes;
    EXPECT_EQ(f.tail.footer_checksum,
              velto::checksum_xxh3_64(image_.data() + f.footer_offset, f.tail.footer_bytes));
    pos_ = f.footer_offset;
    f.header = take<velto::FileFooterHeader>();
    f.writer_tag = take_string(f.header.writer_tag_length);
    for (uint32_t i = 0; i < f.header.row_group_count && pos_ < image_.size(); ++i) {
      ParsedRowGroup rg;
      rg.directory_entry = take<velto::RowGroupEntry>();
      f.row_groups.push_back(rg);
    }
    uint64_t nodes = 0;
    for (uint32_t i = 0; i < f.header.column_count && pos_ < image_.size(); ++i)
      f.schema.push_back(take_schema(&nodes));
    for (uint32_t g = 0; g < f.row_groups.size(); ++g) {
      std::vector<uint32_t> lengths;
      std::vector<velto::ColumnStatistics> stats;
      for (uint64_t n = 0; n < nodes && pos_ < image_.size(); ++n) {
        const auto length = take<uint32_t>();
        lengths.push_back(length);
        if (length == velto::kStatisticsRecordBytes)
          stats.push_back(take<velto::ColumnStatistics>());
        else
          pos_ += length;
      }
      f.statistics_lengths.push_back(lengths);
      f.statistics.push_back(stats);
    }
    f.end = pos_;
    for (ParsedRowGroup& rg : f.row_groups) parse_row_group(&rg);
    return f;
  }

 private:
  template <typename T>
  T take() {
    T v = load_at<T>(image_, pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::string take_string(uint64_t n) {
    EXPECT_LE(pos_ + n, image_.size());
    if (pos_ + n > image_.size()) return {};
    std::string s(reinterpret_cast<const char*>(image_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  ParsedSchema take_schema(uint64_t* nodes) {
    ++*nodes;
    ParsedSchema s;
    s.record = take<velto::SchemaRecord>();
    s.name = take_string(s.record.name_length);
    if (s.record.has_logical != 0) s.logical = take<LogicalType>();
    for (uint32_t i = 0; i < s.record.child_count && i < 64; ++i) {
      s.children.push_back(take_schema(nodes));
    }
    return s;
  }

  ParsedColumn take_column(uint64_t* with_statistics) {
    ParsedColumn c;
    c.entry = take<velto::ColumnEntry>();
    if (c.entry.statistics_length != 0) ++*with_statistics;
    c.name = take_string(c.entry.name_length);
    if (c.entry.has_logical != 0) c.logical = take<LogicalType>();
    for (uint32_t i = 0; i < c.entry.child_count && i < 64; ++i) {
      c.children.push_back(take_column(with_statistics));
    }
    return c;
  }

  void parse_row_group(ParsedRowGroup* rg) {
    const velto::RowGroupEntry& e = rg->directory_entry;
    EXPECT_EQ(e.footer_checksum,
              velto::checksum_xxh3_64(image_.data() + e.footer_offset, e.footer_bytes));
    pos_ = e.footer_offset;
    rg->header = take<velto::RowGroupFooterHeader>();
    rg->writer_tag = take_string(rg->header.writer_tag_length);
    uint64_t with_statistics = 0;
    for (uint32_t i = 0; i < rg->header.column_count && pos_ < image_.size(); ++i) {
      rg->columns.push_back(take_column(&with_statistics));
    }
    for (uint32_t i = 0; i < rg->header.section_count && pos_ < image_.size(); ++i) {
      rg->sections.push_back(take<velto::SectionEntry>());
    }
    for (uint64_t i = 0; i < with_statistics && pos_ < image_.size(); ++i) {
      rg->statistics.push_back(take<velto::ColumnStatistics>());
    }
    rg->end = pos_;
    EXPECT_EQ(rg->end, e.footer_offset + e.footer_bytes);
  }

  const std::vector<uint8_t>& image_;
  uint64_t pos_ = 0;
};

inline ParsedFile parse_image(const std::vector<uint8_t>& image) {
  return ImageParser(image).parse();
}
inline ParsedFile parse_image(const velto::ImageBytes& image) {
  return parse_image(std::vector<uint8_t>(image.begin(), image.end()));
}

// The stored bytes of a section.
inline std::vector<uint8_t> section_bytes(const std::vector<uint8_t>& image,
                                          const velto::SectionEntry& s) {
  EXPECT_LE(s.offset + s.stored_bytes, image.size());
  if (s.offset + s.stored_bytes > image.size()) return {};
  return {image.begin() + static_cast<ptrdiff_t>(s.offset),
          image.begin() + static_cast<ptrdiff_t>(s.offset + s.stored_bytes)};
}

}  // namespace velto_test
