// Hand-assembled file images for the reader tests and fuzz seeds. A TestFile describes row
// groups of column nodes and their sections; build() lays them out as the writer does, fills
// every slice, offset, length and checksum, and lets a case change one field at a chosen
// stage: before the checksums that cover it are computed (so that the reader gets past them
// to the check under test) or after everything (to break the checksums themselves).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/records.h"
#include "vector/string_block.h"
#include "vector/types.h"

namespace velto_test {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes bytes_of(const std::vector<T>& items) {
  Bytes b(items.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), items.data(), b.size());
  return b;
}

template <typename T>
void put(Bytes* b, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b->insert(b->end(), p, p + sizeof(T));
}

struct TestSection {
  uint16_t kind = velto::SECTION_DATA;
  uint16_t encoding = velto::PLAIN;
  Bytes stored;
  std::optional<uint64_t> plain_bytes;  // default: stored.size()
  // Runs on the directory record once it is filled in (before the footer is sealed).
  std::function<void(velto::SectionEntry&)> edit;
};

struct TestNode {
  std::string name;
  velto::ColumnEntry entry{};  // slices are filled in by build() unless keep_slices
  bool keep_slices = false;
  std::optional<LogicalType> logical;
  std::optional<velto::ColumnStatistics> statistics;
  std::vector<TestSection> sections;        // data slice
  std::vector<TestSection> index_sections;  // index slice
  std::vector<TestNode> children;
};

struct TestRowGroup {
  std::vector<TestNode> columns;
  std::optional<uint64_t> row_count;               // default: the first column's length, else 0
  std::function<void(Bytes& footer)> edit_footer;  // before its checksum
  std::function<void(velto::RowGroupEntry&)> edit_entry;  // before the file footer is sealed
};

struct TestFile {
  std::vector<TestRowGroup> row_groups;
  std::string writer_tag = "velto-test";
  std::optional<std::vector<TestNode>> schema;     // default: the first row group's columns
  std::function<void(Bytes& footer)> edit_footer;  // before the tail's checksum
  std::function<void(Bytes& image)> edit_image;    // last, nothing resealed
  Bytes build() const;
};

// Column nodes of the common shapes.
inline velto::ColumnEntry column_entry(uint32_t type, uint8_t kind, uint32_t length,
                                       uint32_t data_length) {
  velto::ColumnEntry e{};
  e.type = type;
  e.selection_kind = kind;
  e.length = length;
  e.data_length = data_length;
  e.vector_flags = kind == 1 ? 0x03 : 0;
  return e;
}

template <typename T>
TestNode dense_node(const std::string& name, uint32_t type, const std::vector<T>& values) {
  TestNode n;
  n.name = name;
  const auto count = static_cast<uint32_t>(values.size());
  n.entry = column_entry(type, 1, count, count);
  n.sections.push_back({velto::SECTION_DATA, velto::PLAIN, bytes_of(values), {}, {}});
  return n;
}

inline TestSection plain(uint16_t kind, Bytes stored) {
  return TestSection{kind, velto::PLAIN, std::move(stored), {}, {}};
}

// A string node of the given values (slots inline up to 12 bytes, else in one arena).
inline TestNode string_node(const std::string& name, const std::vector<std::string>& values,
                            uint32_t type = 60) {
  TestNode n;
  n.name = name;
  const auto count = static_cast<uint32_t>(values.size());
  n.entry = column_entry(type, 1, count, count);
  Bytes slots, arena;
  for (const std::string& v : values) {
    StringSlot s{};
    s.length = static_cast<uint32_t>(v.size());
    if (s.is_inline()) {
      std::memcpy(s.inline_bytes(), v.data(), v.size());
    } else {
      std::memcpy(s.prefix, v.data(), 4);
      s.offset = static_cast<uint32_t>(arena.size());
      arena.insert(arena.end(), v.begin(), v.end());
    }
    put(&slots, s);
  }
  n.entry.slot_count = count;
  n.entry.arena_used = arena.size();
  n.entry.arena_capacity = arena.size();
  n.sections.push_back(plain(velto::SECTION_SLOTS, slots));
  if (!arena.empty()) n.sections.push_back(plain(velto::SECTION_ARENA, arena));
  return n;
}

