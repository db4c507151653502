// The row-group footer parser and the row-group metadata reader. The footer is checksummed
// through the file footer's directory before a field of it is read; index sections are
// verified and decoded, data sections only measured from their directory entries.
#include "format/read/row_group_footer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "format/codecs/bloom.h"
#include "format/common/checksum.h"
#include "format/read/reader.h"
#include "format/read/section_ranges.h"
#include "vector/types.h"

namespace velto {

namespace {

using ull = unsigned long long;

constexpr int64_t kNullChunkMin = std::numeric_limits<int64_t>::max();
constexpr int64_t kNullChunkMax = std::numeric_limits<int64_t>::min();

// The one index section of `kind` (256 or 258) in the node's index slice, after the slice's
// other checks: required kinds are refused there, other index kinds skipped.
Status find_index_section(const RowGroupView& view, const ColumnNode& node, uint16_t kind,
                          SectionRef* out) {
  const char* name = node.name.c_str();
  *out = SectionRef{};
  const uint64_t first = node.entry.first_index_section;
  const uint64_t end = first + node.entry.index_section_count;
  for (uint64_t i = first; i < end; ++i) {
    const SectionEntry& e = view.sections[i];
    if (e.kind < kFirstIndexSectionKind) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': required section kind %u appears in the index slice, where "
                         "an unknown kind would be skipped",
                         name, e.kind);
    }
    if (e.kind != kind) continue;
    if (out->found) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s' has two index sections of kind %u", name, kind);
    }
    VELTO_RETURN_IF_ERROR(verify_section(view, e, name, out));
  }
  return Status::Ok();
}

// Adds the stored bytes of the index sections that to_column_metadata decodes for the node and
// its descendants, as far as the checks that it makes of their entries before decoding pass.
// False at the first that fails, where the call itself stops.
bool add_index_ranges(const RowGroupView& view, const ColumnNode& node, RangeSink* ranges) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  const size_t entries = view.sections.size();
  if (!check_slice(name, "", e.first_section, e.section_count, entries).ok() ||
      !check_slice(name, "index ", e.first_index_section, e.index_section_count, entries).ok()) {
    return false;
  }
  const uint64_t end = uint64_t{e.first_index_section} + e.index_section_count;
  for (const uint16_t kind : {SECTION_BLOOM, SECTION_ZONE_MAP}) {
    bool found = false;
    for (uint64_t i = e.first_index_section; i < end; ++i) {
      const SectionEntry& s = view.sections[i];
      if (s.kind < kFirstIndexSectionKind) return false;
      if (s.kind != kind) continue;
      if (found || !section_entry_sound(view, s)) return false;
      found = true;
      ranges->add(s, name);
    }
  }
  for (const ColumnNode& child : node.children) {
    if (!add_index_ranges(view, child, ranges)) return false;
  }
  return true;
}

// Every data section of the node and its descendants inside the row group's region, so that
// the extents given out lie in the file; in pre-order, each slice in directory order.
Status check_data_regions(const RowGroupView& view, const ColumnNode& node) {
  const ColumnEntry& e = node.entry;
  for (uint64_t i = e.first_section; i < uint64_t{e.first_section} + e.section_count; ++i) {
    VELTO_RETURN_IF_ERROR(check_section_region(view, view.sections[i], node.name.c_str()));
  }
  for (const ColumnNode& child : node.children) {
    VELTO_RETURN_IF_ERROR(check_data_regions(view, child));
  }
  return Status::Ok();
}

// What a compressed index section may decode to beyond what the row group's rows allow: this
// many times its stored bytes. A filter that bloom_build makes of more than one block has a
// third or more of its bits set, in places its hashes choose, which no codec stores in under
// half their bytes (a one-block filter of 40 bytes takes a codec at least 10), and the writer
// stores every index section plain. The sections that one read decodes share no stored byte,
// so what a file makes us decode under this bound is at most this many times its own size.
constexpr uint64_t kIndexSectionRatio = 4;

