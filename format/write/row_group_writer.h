// Row-group assembly: the index sections after every data section, the row-group footer, the
// statistics slots the file footer keeps, and the file schema that every row group matches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/common/records.h"
#include "format/common/status.h"
#include "format/write/column_encoder.h"
#include "vector/owner.h"

namespace velto {

// One node of the file schema, taken from the first row group.
struct WriterSchemaEntry {
  uint32_t field_id = 0;
  std::string name;
  uint32_t type = 0;
  uint8_t has_logical = 0;  // 0 or 1
  uint8_t logical[kLogicalTypeBytes] = {};
  std::vector<WriterSchemaEntry> children;
};

// Writes the node's pending index sections, then its children's, recording its index slice.
void write_index_sections(SectionSink& sink, WriterColumnNode& node);

// The sections of the node's data and index slices and those of its descendants.
uint32_t count_sections(const WriterColumnNode& node);

// The node's column entry, name and descriptor, then its children's (pre-order).
void write_column_entries(ImageBytes* out, const WriterColumnNode& node);

// The node's 48 statistics bytes when it has them, then its children's.
void write_statistics_blocks(ImageBytes* out, const WriterColumnNode& node);

// One slot for the node, then one for each descendant.
void collect_row_group_statistics(const WriterColumnNode& node, std::vector<StatisticsSlot>* slots);

WriterSchemaEntry make_schema_entry(const WriterColumnNode& node);

// The first difference between the schema entry and this row group's node.
Status check_schema_column(const WriterSchemaEntry& entry, const WriterColumnNode& node,
                           uint32_t row_group);

// Refuses a column whose element columns nest deeper than readers accept, before anything of
// the row group is written.
Status check_column_depth(const MorselColumn& column, const std::string& name);

}  // namespace velto