// Hand-made zstd frames. Each is one frame whose header carries its content size in 4 bytes
// (8 from 2^32 on), with a window of 128 KiB.
inline Bytes zstd_frame_header(uint64_t content_size) {
  const bool wide = content_size >> 32 != 0;
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, static_cast<uint8_t>(wide ? 0xC0 : 0x80), 0x38};
  for (int i = 0; i < (wide ? 8 : 4); ++i)
    f.push_back(static_cast<uint8_t>(content_size >> (8 * i)));
  return f;
}

// A frame that claims `content_size` bytes but holds one raw block of 4: 17 bytes in all, or
// 21 with the wide size.
inline Bytes zstd_frame_declaring(uint64_t content_size) {
  Bytes f = zstd_frame_header(content_size);
  f.insert(f.end(), {0x21, 0x00, 0x00, 1, 2, 3, 4});  // last block, raw, 4 bytes
  return f;
}

// A frame of `blocks` RLE blocks of 128 KiB of `byte`, zstd's largest ratio: 4 stored bytes a
// block.
inline Bytes zstd_rle_frame(uint32_t blocks, uint8_t byte) {
  Bytes f = zstd_frame_header(uint64_t{blocks} << 17);
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t header = (uint32_t{1} << 20) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    f.insert(f.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                       static_cast<uint8_t>(header >> 16), byte});
  }
  return f;
}

namespace detail {

inline void count_nodes(const TestNode& n, uint32_t* count) {
  ++*count;
  for (const TestNode& c : n.children) count_nodes(c, count);
}

inline void write_sections(Bytes* image, std::vector<TestSection> TestNode::*which, TestNode& n,
                           std::vector<velto::SectionEntry>* dir,
                           std::vector<std::function<void(velto::SectionEntry&)>>* edits,
                           bool data) {
  const auto first = static_cast<uint32_t>(dir->size());
  for (const TestSection& s : n.*which) {
    velto::SectionEntry e{};
    e.kind = s.kind;
    e.encoding = s.encoding;
    e.offset = image->size();
    e.stored_bytes = s.stored.size();
    e.plain_bytes = s.plain_bytes.value_or(s.stored.size());
    e.checksum = velto::checksum_xxh3_64(s.stored.data(), s.stored.size());
    image->insert(image->end(), s.stored.begin(), s.stored.end());
    dir->push_back(e);
    edits->push_back(s.edit);
  }
  if (!n.keep_slices) {
    const auto count = static_cast<uint32_t>(dir->size()) - first;
    if (data) {
      n.entry.first_section = first;
      n.entry.section_count = count;
    } else {
      n.entry.first_index_section = first;
      n.entry.index_section_count = count;
    }
  }
  for (TestNode& c : n.children) write_sections(image, which, c, dir, edits, data);
}

inline void write_entry(Bytes* footer, const TestNode& n) {
  velto::ColumnEntry e = n.entry;
  e.name_length = static_cast<uint32_t>(n.name.size());
  e.has_logical = n.logical.has_value() ? (e.has_logical ? e.has_logical : 1) : e.has_logical;
  e.child_count = static_cast<uint32_t>(n.children.size());
  e.statistics_length = n.statistics ? 48 : 0;
  put(footer, e);
  footer->insert(footer->end(), n.name.begin(), n.name.end());
  if (n.logical) put(footer, *n.logical);
  for (const TestNode& c : n.children) write_entry(footer, c);
}

inline void write_statistics(Bytes* footer, const TestNode& n) {
  if (n.statistics) put(footer, *n.statistics);
  for (const TestNode& c : n.children) write_statistics(footer, c);
}

inline void write_schema(Bytes* footer, const TestNode& n) {
  velto::SchemaRecord r{};
  r.field_id = n.entry.field_id;
  r.name_length = static_cast<uint32_t>(n.name.size());
  r.type = n.entry.type;
  r.has_logical = n.logical ? 1 : 0;
  r.child_count = static_cast<uint32_t>(n.children.size());
  put(footer, r);
  footer->insert(footer->end(), n.name.begin(), n.name.end());
  if (n.logical) put(footer, *n.logical);
  for (const TestNode& c : n.children) write_schema(footer, c);
}

inline void write_file_statistics(Bytes* footer, const TestNode& n) {
  if (n.statistics) {
    put(footer, uint32_t{48});
    put(footer, *n.statistics);
  } else {
    put(footer, uint32_t{0});
  }
  for (const TestNode& c : n.children) write_file_statistics(footer, c);
}

}  // namespace detail