// The most that a compressed bloom or zone map of the node may decode to, before it is
// decoded: for a top-level column, the section that the writer makes for the row group's rows
// (the largest filter of that many values; a zone map of 8,192-row chunks), or what its stored
// bytes hold at kIndexSectionRatio when that is more (stored values past the rows, foreign
// chunkings); for an element column, whose length nothing here holds, only the latter. A plain
// one is bounded by its stored bytes, which no two sections of one call share.
Status check_index_section_size(const SectionRef& ref, const ColumnNode& node,
                                std::optional<uint64_t> rows) {
  if (ref.encoding == PLAIN) return Status::Ok();
  const bool bloom = ref.kind == SECTION_BLOOM;
  uint64_t own = 0;
  if (rows) {
    own = bloom ? bloom_largest_payload_bytes(*rows)
                : kZoneMapHeaderBytes +
                      kZoneChunkBytes * ((*rows + kZoneMapChunkRows - 1) / kZoneMapChunkRows);
  }
  const uint64_t held = ref.stored_length <= UINT64_MAX / kIndexSectionRatio
                            ? ref.stored_length * kIndexSectionRatio
                            : UINT64_MAX;
  const uint64_t bound = std::max(own, held);
  if (ref.plain_length <= bound) return Status::Ok();
  const char* what = bloom ? "bloom section" : "zone map";
  if (rows) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': compressed %s decodes to %llu bytes, more than %llu: the "
                       "larger of the writer's for the row group's %llu rows and %llu times its "
                       "%llu stored bytes",
                       node.name.c_str(), what, ull(ref.plain_length), ull(bound), ull(*rows),
                       ull(kIndexSectionRatio), ull(ref.stored_length));
  }
  return make_status(kReadMessageBuffer, kMalformed,
                     "column '%s': compressed %s decodes to %llu bytes, more than %llu times its "
                     "%llu stored bytes",
                     node.name.c_str(), what, ull(ref.plain_length), ull(kIndexSectionRatio),
                     ull(ref.stored_length));
}

// The zone map's chunks go straight from the plain bytes into the result: from the image when
// stored plain, from one decoded copy (as small as check_index_section_size holds it) otherwise.
Status read_zone_map(SectionRef ref, const ColumnNode& node, std::optional<uint64_t> rows,
                     ColumnMetadata* out) {
  const char* name = node.name.c_str();
  if (ref.plain_length < kZoneMapHeaderBytes) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': zone map is too small to hold its header", name);
  }
  VELTO_RETURN_IF_ERROR(check_byte_section(&ref, name));
  VELTO_RETURN_IF_ERROR(check_index_section_size(ref, node, rows));
  std::vector<uint8_t> decoded;
  const uint8_t* bytes = ref.bytes;  // the lookup has proven its checksum
  if (ref.encoding != PLAIN) {
    VELTO_RETURN_IF_ERROR(decode_checked_section_bytes(ref, name, &decoded));
    bytes = decoded.data();
  }
  ZoneMapHeader h;
  std::memcpy(&h, bytes, sizeof(h));
  if (h.rows_per_chunk == 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': zone map declares zero rows per chunk", name);
  }
  const uint32_t length = node.entry.length;
  const uint64_t need = (uint64_t{length} + h.rows_per_chunk - 1) / h.rows_per_chunk;
  if (h.chunk_count != need) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': zone map declares %u chunks but %u rows at %u rows per chunk "
                       "require %llu",
                       name, h.chunk_count, length, h.rows_per_chunk, ull(need));
  }
  const uint64_t size = kZoneChunkBytes * need + kZoneMapHeaderBytes;
  if (ref.plain_length != size) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s': zone map is %llu bytes but %u chunks require %llu", name,
                       ull(ref.plain_length), h.chunk_count, ull(size));
  }
  out->chunk_rows = h.rows_per_chunk;
  out->chunks.resize(h.chunk_count);
  std::memcpy(out->chunks.data(), bytes + kZoneMapHeaderBytes,
              size_t{h.chunk_count} * kZoneChunkBytes);
  for (uint32_t k = 0; k < h.chunk_count; ++k) {
    const ZoneChunk& c = out->chunks[k];
    const bool all_null = c.min_ordinal == kNullChunkMin && c.max_ordinal == kNullChunkMax;
    if (!all_null && c.min_ordinal > c.max_ordinal) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': zone map chunk %u spans ordinals [%lld, %lld], which is "
                         "inverted without being the all-null sentinel",
                         name, k, static_cast<long long>(c.min_ordinal),
                         static_cast<long long>(c.max_ordinal));
    }
  }
  return Status::Ok();
}

