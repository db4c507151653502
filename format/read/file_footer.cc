// The read prologue, the file-footer parser and the file-metadata reader. Each field is copied
// out of the image once, through a bounded cursor, and only the copy is tested and kept.
#include "format/read/file_footer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "format/common/checksum.h"
#include "format/read/framing.h"
#include "format/read/reader.h"
#include "vector/types.h"

namespace velto {

namespace {

using ull = unsigned long long;

// Builds a Malformed status from fixed text, for the checks whose message needs no values
// formatted into it.
Status malformed(const char* text) {
  return make_status_text(kMalformed, text);
}

// Reads one statistics record into `slot`: a u32 length and that many bytes, of which the
// first 48 at most are the record (the rest of the record stays zero). A null slot: the record
// is checked and stepped over.
Status read_statistics_record(FooterCursor& cursor, uint32_t row_group, uint32_t node,
                              StatisticsSlot* slot) {
  // The u32 length comes first; a footer that ends before it fails here, naming the row group
  // whose records ran out.
  uint32_t length = 0;
  if (!cursor.u32(&length)) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "file footer ends inside row group %u's statistics", row_group);
  }
  // A zero-length record means the column has no statistics in this row group: the slot is not
  // touched and is not marked present.
  if (length == 0) return Status::Ok();
  // Proving the length against what remains before taking the span is what lets the span below go
  // untested: it can never reach past the footer.
  if (length > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "row group %u column %u declares %u statistics bytes but only %zu remain "
                       "in the file footer",
                       row_group, node, length, cursor.remaining());
  }
  const uint8_t* bytes = nullptr;
  cursor.span(length, &bytes);
  if (slot == nullptr) return Status::Ok();
  // The cursor has already stepped over all `length` bytes, so a longer record skips its tail. For
  // example, a 60-byte record fills the statistics from its first 48 and the next record starts 60
  // bytes on; a 20-byte record fills only the first 20.
  std::memcpy(&slot->statistics, bytes, std::min<size_t>(length, sizeof(ColumnStatistics)));
  slot->present = 1;
  return Status::Ok();
}

// One schema entry and its descendants, counted into *nodes. A null node: every check is made,
// but nothing is kept.
Status walk_schema_entry(FooterCursor& cursor, SchemaNode* node, uint32_t depth, uint32_t* nodes) {
  // Depth is checked before the record is read, so a chain of nested ARRAY entries stops with a
  // Malformed status instead of recursing without bound.
  if (depth > kMaxNestingDepth) {
    return malformed("schema nesting exceeds 32 levels; refusing to recurse further");
  }
  SchemaRecord r;
  if (!cursor.record(&r)) {
    return make_status_text(kTruncated, "file footer ends inside a schema entry");
  }
  // The name length is checked against the bytes left before the span is taken, as the statistics
  // length is, so the span stays inside the footer.
  if (r.name_length > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "schema entry name claims %u bytes but only %zu remain in the file footer",
                       r.name_length, cursor.remaining());
  }
  const uint8_t* name_bytes = nullptr;
  cursor.span(r.name_length, &name_bytes);
  // Messages print the name up to its first zero byte; it is copied only for one.
  const auto name = [&] {
    return std::string(reinterpret_cast<const char*>(name_bytes), r.name_length);
  };
  LogicalType logical{};
  // The descriptor record follows the name only when has_logical is nonzero; otherwise `logical`
  // stays value-initialised and is kept as such.
  if (r.has_logical != 0 && !cursor.record(&logical)) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "schema entry '%s' declares a logical type descriptor but the file footer "
                       "ends before it",
                       name().c_str());
  }
  // These two checks tie child_count to the type: an ARRAY has exactly one child and every other
  // type none, so the recursion below reads child_count subtrees only for arrays.
  const bool is_array = physical_type_traits(r.type).kind == ValueKind::kArray;
  if (is_array && r.child_count != 1) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "schema entry '%s' is ARRAY with child_count %u; exactly one child is "
                       "required",
                       name().c_str(), r.child_count);
  }
  if (!is_array && r.child_count != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "schema entry '%s' has child_count %u but type %u is not ARRAY",
                       name().c_str(), r.child_count, r.type);
  }
  // Every entry is counted, nested ones included, before its children are walked. The total sizes
  // each row group's statistics, which hold one record per node.
  ++*nodes;
  if (node != nullptr) {
    node->record = r;
    node->name.assign(reinterpret_cast<const char*>(name_bytes), r.name_length);
    node->logical = logical;
    // The children are sized before the recursion, and this node's vector is not resized again, so
    // each &node->children[i] handed down stays valid.
    node->children.resize(r.child_count);
  }
  // The footer stores the tree in preorder: a record, its name, its optional descriptor, then each
  // child's whole subtree in turn.
  for (uint32_t i = 0; i < r.child_count; ++i) {
    VELTO_RETURN_IF_ERROR(walk_schema_entry(cursor, node != nullptr ? &node->children[i] : nullptr,
                                            depth + 1, nodes));
  }
  return Status::Ok();
}

