// The streaming writer: a complete file image built in the caller's byte vector, one row group
// at a time. Legal call order: begin, then add_row_group any number of times, then finish;
// the destructor may run in any state and never touches the caller's vector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/common/image_bytes.h"
#include "format/common/status.h"
#include "vector/owner.h"

namespace velto {

// Every choice the writer makes; a default-constructed record writes a plain, unaccelerated
// file with zero identity fields.
struct WriteOptions {
  bool read_acceleration = false;
  uint8_t codec = 0;                       // 0 none, 1 zstd, 2 lz4
  int32_t zstd_level = 0;                  // 1..22 with zstd, else 0
  std::vector<std::string> bloom_columns;  // empty: every column node is offered a filter
  double bloom_false_positive_rate = 0.05;
  std::vector<uint32_t> field_ids;  // empty, or one per top-level column
  uint8_t file_uuid[16] = {};
  uint64_t created_at_unix_us = 0;
  std::string writer_tag;
};

struct FileWriterState;

class FileWriter {
 public:
  FileWriter();
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Checks the options, empties *out and writes the head. The caller keeps *out alive and
  // unchanged until the writer is finished or destroyed.
  Status begin(const WriteOptions& options, ImageBytes* out);
  Status add_row_group(const CxxMorsel& morsel);
  // Appends the file footer and the tail; *out then holds the complete image.
  Status finish();
  uint32_t row_group_count() const;

 private:
  std::unique_ptr<FileWriterState> state_;
};

// begin, one row group and finish in one call.
Status write_morsel(const CxxMorsel& morsel, const WriteOptions& options, ImageBytes* out);

}  // namespace velto
