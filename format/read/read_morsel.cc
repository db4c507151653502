// Reading one row group as a morsel: every requested name is resolved before any column is
// read, and the morsel is written only once every column has been rebuilt.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/read/column_reader.h"
#include "format/read/file_footer.h"
#include "format/read/reader.h"
#include "format/read/row_group_footer.h"
#include "vector/keyed_hash.h"

namespace velto {

Status read_morsel(const void* buf, uint64_t size, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out) {
  PrologueResult p;
  VELTO_RETURN_IF_ERROR(read_prologue("read_morsel", out, buf, size, &p));
  return v1::read_morsel(static_cast<const uint8_t*>(buf), size, p.footer_offset, p.footer_length,
                         row_group, options, out);
}

namespace v1 {

Status read_morsel(const uint8_t* buf, uint64_t /*size*/, uint64_t footer_offset,
                   uint32_t footer_length, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out) {
  ParsedRowGroupFooter footer;
  RowGroupEntry entry{};
  VELTO_RETURN_IF_ERROR(
      parse_row_group_footer(buf, footer_offset, footer_length, row_group, &footer, &entry));
  const RowGroupView view = row_group_view(buf, entry, footer);

  std::vector<const ColumnNode*> chosen;
  if (options.columns.empty()) {
    chosen.reserve(footer.columns.size());
    for (const ColumnNode& node : footer.columns) chosen.push_back(&node);
  } else {
    // One table of the top-level names, the first column of each name winning, so that a
    // request for every column of a wide file costs its width, not the width squared. The
    // names are the file's to choose, so the table hashes them under a key of this process's:
    // under a public hash a file could give every name the same one.
    static const SipKey name_key = random_sip_key();
    std::unordered_map<std::string_view, const ColumnNode*, KeyedBytesHash> by_name(
        footer.columns.size(), KeyedBytesHash{name_key});
    for (const ColumnNode& node : footer.columns) by_name.try_emplace(node.name, &node);
    chosen.reserve(options.columns.size());
    for (const std::string& wanted : options.columns) {
      const auto match = by_name.find(wanted);
      if (match == by_name.end()) {
        return make_status(kReadMessageBuffer, kMalformed,
                           "requested column '%s' is not in this file", wanted.c_str());
      }
      chosen.push_back(match->second);
    }
  }

  const uint64_t rows = footer.header.row_count;
  VELTO_RETURN_IF_ERROR(check_reads_disjoint(view, footer.columns, chosen, rows));
  // A morsel counts its rows in 32 bits; without columns the row group's count is all it holds.
  if (chosen.empty() && rows > UINT32_MAX) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "row group %u declares %llu rows, more than the %u a morsel holds",
                       row_group, static_cast<unsigned long long>(rows), UINT32_MAX);
  }
  std::vector<MorselColumn> columns;
  std::vector<std::string> names;
  columns.reserve(chosen.size());
  names.reserve(chosen.size());
  for (const ColumnNode* node : chosen) {
    // Before the column is read: its length sizes what reading it allocates, so a wrong one
    // must fail before anything is allocated for it.
    if (node->entry.length != rows) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s' has %u rows but the file declares %llu", node->name.c_str(),
                         node->entry.length, static_cast<unsigned long long>(rows));
    }
    MorselColumn column;
    VELTO_RETURN_IF_ERROR(read_column(view, *node, &column));
    columns.push_back(std::move(column));
    names.push_back(node->name);
  }

  out->columns = std::move(columns);
  out->names = std::move(names);
  out->row_count = chosen.empty() ? static_cast<uint32_t>(rows) : 0;
  out->flag = 0;
  return Status::Ok();
}

}  // namespace v1
}  // namespace velto
