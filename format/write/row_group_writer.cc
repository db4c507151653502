// Row-group assembly: encodes every column, then the index sections, checks the row group
// against the file schema and appends its footer. A failed row group leaves its bytes at the
// end of the image but nothing in the writer's state.
#include "format/write/row_group_writer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "format/common/checksum.h"
#include "format/common/cursor.h"
#include "format/write/file_writer_state.h"
#include "format/write/utf8.h"
#include "format/write/writer.h"

namespace velto {

void write_index_sections(SectionSink& sink, WriterColumnNode& node) {
  node.first_index_section = static_cast<uint32_t>(sink.directory.size());
  for (const IndexSection& index : node.index_sections) {
    write_section(sink, index.kind, PLAIN, index.bytes.data(), index.bytes.size(),
                  index.bytes.size());
  }
  node.index_section_count =
      static_cast<uint32_t>(sink.directory.size() - node.first_index_section);
  for (WriterColumnNode& child : node.children) write_index_sections(sink, child);
}

uint32_t count_sections(const WriterColumnNode& node) {
  uint32_t n = node.section_count + node.index_section_count;
  for (const WriterColumnNode& child : node.children) n += count_sections(child);
  return n;
}

void write_column_entries(ImageBytes* out, const WriterColumnNode& node) {
  Sink sink(out);
  sink.bytes(node.entry_bytes(), kColumnEntryBytes);
  sink.bytes(node.name.data(), node.name.size());
  if (node.has_logical != 0) sink.bytes(node.logical, sizeof(node.logical));
  for (const WriterColumnNode& child : node.children) write_column_entries(out, child);
}

void write_statistics_blocks(ImageBytes* out, const WriterColumnNode& node) {
  if (node.has_statistics != 0) Sink(out).record(node.statistics);
  for (const WriterColumnNode& child : node.children) write_statistics_blocks(out, child);
}

void collect_row_group_statistics(const WriterColumnNode& node,
                                  std::vector<StatisticsSlot>* slots) {
  StatisticsSlot slot;
  slot.present = node.has_statistics;
  if (node.has_statistics != 0) slot.statistics = node.statistics;
  slots->push_back(slot);
  for (const WriterColumnNode& child : node.children) collect_row_group_statistics(child, slots);
}

WriterSchemaEntry make_schema_entry(const WriterColumnNode& node) {
  WriterSchemaEntry entry;
  entry.field_id = node.field_id;
  entry.name = node.name;
  entry.type = node.type;
  entry.has_logical = node.has_logical != 0 ? 1 : 0;
  std::memcpy(entry.logical, node.logical, sizeof(entry.logical));
  entry.children.reserve(node.children.size());
  for (const WriterColumnNode& child : node.children) {
    entry.children.push_back(make_schema_entry(child));
  }
  return entry;
}

Status check_schema_column(const WriterSchemaEntry& entry, const WriterColumnNode& node,
                           uint32_t row_group) {
  const char* name = node.name.c_str();
  if (node.name != entry.name) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u has column '%s' where the file's schema has '%s' — every "
                       "row group in a file must share one schema",
                       row_group, name, entry.name.c_str());
  }
  if (node.type != entry.type) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u: column '%s' is type %u but the file's schema says %u",
                       row_group, name, node.type, entry.type);
  }
  const bool carries = node.has_logical != 0;
  if (carries != (entry.has_logical != 0)) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u: column '%s' %s a logical type descriptor but the file's "
                       "schema %s one",
                       row_group, name, carries ? "carries" : "lacks",
                       entry.has_logical != 0 ? "has" : "does not");
  }
  if (carries && std::memcmp(node.logical, entry.logical, sizeof(entry.logical)) != 0) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u: column '%s' carries a different logical type descriptor "
                       "than the file's schema",
                       row_group, name);
  }
  if (node.field_id != entry.field_id) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u: column '%s' has field_id %u but the file's schema says %u",
                       row_group, name, node.field_id, entry.field_id);
  }
  if (node.children.size() != entry.children.size()) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u: column '%s' has %zu children but the file's schema says %zu",
                       row_group, name, node.children.size(), entry.children.size());
  }
  for (size_t i = 0; i < node.children.size(); ++i) {
    VELTO_RETURN_IF_ERROR(check_schema_column(entry.children[i], node.children[i], row_group));
  }
  return Status::Ok();
}

