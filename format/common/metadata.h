// What the metadata readers hand back: value records that the caller owns and that refer to
// nothing in the file image they were read from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/common/records.h"
#include "vector/types.h"

namespace velto {

// One chunk of a zone map. A chunk without a valid row holds min INT64_MAX and max INT64_MIN.
struct ZoneChunk {
  int64_t min_ordinal = 0;
  int64_t max_ordinal = 0;
};

// One column node of a row group, as its footer entry, index sections and statistics describe
// it; an ARRAY node has its element column as its one child.
struct ColumnMetadata {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;  // HalvekType
  bool has_logical = false;
  LogicalType logical{};  // the 12 stored bytes; zero when absent
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  // Extent of the node's data sections and those of its children; both 0 when there are none.
  uint64_t byte_offset = 0;
  uint64_t byte_bytes = 0;
  bool has_statistics = false;
  ColumnStatistics statistics;
  uint32_t chunk_rows = 0;  // rows per zone-map chunk; 0 without a zone map
  std::vector<ZoneChunk> chunks;
  std::vector<uint8_t> bloom;  // the stored bloom filter; empty when there is none
  std::vector<ColumnMetadata> children;
};

// One schema node of the file footer; an ARRAY entry has its element column as its one child.
struct SchemaEntry {
  std::string name;
  uint32_t field_id = 0;
  uint32_t type = 0;  // HalvekType
  bool has_logical = false;
  LogicalType logical{};  // the 12 stored bytes; zero when absent
  std::vector<SchemaEntry> children;
};

// A row group's directory entry (its checksum aside) and the statistics of every schema node
// in pre-order.
struct RowGroupInfo {
  uint64_t row_count = 0;
  uint64_t first_row = 0;
  uint64_t byte_offset = 0;
  uint64_t byte_bytes = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_bytes = 0;
  std::vector<StatisticsSlot> column_statistics;
};

struct FileMetadata {
  uint16_t version = 0;
  uint64_t row_count = 0;
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
  std::vector<SchemaEntry> columns;  // top-level entries in file order
  std::vector<RowGroupInfo> row_groups;
};

struct RowGroupMetadata {
  uint64_t row_count = 0;
  std::vector<ColumnMetadata> columns;  // top-level nodes in footer order
};

}  // namespace velto