// The directory entry's checks, in their order: which one the entry fails, 0 when none. Kept
// apart from the messages so that the walk over thousands of entries makes no Status for each.
enum DirectoryFault {
  // Zero, so a caller can test `fault != kEntrySound` and make a Status only for the one entry
  // that fails.
  kEntrySound = 0,
  kEntryReserved,
  kEntryFirstRow,
  kEntryInHead,
  kEntryDataPastFooter,
  kEntryZeroFooter,
  kEntryFooterOverlapsData,
  kEntryFooterPastFooter,
  kEntryRowsPastCount,
};

// `rows` is the sum of the row counts of the entries before this one, and `limit` is where the
// file footer starts. Once the earlier checks pass, an entry with byte_offset 4096, byte_bytes
// 1000 and footer_offset 5000 fails as kEntryFooterOverlapsData, because its data ends at 5096.
inline DirectoryFault directory_fault(const RowGroupEntry& e, uint64_t rows, uint64_t limit) {
  if (e.reserved != 0) return kEntryReserved;
  if (e.first_row != rows) return kEntryFirstRow;
  if (e.byte_offset < kFileHeadBytes) return kEntryInHead;
  if (!range_within(e.byte_offset, e.byte_bytes, limit)) return kEntryDataPastFooter;
  if (e.footer_bytes == 0) return kEntryZeroFooter;
  if (e.footer_offset < e.byte_offset + e.byte_bytes) return kEntryFooterOverlapsData;
  if (!range_within(e.footer_offset, e.footer_bytes, limit)) return kEntryFooterPastFooter;
  // The walk adds the entry's rows next; a sum past 2^64 - 1 would wrap to a small count.
  if (e.row_count > UINT64_MAX - rows) return kEntryRowsPastCount;
  return kEntrySound;
}

// Runs only for an entry that already failed, turning the fault code into its message; the numbers
// it prints are those directory_fault tested.
Status directory_fault_status(DirectoryFault fault, const RowGroupEntry& e, uint32_t i,
                              uint64_t rows, uint64_t limit) {
  const uint64_t data_end = e.byte_offset + e.byte_bytes;  // printed as computed
  switch (fault) {
    case kEntrySound:
      break;
    case kEntryReserved:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u: reserved bytes are %u, not 0", i, e.reserved);
    case kEntryFirstRow:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u declares first_row %llu but the row groups before it "
                         "hold %llu rows",
                         i, ull(e.first_row), ull(rows));
    case kEntryInHead:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u: data region starts at %llu, inside the %zu-byte head", i,
                         ull(e.byte_offset), kFileHeadBytes);
    case kEntryDataPastFooter:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u: data region spans [%llu, %llu) which runs past the file "
                         "footer at %llu",
                         i, ull(e.byte_offset), ull(data_end), ull(limit));
    case kEntryZeroFooter:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u declares a zero-byte footer, which cannot hold even its "
                         "header",
                         i);
    case kEntryFooterOverlapsData:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u: its footer at %llu overlaps its own data region, which "
                         "ends at %llu",
                         i, ull(e.footer_offset), ull(data_end));
    case kEntryFooterPastFooter:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u: its footer spans [%llu, %llu) which runs past the file "
                         "footer at %llu",
                         i, ull(e.footer_offset), ull(e.footer_offset + e.footer_bytes),
                         ull(limit));
    case kEntryRowsPastCount:
      return make_status(kReadMessageBuffer, kMalformed,
                         "row group %u declares %llu rows, which with the %llu rows before it "
                         "pass 2^64 - 1",
                         i, ull(e.row_count), ull(rows));
  }
  // Reached only for kEntrySound, which has no message.
  return Status::Ok();
}

}  // namespace