// A column node's data or index slice, of at least one entry, inside the directory.
struct Slice {
  uint64_t first;
  uint64_t end;
  const ColumnNode* node;
  const char* prefix;  // "" for the data slice, "index " for the index slice
};

void gather_slices(const ColumnNode& node, uint64_t entries, std::vector<Slice>* out) {
  const ColumnEntry& e = node.entry;
  const auto add = [&](uint64_t first, uint64_t count, const char* prefix) {
    if (count != 0 && first + count <= entries)
      out->push_back({first, first + count, &node, prefix});
  };
  add(e.first_section, e.section_count, "");
  add(e.first_index_section, e.index_section_count, "index ");
  for (const ColumnNode& child : node.children) gather_slices(child, entries, out);
}

// Each directory entry belongs to at most one slice of one column node, so that the readers'
// walks over the slices of a footer cost its size, however many nodes it holds. Slices of no
// entries name nothing, wherever they start; one that runs past the directory is refused, before
// it is walked, by every read that meets it, with its own message. Of the slices in directory order
// (ties in pre-order, data before index), the first that starts before an earlier one ends is
// named, with the earlier one that reaches furthest.
Status check_slices_apart(const std::vector<ColumnNode>& columns, uint64_t entries) {
  std::vector<Slice> slices;
  for (const ColumnNode& node : columns) gather_slices(node, entries, &slices);
  std::stable_sort(slices.begin(), slices.end(),
                   [](const Slice& a, const Slice& b) { return a.first < b.first; });
  const Slice* furthest = nullptr;
  for (const Slice& s : slices) {
    if (furthest != nullptr && s.first < furthest->end) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s' references %ssections [%llu, %llu), which overlap the "
                         "%ssections [%llu, %llu) of column '%s'; a section belongs to one slice "
                         "of one column",
                         s.node->name.c_str(), s.prefix, ull(s.first), ull(s.end), furthest->prefix,
                         ull(furthest->first), ull(furthest->end), furthest->node->name.c_str());
    }
    if (furthest == nullptr || s.end > furthest->end) furthest = &s;
  }
  return Status::Ok();
}

}  // namespace

Status parse_column_entry(FooterCursor& cursor, ColumnNode* node, uint32_t depth) {
  if (depth > kMaxNestingDepth) {
    return make_status_text(kMalformed,
                            "column nesting exceeds 32 levels; refusing to recurse further");
  }
  if (!cursor.record(&node->entry)) {
    return make_status_text(kTruncated, "footer ends inside a column directory entry");
  }
  const ColumnEntry& e = node->entry;
  if (e.name_length > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "column name claims %u bytes but only %zu remain in the footer",
                       e.name_length, cursor.remaining());
  }
  node->name.resize(e.name_length);
  cursor.bytes(node->name.data(), e.name_length);
  if (e.has_logical != 0 && !cursor.record(&node->logical)) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "column '%s' declares a logical type descriptor but the footer ends before "
                       "it",
                       node->name.c_str());
  }
  const bool is_array = physical_type_traits(e.type).kind == ValueKind::kArray;
  if (is_array && e.child_count != 1) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s' is ARRAY with child_count %u; exactly one child is required",
                       node->name.c_str(), e.child_count);
  }
  if (!is_array && e.child_count != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "column '%s' has child_count %u but type %u is not ARRAY",
                       node->name.c_str(), e.child_count, e.type);
  }
  node->children.resize(e.child_count);
  for (ColumnNode& child : node->children) {
    VELTO_RETURN_IF_ERROR(parse_column_entry(cursor, &child, depth + 1));
  }
  return Status::Ok();
}

Status read_column_statistics(FooterCursor& cursor, ColumnNode& node) {
  const uint32_t length = node.entry.statistics_length;
  if (length != 0) {
    if (length > cursor.remaining()) {
      return make_status(kReadMessageBuffer, kTruncated,
                         "column '%s' declares %u statistics bytes but only %zu remain in the "
                         "footer",
                         node.name.c_str(), length, cursor.remaining());
    }
    const uint8_t* bytes = nullptr;
    cursor.span(length, &bytes);
    std::memcpy(&node.statistics, bytes, std::min<size_t>(length, sizeof(ColumnStatistics)));
    node.has_statistics = 1;
  }
  for (ColumnNode& child : node.children) {
    VELTO_RETURN_IF_ERROR(read_column_statistics(cursor, child));
  }
  return Status::Ok();
}

