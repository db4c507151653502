// Reading one row group's footer: locating it through the file footer's directory, checking
// its checksum and parsing its column tree and section directory, then turning each column
// node, with its index sections, into the public metadata record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/common/cursor.h"
#include "format/common/metadata.h"
#include "format/common/records.h"
#include "format/common/status.h"
#include "format/read/column_node.h"
#include "format/read/file_footer.h"
#include "format/read/sections.h"

namespace velto {

struct ParsedRowGroupFooter {
  RowGroupFooterHeader header{};
  std::string writer_tag;
  std::vector<ColumnNode> columns;  // top-level nodes
  std::vector<SectionEntry> sections;
};

// Checks the whole file footer (footer_offset and footer_length as the prologue found them),
// keeping of it only row group `row_group`'s directory entry, which goes to `entry`; then
// parses that row group's footer into `out`, which starts empty. Refuses (Malformed) column
// nodes whose slices share a directory entry, and with hold_lengths a top-level column whose
// length is not the row group's row count, as each entry is parsed (read_morsel holds only the
// columns it reads, once it has chosen them).
Status parse_row_group_footer(const uint8_t* buf, uint64_t footer_offset, uint32_t footer_length,
                              uint32_t row_group, ParsedRowGroupFooter* out, RowGroupEntry* entry,
                              bool hold_lengths = false);

// The row group's data region and section directory, as its directory entry and footer give
// them (the file footer's checks keep the region inside the image).
inline RowGroupView row_group_view(const uint8_t* buf, const RowGroupEntry& entry,
                                   const ParsedRowGroupFooter& footer) {
  return RowGroupView{buf, entry.byte_offset, entry.byte_offset + entry.byte_bytes,
                      footer.sections};
}

Status parse_column_entry(FooterCursor& cursor, ColumnNode* node, uint32_t depth);

// The statistics blocks of the node and then of its descendants, in pre-order.
Status read_column_statistics(FooterCursor& cursor, ColumnNode& node);

// The node's metadata with its index sections decoded; `rows` is the row group's row count for
// a top-level node, which bounds what its compressed index sections decode to, and empty for
// an element column.
Status to_column_metadata(const ColumnNode& node, const RowGroupView& view,
                          std::optional<uint64_t> rows, ColumnMetadata* out);

}  // namespace velto
