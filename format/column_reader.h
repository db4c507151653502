// Rebuilding one column of a row group as a vector with a shared owner of every buffer it
// points to, after checking its header fields against each other and each section's size
// against what they require.
#pragma once

#include "format/row_group_footer.h"
#include "format/sections.h"
#include "format/status.h"
#include "vector/owner.h"

namespace velto {

// `out` is written only on success.
Status read_column(const RowGroupView& view, const ColumnNode& node, MorselColumn* out);

}  // namespace velto
