// Turns one column of a morsel into sections of the file image and the record that the
// row-group footer describes it with. Sections are appended straight from the vector's
// buffers; only codecs, packings, zone maps and bloom filters build temporaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "format/common/records.h"
#include "format/common/status.h"
#include "format/write/writer.h"
#include "vector/owner.h"

namespace velto {

// One row group's destination: the image (its size is the absolute offset of the next byte)
// and the section directory in the order sections were appended.
struct SectionSink {
  ImageBytes* out = nullptr;
  std::vector<SectionEntry> directory;
  uint8_t codec = 0;  // 0 none, 1 zstd, 2 lz4
  int32_t zstd_level = 0;
  // The names of the writer's bloom_columns, looked up in constant time; null or empty: every
  // column node is offered a filter.
  const std::unordered_set<std::string>* bloom_names = nullptr;
};

// A zone map or bloom filter held until every data section of the row group is written.
struct IndexSection {
  uint16_t kind = 0;
  std::vector<uint8_t> bytes;
};

// The writer's record of one column node. The leading 80 bytes are the column entry exactly
// as stored (reserved bytes zero), so the footer copies them as one block.
struct WriterColumnNode {
  uint32_t field_id = 0;
  uint32_t name_length = 0;
  uint32_t type = 0;
  uint8_t vector_flags = 0;
  uint8_t has_logical = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint32_t child_count = 0;
  uint32_t first_section = 0;
  uint32_t section_count = 0;
  uint32_t statistics_length = 0;
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;
  uint8_t payloads_elided = 0;
  uint8_t reserved0[3] = {};
  uint32_t first_index_section = 0;
  uint32_t index_section_count = 0;
  uint32_t reserved1 = 0;

  std::string name;
  uint8_t logical[kLogicalTypeBytes] = {};
  ColumnStatistics statistics;
  uint8_t has_statistics = 0;
  std::vector<IndexSection> index_sections;  // zone map first
  std::vector<WriterColumnNode> children;    // one for ARRAY

  // The stored column entry: the leading kColumnEntryBytes bytes.
  const uint8_t* entry_bytes() const { return reinterpret_cast<const uint8_t*>(this); }
};
static_assert(std::is_standard_layout_v<WriterColumnNode>);
static_assert(offsetof(WriterColumnNode, field_id) == offsetof(ColumnEntry, field_id));
static_assert(offsetof(WriterColumnNode, name_length) == offsetof(ColumnEntry, name_length));
static_assert(offsetof(WriterColumnNode, type) == offsetof(ColumnEntry, type));
static_assert(offsetof(WriterColumnNode, vector_flags) == offsetof(ColumnEntry, vector_flags));
static_assert(offsetof(WriterColumnNode, has_logical) == offsetof(ColumnEntry, has_logical));
static_assert(offsetof(WriterColumnNode, selection_kind) == offsetof(ColumnEntry, selection_kind));
static_assert(offsetof(WriterColumnNode, value_order) == offsetof(ColumnEntry, value_order));
static_assert(offsetof(WriterColumnNode, length) == offsetof(ColumnEntry, length));
static_assert(offsetof(WriterColumnNode, data_length) == offsetof(ColumnEntry, data_length));
static_assert(offsetof(WriterColumnNode, child_count) == offsetof(ColumnEntry, child_count));
static_assert(offsetof(WriterColumnNode, first_section) == offsetof(ColumnEntry, first_section));
static_assert(offsetof(WriterColumnNode, section_count) == offsetof(ColumnEntry, section_count));
static_assert(offsetof(WriterColumnNode, statistics_length) ==
              offsetof(ColumnEntry, statistics_length));
static_assert(offsetof(WriterColumnNode, slot_count) == offsetof(ColumnEntry, slot_count));
static_assert(offsetof(WriterColumnNode, arena_used) == offsetof(ColumnEntry, arena_used));
static_assert(offsetof(WriterColumnNode, arena_capacity) == offsetof(ColumnEntry, arena_capacity));
static_assert(offsetof(WriterColumnNode, payloads_elided) ==
              offsetof(ColumnEntry, payloads_elided));
static_assert(offsetof(WriterColumnNode, reserved0) == offsetof(ColumnEntry, reserved0));
static_assert(offsetof(WriterColumnNode, first_index_section) ==
              offsetof(ColumnEntry, first_index_section));
static_assert(offsetof(WriterColumnNode, index_section_count) ==
              offsetof(ColumnEntry, index_section_count));
static_assert(offsetof(WriterColumnNode, reserved1) == offsetof(ColumnEntry, reserved1));
static_assert(offsetof(WriterColumnNode, name) >= kColumnEntryBytes);

// Appends one section, first through the codec when it is on and the section is a plain data,
// validity, slots or arena section of at least kCompressionThreshold bytes. A compression
// that does not pay is recorded as PLAIN.
void write_section(SectionSink& sink, uint16_t kind, uint16_t encoding, const void* bytes,
                   uint64_t length, uint64_t plain_bytes);

// Appends bytes already in their stored form under `encoding`.
void append_section(SectionSink& sink, uint16_t kind, uint16_t encoding, const void* bytes,
                    uint64_t length, uint64_t plain_bytes);

// Validates the column, orders it and computes its statistics under read acceleration, and
// appends its data, validity and selection sections, then those of its element column. Zone
// map and bloom filter are left in node.index_sections. On failure the sections appended so
// far stay in the image and the node is partly filled.
Status encode_column(SectionSink& sink, const MorselColumn& column, const std::string& name,
                     uint32_t field_id, const WriteOptions& options, bool top_level,
                     WriterColumnNode& node);

// An upper bound of the plain bytes the column's sections take, element columns included, so
// that the image can be reserved once per row group.
uint64_t estimate_column_bytes(const MorselColumn& column, uint32_t depth_left);

}  // namespace velto