Status check_column_depth(const MorselColumn& column, const std::string& name) {
  // Following the owners, not the encoder's recursion, also ends a chain that loops.
  const VectorOwner* owner = column.owner.get();
  HalvekType type = column.vector.type;
  uint32_t depth = 0;
  while (type == ARRAY && owner != nullptr && owner->child != nullptr) {
    ++depth;
    if (depth > kMaxNestingDepth) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s': its element column at depth %u is nested deeper than "
                         "readers accept (depth %u at most)",
                         name.c_str(), depth, kMaxNestingDepth);
    }
    owner = owner->child;
    type = owner->vector.type;
  }
  return Status::Ok();
}

namespace {

// Room for the sections, footers and index data of one row group, so that the image is
// reserved once rather than copied as it grows.
uint64_t estimate_row_group_bytes(const CxxMorsel& morsel, const WriteOptions& options) {
  uint64_t bytes = kRowGroupFooterHeaderBytes + options.writer_tag.size();
  for (size_t i = 0; i < morsel.columns.size(); ++i) {
    const MorselColumn& column = morsel.columns[i];
    // Footer entry, directory records and statistics of a node, and its index data.
    uint64_t extra = 4 * (kColumnEntryBytes + 6 * kSectionEntryBytes + kStatisticsRecordBytes +
                          morsel.names[i].size() + kLogicalTypeBytes);
    if (options.read_acceleration) extra += 2 * uint64_t{column.vector.data_length} + 64;
    if (!checked_add(bytes, extra, &bytes) ||
        !checked_add(bytes, estimate_column_bytes(column, kMaxNestingDepth), &bytes)) {
      return UINT64_MAX;
    }
  }
  // A codec writes into the image and needs its bound, a little more than the input, free
  // behind the section it compresses.
  if (options.codec != 0 && !checked_add(bytes, bytes / 255 + 1024, &bytes)) return UINT64_MAX;
  return bytes;
}

// Room for one more entry, so that adding it cannot fail. Doubling, as the vector's own
// growth would: reserving exactly one more would copy every entry at every row group.
template <typename T>
void reserve_one_more(std::vector<T>& entries) {
  if (entries.size() == entries.capacity()) {
    entries.reserve(std::max<size_t>(4, 2 * entries.size()));
  }
}

}  // namespace