// The checks run in order: out, buffer, size, head magic and reserved bytes, head and tail
// agreement, the tail's footer bounds, then the footer checksum. *result is written only after all
// of them pass.
Status read_prologue(const char* entry, const void* out, const void* buf, uint64_t size,
                     PrologueResult* result) {
  // `entry` names the public call in the message, so the caller sees which entry point got a null
  // out.
  if (out == nullptr) {
    return make_status(kReadMessageBuffer, kMalformed, "%s: out is null", entry);
  }
  if (buf == nullptr) return malformed("file buffer is null");
  // The size check comes before any load, so that both the head and the tail are read from within
  // the image.
  if (size < kMinFileBytes) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "object is %zu bytes; the smallest well-formed .velto file is %zu",
                       static_cast<size_t>(size), static_cast<size_t>(kMinFileBytes));
  }
  const auto* image = static_cast<const uint8_t*>(buf);
  const FileHead head = load_file_head(image);
  if (std::memcmp(head.magic, kMagic, sizeof(kMagic)) != 0) {
    return make_status_text(kNotVelto, "not a .velto file (head magic mismatch)");
  }
  if (head.reserved != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "head reserved bytes are %llu, not 0 — either the file is corrupt or it "
                       "was written by a version this build has misidentified",
                       ull(head.reserved));
  }
  // The tail is the last kFileTailBytes of the image. Its version, endianness and checksum
  // algorithm must match the head's, field by field.
  const FileTail tail = load_file_tail(image + size - kFileTailBytes);
  if (head.version != tail.version || head.endianness != tail.endianness ||
      head.checksum_algorithm != tail.checksum_algorithm) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "head and tail disagree (version %u/%u, endianness %u/%u, checksum %u/%u) "
                       "— the file is inconsistent with itself",
                       head.version, tail.version, head.endianness, tail.endianness,
                       head.checksum_algorithm, tail.checksum_algorithm);
  }
  uint64_t footer_offset = 0;
  // check_tail derives where the footer starts. The checksum below is taken over exactly
  // tail.footer_bytes from that offset.
  VELTO_RETURN_IF_ERROR(check_tail(tail, size, &footer_offset));
  // The whole footer is hashed before any of it is parsed, so that every offset the parsers read
  // comes from bytes whose checksum matched.
  const uint64_t computed = checksum_xxh3_64(image + footer_offset, tail.footer_bytes);
  if (computed != tail.footer_checksum) {
    return make_status(kReadMessageBuffer, kChecksumMismatch,
                       "footer checksum mismatch: recorded %llu, computed %llu — the directory is "
                       "corrupt and every offset in it is suspect",
                       ull(tail.footer_checksum), ull(computed));
  }
  // The footer's length and offset here are what parse_file_footer and check_file_footer are later
  // given.
  result->version = tail.version;
  result->footer_offset = footer_offset;
  result->footer_length = tail.footer_bytes;
  return Status::Ok();
}

// Walks one entry with a count that is then dropped; the callers that need the node total keep
// their own.
Status parse_schema_entry(FooterCursor& cursor, SchemaNode* node, uint32_t depth) {
  uint32_t nodes = 0;
  return walk_schema_entry(cursor, node, depth, &nodes);
}

// Counts a node and its subtree in the order the walk counted them; an ARRAY with one leaf child
// gives 2.
uint32_t count_schema_nodes(const SchemaNode& node) {
  uint32_t n = 1;
  for (const SchemaNode& child : node.children) n += count_schema_nodes(child);
  return n;
}

// Copies the parsed tree into the public entry recursively, turning the stored has_logical byte
// into a bool.
void to_schema_entry(const SchemaNode& node, SchemaEntry* out) {
  out->name = node.name;
  out->field_id = node.record.field_id;
  out->type = node.record.type;
  out->has_logical = node.record.has_logical != 0;
  out->logical = node.logical;
  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    to_schema_entry(node.children[i], &out->children[i]);
  }
}