inline Bytes TestFile::build() const {
  Bytes image;
  put(&image, velto::make_file_head());
  std::vector<velto::RowGroupEntry> directory;
  std::vector<TestRowGroup> groups = row_groups;
  uint64_t rows = 0;
  for (TestRowGroup& g : groups) {
    velto::RowGroupEntry entry{};
    entry.byte_offset = image.size();
    std::vector<velto::SectionEntry> dir;
    std::vector<std::function<void(velto::SectionEntry&)>> edits;
    for (TestNode& n : g.columns) {
      detail::write_sections(&image, &TestNode::sections, n, &dir, &edits, true);
    }
    for (TestNode& n : g.columns) {
      detail::write_sections(&image, &TestNode::index_sections, n, &dir, &edits, false);
    }
    for (size_t i = 0; i < dir.size(); ++i) {
      if (edits[i]) edits[i](dir[i]);
    }
    entry.byte_bytes = image.size() - entry.byte_offset;
    const uint64_t row_count =
        g.row_count.value_or(g.columns.empty() ? 0 : g.columns[0].entry.length);
    Bytes footer;
    velto::RowGroupFooterHeader h{};
    h.row_count = row_count;
    h.column_count = static_cast<uint32_t>(g.columns.size());
    h.section_count = static_cast<uint32_t>(dir.size());
    h.writer_tag_length = static_cast<uint32_t>(writer_tag.size());
    put(&footer, h);
    footer.insert(footer.end(), writer_tag.begin(), writer_tag.end());
    for (const TestNode& n : g.columns) detail::write_entry(&footer, n);
    for (const velto::SectionEntry& e : dir) put(&footer, e);
    for (const TestNode& n : g.columns) detail::write_statistics(&footer, n);
    if (g.edit_footer) g.edit_footer(footer);
    entry.row_count = row_count;
    entry.first_row = rows;
    entry.footer_offset = image.size();
    entry.footer_bytes = static_cast<uint32_t>(footer.size());
    entry.footer_checksum = velto::checksum_xxh3_64(footer.data(), footer.size());
    image.insert(image.end(), footer.begin(), footer.end());
    if (g.edit_entry) g.edit_entry(entry);
    rows += row_count;
    directory.push_back(entry);
  }
  Bytes footer;
  velto::FileFooterHeader h{};
  std::memcpy(h.magic, velto::kFileFooterMagic, 4);
  h.layout_version = 1;
  h.row_count = rows;
  h.row_group_count = static_cast<uint32_t>(directory.size());
  const std::vector<TestNode> none;
  const std::vector<TestNode>& nodes =
      this->schema ? *this->schema : (groups.empty() ? none : groups[0].columns);
  h.column_count = static_cast<uint32_t>(nodes.size());
  h.created_at_unix_us = 1234;
  h.writer_tag_length = static_cast<uint32_t>(writer_tag.size());
  put(&footer, h);
  footer.insert(footer.end(), writer_tag.begin(), writer_tag.end());
  for (const velto::RowGroupEntry& e : directory) put(&footer, e);
  for (const TestNode& n : nodes) detail::write_schema(&footer, n);
  for (size_t g = 0; g < groups.size(); ++g) {
    // Statistics follow the schema's nodes, taken from each row group's matching columns.
    const std::vector<TestNode>& stats = this->schema ? *this->schema : groups[g].columns;
    for (const TestNode& n : stats) detail::write_file_statistics(&footer, n);
  }
  if (edit_footer) edit_footer(footer);
  const uint64_t sum = velto::checksum_xxh3_64(footer.data(), footer.size());
  image.insert(image.end(), footer.begin(), footer.end());
  put(&image, velto::make_file_tail(static_cast<uint32_t>(footer.size()), sum));
  if (edit_image) edit_image(image);
  return image;
}

}  // namespace velto_test
