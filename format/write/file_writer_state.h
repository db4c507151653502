// What a FileWriter keeps between calls: the options, the caller's image, the directory of
// row groups with their statistics, and the schema.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "format/common/records.h"
#include "format/write/row_group_writer.h"
#include "format/write/writer.h"

namespace velto {

struct FileWriterState {
  WriteOptions options;
  std::unordered_set<std::string> bloom_names;  // options.bloom_columns, for lookups
  ImageBytes* out = nullptr;                    // not owned
  uint8_t begun = 0;
  uint8_t finished = 0;
  std::vector<RowGroupEntry> row_groups;
  uint64_t total_rows = 0;
  std::vector<WriterSchemaEntry> schema;
  std::vector<std::vector<StatisticsSlot>> row_group_statistics;
};

// The schema record, name and descriptor of the entry, then its children (pre-order).
void write_schema_entry(ImageBytes* out, const WriterSchemaEntry& entry);

// Grows the image's capacity to hold `more` further bytes, so that appending does not copy
// what is already there; where it must grow, it takes `ahead` bytes more, at most as many as the
// image holds, so that the capacity stays within twice the image and what is being added.
// Only a hint: a reservation that fails leaves the image as it is.
void reserve_image(ImageBytes* out, uint64_t more, uint64_t ahead);

// The file footer and tail of `row_groups` row groups of the state's schema, or a little more.
uint64_t estimate_file_footer_bytes(const FileWriterState& state, uint64_t row_groups);

}  // namespace velto