namespace {

// Every check of the file footer, in its order. With `all`, everything in it is kept there;
// without, only the header and the directory entry of `row_group`, when the file has one, go
// to *header and *entry, and nothing is allocated: a read of one row group of a file of
// thousands pays for the footer's bytes once, not for a parsed copy of them.
Status walk_file_footer(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset,
                        ParsedFileFooter* all, uint32_t row_group, FileFooterHeader* header,
                        RowGroupEntry* entry) {
  // `h` aliases *header, so the caller's header holds the fields that the checks below read.
  FooterCursor cursor(footer, footer_length);
  FileFooterHeader& h = *header;
  if (!cursor.record(&h)) {
    return make_status_text(kTruncated, "file footer is too small to hold its header");
  }
  if (std::memcmp(h.magic, kFileFooterMagic, sizeof(kFileFooterMagic)) != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "file footer magic is 0x%08X, not 0x%08X. This is almost certainly a "
                       ".velto file written before row groups were packed into files, when one "
                       "file WAS one row group; v1 was draft and its layout changed. Regenerate "
                       "the file with the current writer.",
                       load_u32_le(h.magic), load_u32_le(kFileFooterMagic));
  }
  if (h.layout_version != kFooterLayoutVersion) {
    return make_status(kReadMessageBuffer, kUnsupportedVersion,
                       "file footer declares layout version %u; this build implements %u",
                       h.layout_version, kFooterLayoutVersion);
  }
  if (h.reserved0 != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "file footer header reserved bytes are %u, not 0", h.reserved0);
  }
  if (h.writer_tag_length > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "file writer tag claims %u bytes but only %zu remain in the file footer",
                       h.writer_tag_length, cursor.remaining());
  }
  const uint8_t* tag = nullptr;
  cursor.span(h.writer_tag_length, &tag);
  // The writer tag is copied only when everything is kept; the header-only walk just steps over
  // its bytes.
  if (all != nullptr)
    all->writer_tag.assign(reinterpret_cast<const char*>(tag), h.writer_tag_length);
  // Refused before the directory is read, so a file with no row groups never reaches the walk over
  // entries.
  if (h.row_group_count == 0) {
    return malformed(
        "file declares 0 row groups; a .velto file with no row groups describes no "
        "data");
  }
  // The product is taken in 64 bits, so a count near 2^32 cannot wrap. Refusing counts whose
  // entries could not fit keeps the resize below from allocating for a count that the footer
  // cannot back.
  if (uint64_t{h.row_group_count} * kRowGroupEntryBytes > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "file claims %u row groups, which cannot fit in its remaining %zu footer "
                       "bytes",
                       h.row_group_count, cursor.remaining());
  }
  if (all != nullptr) all->row_groups.resize(h.row_group_count);
  // `rows` is what each entry's first_row must equal. With row groups of 100 and 250 rows, the
  // second must declare first_row 100 and a third 350.
  uint64_t rows = 0;
  for (uint32_t i = 0; i < h.row_group_count; ++i) {
    RowGroupEntry e{};  // the record below always fills it; zeroed so that no build warns
    // The size check above covers every entry's bytes, so the record is read without testing its
    // result.
    cursor.record(&e);
    if (const DirectoryFault fault = directory_fault(e, rows, footer_offset);
        fault != kEntrySound) {
      return directory_fault_status(fault, e, i, rows, footer_offset);
    }
    rows += e.row_count;
    if (all != nullptr) all->row_groups[i] = e;
    // With row_group at UINT32_MAX this never matches, as i stays below row_group_count. For any
    // index not below the count, *entry is left unwritten too.
    if (i == row_group) *entry = e;
  }
  // The header's total must equal the sum of the entries, which the overflow check in
  // directory_fault keeps exact.
  if (h.row_count != rows) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "file declares %llu rows but its row groups hold %llu", ull(h.row_count),
                       ull(rows));
  }
  // Each top-level column needs at least one schema record, so a column count whose records cannot
  // fit is refused before the schema vector is sized.
  if (uint64_t{h.column_count} * kSchemaRecordBytes > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "file claims %u columns, which cannot fit in its remaining %zu footer "
                       "bytes",
                       h.column_count, cursor.remaining());
  }
  if (all != nullptr) all->schema.resize(h.column_count);
  // Shared by every top-level walk, so it ends as the number of schema nodes in all columns,
  // nested children included.
  uint32_t nodes = 0;
  for (uint32_t c = 0; c < h.column_count; ++c) {
    VELTO_RETURN_IF_ERROR(
        walk_schema_entry(cursor, all != nullptr ? &all->schema[c] : nullptr, 0, &nodes));
  }
  // Without `all`, each record is checked and stepped over in place. With it, slots are made
  // one row group at a time: each needs 4 footer bytes a node, so a footer that declares more
  // than it holds fails before it can make us allocate much.
  if (all != nullptr) all->statistics.reserve(h.row_group_count);
  // For each row group, the records follow the nodes in the order the schema walk counted them.
  for (uint32_t r = 0; r < h.row_group_count; ++r) {
    // One slot per schema node for this row group. It is made only when everything is kept; a null
    // pointer makes each record checked and skipped.
    StatisticsSlot* slots = all != nullptr ? all->statistics.emplace_back(nodes).data() : nullptr;
    for (uint32_t k = 0; k < nodes; ++k) {
      VELTO_RETURN_IF_ERROR(
          read_statistics_record(cursor, r, k, slots != nullptr ? &slots[k] : nullptr));
    }
  }
  return Status::Ok();
}

}  // namespace

