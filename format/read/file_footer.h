// Reading the file footer: the prologue that every reader runs first (head, tail and footer
// checksum), and the parser that checks every invariant of the footer before anything is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/common/cursor.h"
#include "format/common/metadata.h"
#include "format/common/records.h"
#include "format/common/status.h"

namespace velto {

// A bounded position inside the footer bytes being parsed.
using FooterCursor = Cursor;

// One schema entry as stored, with its name, descriptor (zero when absent) and children.
struct SchemaNode {
  SchemaRecord record{};
  std::string name;
  LogicalType logical{};
  std::vector<SchemaNode> children;
};

struct ParsedFileFooter {
  FileFooterHeader header{};
  std::string writer_tag;
  std::vector<RowGroupEntry> row_groups;
  std::vector<SchemaNode> schema;  // top-level entries
  // One vector per row group, one slot per schema node in pre-order.
  std::vector<std::vector<StatisticsSlot>> statistics;
};

// Where the prologue found the footer, and the file's version.
struct PrologueResult {
  uint16_t version = 0;
  uint64_t footer_offset = 0;
  uint32_t footer_length = 0;
};

// Argument, head, head-against-tail, tail and footer checksum checks, in that order. `entry`
// names the caller in the message of a null `out`.
Status read_prologue(const char* entry, const void* out, const void* buf, uint64_t size,
                     PrologueResult* result);

// Parses the footer_length bytes at `footer`, which lie at footer_offset in the file. `out`
// starts empty.
Status parse_file_footer(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset,
                         ParsedFileFooter* out);

// Makes every check of parse_file_footer, in its order, but keeps only the header and the
// directory entry of `row_group`; *entry is untouched when the file has no such row group.
// Nothing is allocated, so a read of one row group costs the footer's bytes once.
Status check_file_footer(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset,
                         uint32_t row_group, FileFooterHeader* header, RowGroupEntry* entry);

Status parse_schema_entry(FooterCursor& cursor, SchemaNode* node, uint32_t depth);

// The node itself and all its descendants.
uint32_t count_schema_nodes(const SchemaNode& node);

void to_schema_entry(const SchemaNode& node, SchemaEntry* out);

}  // namespace velto