Status parse_row_group_footer(const uint8_t* buf, uint64_t footer_offset, uint32_t footer_length,
                              uint32_t row_group, ParsedRowGroupFooter* out, RowGroupEntry* entry,
                              bool hold_lengths) {
  FileFooterHeader file{};
  RowGroupEntry e{};
  VELTO_RETURN_IF_ERROR(
      check_file_footer(buf + footer_offset, footer_length, footer_offset, row_group, &file, &e));
  if (row_group >= file.row_group_count) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "row group %u was requested but this file has %zu", row_group,
                       static_cast<size_t>(file.row_group_count));
  }
  const uint8_t* footer = buf + e.footer_offset;
  const uint64_t computed = checksum_xxh3_64(footer, e.footer_bytes);
  if (computed != e.footer_checksum) {
    return make_status(kReadMessageBuffer, kChecksumMismatch,
                       "row group %u footer checksum mismatch: recorded %llu, computed %llu — its "
                       "directory is corrupt and every offset in it is suspect",
                       row_group, ull(e.footer_checksum), ull(computed));
  }
  FooterCursor cursor(footer, e.footer_bytes);
  RowGroupFooterHeader& h = out->header;
  if (!cursor.record(&h)) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "row group %u footer is too small to hold its header", row_group);
  }
  if (h.writer_tag_length > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "row group %u: writer tag claims %u bytes but only %zu remain in the footer",
                       row_group, h.writer_tag_length, cursor.remaining());
  }
  out->writer_tag.resize(h.writer_tag_length);
  cursor.bytes(out->writer_tag.data(), h.writer_tag_length);
  if (uint64_t{h.column_count} * kColumnEntryBytes > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "row group %u claims %u columns, which cannot fit in its remaining %zu "
                       "footer bytes",
                       row_group, h.column_count, cursor.remaining());
  }
  out->columns.resize(h.column_count);
  for (ColumnNode& node : out->columns) {
    VELTO_RETURN_IF_ERROR(parse_column_entry(cursor, &node, 0));
    if (hold_lengths && node.entry.length != h.row_count) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s' has %u rows but the file declares %llu", node.name.c_str(),
                         node.entry.length, ull(h.row_count));
    }
  }
  if (uint64_t{h.section_count} * kSectionEntryBytes > cursor.remaining()) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "row group %u claims %u sections, which cannot fit in its remaining %zu "
                       "footer bytes",
                       row_group, h.section_count, cursor.remaining());
  }
  out->sections.resize(h.section_count);
  for (SectionEntry& s : out->sections) cursor.record(&s);
  for (ColumnNode& node : out->columns) {
    VELTO_RETURN_IF_ERROR(read_column_statistics(cursor, node));
  }
  if (e.row_count != h.row_count) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "row group %u's footer declares %llu rows but the file's row group "
                       "directory says %llu",
                       row_group, ull(h.row_count), ull(e.row_count));
  }
  VELTO_RETURN_IF_ERROR(check_slices_apart(out->columns, out->sections.size()));
  *entry = e;
  return Status::Ok();
}