// Passing UINT32_MAX as the row group means no directory entry is copied out alone; `unused` only
// satisfies the shared walk.
Status parse_file_footer(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset,
                         ParsedFileFooter* out) {
  RowGroupEntry unused;
  return walk_file_footer(footer, footer_length, footer_offset, out, UINT32_MAX, &out->header,
                          &unused);
}

// Makes every check that parse_file_footer makes but keeps nothing besides the header and, when
// row_group is below the file's count, that one entry.
Status check_file_footer(const uint8_t* footer, uint32_t footer_length, uint64_t footer_offset,
                         uint32_t row_group, FileFooterHeader* header, RowGroupEntry* entry) {
  return walk_file_footer(footer, footer_length, footer_offset, nullptr, row_group, header, entry);
}

// The prologue validates the image and checks the footer's checksum, and its offset and length are
// passed on to the parser.
Status read_metadata(const void* buf, uint64_t size, FileMetadata* out) {
  PrologueResult p;
  VELTO_RETURN_IF_ERROR(read_prologue("read_metadata", out, buf, size, &p));
  return v1::read_metadata(static_cast<const uint8_t*>(buf), size, p.footer_offset, p.footer_length,
                           out);
}

namespace v1 {

Status read_metadata(const uint8_t* buf, uint64_t /*size*/, uint64_t footer_offset,
                     uint32_t footer_length, FileMetadata* out) {
  // The footer is parsed in full into local storage and then converted into the public metadata.
  ParsedFileFooter parsed;
  VELTO_RETURN_IF_ERROR(
      parse_file_footer(buf + footer_offset, footer_length, footer_offset, &parsed));
  FileMetadata md;
  // This reader always reports 1, whatever version value the prologue found.
  md.version = 1;
  md.row_count = parsed.header.row_count;
  std::memcpy(md.file_uuid, parsed.header.file_uuid, sizeof(md.file_uuid));
  md.created_at_unix_us = parsed.header.created_at_unix_us;
  md.writer_tag = std::move(parsed.writer_tag);
  md.columns.resize(parsed.schema.size());
  for (size_t i = 0; i < parsed.schema.size(); ++i) {
    to_schema_entry(parsed.schema[i], &md.columns[i]);
  }
  md.row_groups.resize(parsed.row_groups.size());
  for (size_t r = 0; r < parsed.row_groups.size(); ++r) {
    const RowGroupEntry& e = parsed.row_groups[r];
    RowGroupInfo& info = md.row_groups[r];
    info.row_count = e.row_count;
    info.first_row = e.first_row;
    info.byte_offset = e.byte_offset;
    info.byte_bytes = e.byte_bytes;
    info.footer_offset = e.footer_offset;
    info.footer_bytes = e.footer_bytes;
    // Moved instead of copied: `parsed` is local and is not read again after this loop.
    info.column_statistics = std::move(parsed.statistics[r]);
  }
  *out = std::move(md);
  return Status::Ok();
}

}  // namespace v1
}  // namespace velto
