// Rebuilding one column of a row group as a vector with a shared owner of every buffer it
// points to, after checking its header fields against each other and each section's size
// against what they require.
#pragma once

#include <cstdint>
#include <vector>

#include "format/common/status.h"
#include "format/read/row_group_footer.h"
#include "format/read/sections.h"
#include "vector/owner.h"

namespace velto {

// Before a read_morsel call reads any of the `chosen` top-level columns (nodes of `columns`,
// a name asked for twice chosen twice): refuses (Malformed) sections that the read would decode
// from shared stored bytes, each distinct column entry and its element columns counted once.
// Only the sections up to the first entry that the read refuses before decoding count, so a
// file that shares nothing before that entry gets that entry's own failure from the read.
Status check_reads_disjoint(const RowGroupView& view, const std::vector<ColumnNode>& columns,
                            const std::vector<const ColumnNode*>& chosen, uint64_t rows);

// `out` is written only on success.
Status read_column(const RowGroupView& view, const ColumnNode& node, MorselColumn* out);

}  // namespace velto
