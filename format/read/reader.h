// The three readers of a file image held in memory. Each validates the head, the tail and
// the footer checksum before anything else, trusts nothing in the image, and writes its
// result only on success. The image is borrowed for the call; no result refers to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/common/metadata.h"
#include "format/common/status.h"
#include "vector/owner.h"

namespace velto {

struct ReadOptions {
  // Top-level columns to read, in the order wanted; empty means all, in file order. Names
  // are compared with the stored names byte for byte.
  std::vector<std::string> columns;
};

Status read_metadata(const void* buf, uint64_t size, FileMetadata* out);
Status read_row_group_metadata(const void* buf, uint64_t size, uint32_t row_group,
                               RowGroupMetadata* out);
Status read_morsel(const void* buf, uint64_t size, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

namespace v1 {

// Version-1 bodies: they trust footer_offset and footer_length as the prologue established
// them and do not consult size.
Status read_metadata(const uint8_t* buf, uint64_t size, uint64_t footer_offset,
                     uint32_t footer_length, FileMetadata* out);
Status read_row_group_metadata(const uint8_t* buf, uint64_t size, uint64_t footer_offset,
                               uint32_t footer_length, uint32_t row_group, RowGroupMetadata* out);
Status read_morsel(const uint8_t* buf, uint64_t size, uint64_t footer_offset,
                   uint32_t footer_length, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out);

}  // namespace v1
}  // namespace velto