Status to_column_metadata(const ColumnNode& node, const RowGroupView& view,
                          std::optional<uint64_t> rows, ColumnMetadata* out) {
  const ColumnEntry& e = node.entry;
  const char* name = node.name.c_str();
  out->name = node.name;
  out->field_id = e.field_id;
  out->type = e.type;
  out->has_logical = e.has_logical != 0;
  out->logical = node.logical;
  out->length = e.length;
  out->data_length = e.data_length;
  out->vector_flags = e.vector_flags;
  out->selection_kind = e.selection_kind;
  out->value_order = e.value_order;
  out->has_statistics = node.has_statistics != 0;
  out->statistics = node.statistics;

  VELTO_RETURN_IF_ERROR(
      check_slice(name, "", e.first_section, e.section_count, view.sections.size()));
  uint64_t lo = std::numeric_limits<uint64_t>::max();
  uint64_t hi = 0;
  for (uint64_t i = e.first_section; i < uint64_t{e.first_section} + e.section_count; ++i) {
    const SectionEntry& s = view.sections[i];
    uint64_t end = 0;
    // An end past 2^64 (the entries are not validated here) counts as the largest offset.
    if (!checked_add(s.offset, s.stored_bytes, &end)) end = std::numeric_limits<uint64_t>::max();
    // A copy: the entry is packed, and std::min would bind a reference to a misaligned field.
    const uint64_t offset = s.offset;
    lo = std::min(lo, offset);
    hi = std::max(hi, end);
  }
  VELTO_RETURN_IF_ERROR(check_slice(name, "index ", e.first_index_section, e.index_section_count,
                                    view.sections.size()));

  SectionRef bloom;
  VELTO_RETURN_IF_ERROR(find_index_section(view, node, SECTION_BLOOM, &bloom));
  out->bloom.clear();
  if (bloom.found) {
    VELTO_RETURN_IF_ERROR(check_byte_section(&bloom, name));
    VELTO_RETURN_IF_ERROR(check_index_section_size(bloom, node, rows));
    VELTO_RETURN_IF_ERROR(decode_checked_section_bytes(bloom, name, &out->bloom));
  }

  SectionRef zone_map;
  VELTO_RETURN_IF_ERROR(find_index_section(view, node, SECTION_ZONE_MAP, &zone_map));
  out->chunk_rows = 0;
  out->chunks.clear();
  if (zone_map.found) VELTO_RETURN_IF_ERROR(read_zone_map(zone_map, node, rows, out));

  out->children.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    ColumnMetadata& child = out->children[i];
    VELTO_RETURN_IF_ERROR(to_column_metadata(node.children[i], view, std::nullopt, &child));
    if (child.byte_bytes != 0) {
      lo = std::min(lo, child.byte_offset);
      hi = std::max(hi, child.byte_offset + child.byte_bytes);
    }
  }
  if (lo == std::numeric_limits<uint64_t>::max()) {
    out->byte_offset = 0;
    out->byte_bytes = 0;
  } else {
    out->byte_offset = lo;
    out->byte_bytes = hi - lo;
  }
  return Status::Ok();
}

Status read_row_group_metadata(const void* buf, uint64_t size, uint32_t row_group,
                               RowGroupMetadata* out) {
  PrologueResult p;
  VELTO_RETURN_IF_ERROR(read_prologue("read_row_group_metadata", out, buf, size, &p));
  return v1::read_row_group_metadata(static_cast<const uint8_t*>(buf), size, p.footer_offset,
                                     p.footer_length, row_group, out);
}

namespace v1 {

Status read_row_group_metadata(const uint8_t* buf, uint64_t /*size*/, uint64_t footer_offset,
                               uint32_t footer_length, uint32_t row_group, RowGroupMetadata* out) {
  ParsedRowGroupFooter footer;
  RowGroupEntry entry{};
  VELTO_RETURN_IF_ERROR(parse_row_group_footer(buf, footer_offset, footer_length, row_group,
                                               &footer, &entry,
                                               /*hold_lengths=*/true));
  const RowGroupView view = row_group_view(buf, entry, footer);
  // Built aside and moved in, so that a failure leaves the caller's record as it was.
  RowGroupMetadata md;
  md.row_count = footer.header.row_count;
  VELTO_RETURN_IF_ERROR(check_disjoint([&](RangeSink& ranges) {
    for (const ColumnNode& node : footer.columns) {
      if (!add_index_ranges(view, node, &ranges)) break;
    }
  }));
  md.columns.resize(footer.columns.size());
  for (size_t i = 0; i < footer.columns.size(); ++i) {
    VELTO_RETURN_IF_ERROR(
        to_column_metadata(footer.columns[i], view, md.row_count, &md.columns[i]));
  }
  for (const ColumnNode& node : footer.columns) {
    VELTO_RETURN_IF_ERROR(check_data_regions(view, node));
  }
  *out = std::move(md);
  return Status::Ok();
}

}  // namespace v1
}  // namespace velto