Status FileWriter::add_row_group(const CxxMorsel& morsel) {
  FileWriterState& state = *state_;
  if (state.begun == 0) {
    return make_status_text(kMalformed, "FileWriter::add_row_group before begin()");
  }
  if (state.finished != 0) {
    return make_status_text(kMalformed, "FileWriter::add_row_group after finish()");
  }
  const WriteOptions& options = state.options;
  const size_t columns = morsel.columns.size();
  if (columns != morsel.names.size()) {
    return make_status(kWriteMessageBuffer, kMalformed, "%zu columns but %zu names", columns,
                       morsel.names.size());
  }
  if (!options.field_ids.empty() && options.field_ids.size() != columns) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "%zu field_ids for %zu columns — a partially assigned schema is worse "
                       "than an unassigned one",
                       options.field_ids.size(), columns);
  }
  // Readers hand names to Python, which decodes them strictly: a name that would not decode
  // there would make the whole file unreadable.
  for (size_t i = 0; i < columns; ++i) {
    const size_t bad = utf8_invalid_offset(morsel.names[i]);
    if (bad != std::string_view::npos) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column %zu: its name is not UTF-8 at byte %zu", i, bad);
    }
  }
  // Readers refuse a column whose length differs from the row group's; refusing it here keeps
  // a failure from being reported as a success.
  for (size_t i = 1; i < columns; ++i) {
    if (morsel.columns[i].vector.length != morsel.columns[0].vector.length) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "column '%s' has %u rows but the row group has %u, the length of its "
                         "first column",
                         morsel.names[i].c_str(), morsel.columns[i].vector.length,
                         morsel.columns[0].vector.length);
    }
  }
  for (size_t i = 0; i < columns; ++i) {
    VELTO_RETURN_IF_ERROR(check_column_depth(morsel.columns[i], morsel.names[i]));
  }

  ImageBytes* out = state.out;
  const uint64_t row_count = columns != 0 ? morsel.columns[0].vector.length : morsel.row_count;
  const uint64_t data_offset = out->size();
  const uint64_t first_row = state.total_rows;
  // Where the image must grow, it doubles: it takes this row group by its estimate, and ahead
  // what it held before the last row group, with the footer of a file of twice the row groups.
  // Doubling from the image rather than from the estimate keeps an estimate above what a row
  // group takes (a codec's bound, index room) from moving the image at every row group.
  const uint64_t more = estimate_row_group_bytes(morsel, options);
  const uint64_t last =
      state.row_groups.empty() ? 0 : data_offset - state.row_groups.back().byte_offset;
  reserve_image(out, more,
                data_offset - std::min(more, last) +
                    estimate_file_footer_bytes(state, 2 * (state.row_groups.size() + 1)));

  std::vector<WriterColumnNode> nodes(columns);
  SectionSink sink;
  sink.out = out;
  sink.codec = options.codec;
  sink.zstd_level = options.zstd_level;
  sink.bloom_names = &state.bloom_names;
  for (size_t i = 0; i < columns; ++i) {
    const uint32_t field_id = options.field_ids.empty() ? 0 : options.field_ids[i];
    VELTO_RETURN_IF_ERROR(
        encode_column(sink, morsel.columns[i], morsel.names[i], field_id, options, true, nodes[i]));
  }
  for (WriterColumnNode& node : nodes) write_index_sections(sink, node);
  const uint64_t byte_bytes = out->size() - data_offset;
  const auto index = static_cast<uint32_t>(state.row_groups.size());

  // A schema taken from a first row group that then fails is dropped with it.
  std::vector<WriterSchemaEntry> first_schema;
  if (index == 0) {
    first_schema.reserve(nodes.size());
    for (const WriterColumnNode& node : nodes) first_schema.push_back(make_schema_entry(node));
  } else {
    if (nodes.size() != state.schema.size()) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "row group %u has %zu columns but the file's schema has %zu — every row "
                         "group in a file must share one schema",
                         index, nodes.size(), state.schema.size());
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      VELTO_RETURN_IF_ERROR(check_schema_column(state.schema[i], nodes[i], index));
    }
  }

  const uint64_t footer_offset = out->size();
  RowGroupFooterHeader header{};
  header.row_count = row_count;
  header.column_count = static_cast<uint32_t>(columns);
  header.section_count = static_cast<uint32_t>(sink.directory.size());
  std::memcpy(header.file_uuid, options.file_uuid, sizeof(header.file_uuid));
  header.created_at_unix_us = options.created_at_unix_us;
  header.writer_tag_length = static_cast<uint32_t>(options.writer_tag.size());
  Sink footer(out);
  footer.record(header);
  footer.bytes(options.writer_tag.data(), options.writer_tag.size());
  for (const WriterColumnNode& node : nodes) write_column_entries(out, node);
  footer.bytes(sink.directory.data(), sink.directory.size() * sizeof(SectionEntry));
  for (const WriterColumnNode& node : nodes) write_statistics_blocks(out, node);

  const uint64_t footer_bytes = out->size() - footer_offset;
  if (footer_bytes > 0xFFFFFFFFu) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "row group %u footer is %llu bytes, which exceeds the 32-bit footer_bytes "
                       "field",
                       index, static_cast<unsigned long long>(footer_bytes));
  }
  const uint64_t footer_checksum = checksum_xxh3_64(out->data() + footer_offset, footer_bytes);
  uint64_t claimed = 0;
  for (const WriterColumnNode& node : nodes) claimed += count_sections(node);
  if (claimed != sink.directory.size()) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "internal: row group %u's column tree claims %u sections but %zu were "
                       "written",
                       index, static_cast<uint32_t>(claimed), sink.directory.size());
  }

  std::vector<StatisticsSlot> slots;
  for (const WriterColumnNode& node : nodes) collect_row_group_statistics(node, &slots);
  RowGroupEntry entry{};
  entry.row_count = row_count;
  entry.first_row = first_row;
  entry.byte_offset = data_offset;
  entry.byte_bytes = byte_bytes;
  entry.footer_offset = footer_offset;
  entry.footer_checksum = footer_checksum;
  entry.footer_bytes = static_cast<uint32_t>(footer_bytes);
  entry.reserved = 0;
  // Every allocation happens before the state changes, so a failure leaves it as it was.
  reserve_one_more(state.row_group_statistics);
  reserve_one_more(state.row_groups);
  state.row_group_statistics.push_back(std::move(slots));
  state.total_rows += row_count;
  state.row_groups.push_back(entry);
  if (index == 0) state.schema = std::move(first_schema);
  return Status::Ok();
}

}  // namespace velto
