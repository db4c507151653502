// The file writer's life: begin checks the options and writes the head, row groups are added
// (row_group_writer.cc), finish appends the file footer and the tail.
#include "format/write/writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "format/common/checksum.h"
#include "format/common/cursor.h"
#include "format/common/records.h"
#include "format/write/file_writer_state.h"
#include "vector/page_advice.h"

namespace velto {

void write_schema_entry(ImageBytes* out, const WriterSchemaEntry& entry) {
  SchemaRecord record{};
  record.field_id = entry.field_id;
  record.name_length = static_cast<uint32_t>(entry.name.size());
  record.type = entry.type;
  record.has_logical = entry.has_logical != 0 ? 1 : 0;
  record.child_count = static_cast<uint32_t>(entry.children.size());
  Sink sink(out);
  sink.record(record);
  sink.bytes(entry.name.data(), entry.name.size());
  if (record.has_logical != 0) sink.bytes(entry.logical, sizeof(entry.logical));
  for (const WriterSchemaEntry& child : entry.children) write_schema_entry(out, child);
}

namespace {

uint64_t schema_bytes(const WriterSchemaEntry& entry, uint64_t* nodes) {
  ++*nodes;
  uint64_t bytes = kSchemaRecordBytes + entry.name.size() + kLogicalTypeBytes;
  for (const WriterSchemaEntry& child : entry.children) bytes += schema_bytes(child, nodes);
  return bytes;
}

// Moves the image into a new block of `capacity` bytes: the one copy that reserving makes, but
// into a block advised before the copy first writes it, so that the image takes its fresh pages
// a huge page at a time.
void move_image(ImageBytes* out, uint64_t capacity) {
  ImageBytes grown;
  grown.reserve(capacity);
  advise_block_pages(grown.data(), grown.capacity(), 0);
  grown.resize(out->size());
  if (!out->empty()) std::memcpy(grown.data(), out->data(), out->size());
  out->swap(grown);
}

}  // namespace

void reserve_image(ImageBytes* out, uint64_t more, uint64_t ahead) {
  const uint64_t size = out->size();
  if (more > out->max_size() || size > out->max_size() - more) return;
  const uint64_t needed = size + more;
  if (needed <= out->capacity()) return;
  // Growing ahead of the need keeps a file of many row groups from copying its image every
  // time; each growth copies the whole image. The room is address space, which a process under
  // an address-space limit, or a system that commits memory strictly, pays for in full, and the
  // writer keeps it for its life: so it never exceeds what the image already holds.
  const uint64_t grown = needed + std::min<uint64_t>({ahead, size, out->max_size() - needed});
  for (const uint64_t capacity : {grown, needed}) {
    try {
      move_image(out, capacity);
      return;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
}

uint64_t estimate_file_footer_bytes(const FileWriterState& state, uint64_t row_groups) {
  uint64_t nodes = 0;
  uint64_t bytes = kFileFooterHeaderBytes + state.options.writer_tag.size() + kFileTailBytes +
                   kRowGroupEntryBytes * row_groups;
  for (const WriterSchemaEntry& entry : state.schema) bytes += schema_bytes(entry, &nodes);
  return bytes + (4 + kStatisticsRecordBytes) * nodes * row_groups;
}

FileWriter::FileWriter() : state_(std::make_unique<FileWriterState>()) {}

FileWriter::~FileWriter() = default;

Status FileWriter::begin(const WriteOptions& options, ImageBytes* out) {
  FileWriterState& state = *state_;
  if (out == nullptr) return make_status_text(kMalformed, "FileWriter::begin: out is null");
  if (state.begun != 0) return make_status_text(kMalformed, "FileWriter::begin called twice");
  if (options.codec == 1) {
    if (options.zstd_level < 1 || options.zstd_level > 22) {
      return make_status(kWriteMessageBuffer, kMalformed,
                         "codec is zstd but zstd_level is %d — zstd levels run 1 to 22",
                         options.zstd_level);
    }
  } else if (options.codec != 0 && options.codec != 2) {
    return make_status(kWriteMessageBuffer, kMalformed, "unknown section codec %u",
                       static_cast<unsigned>(options.codec));
  } else if (options.zstd_level != 0) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "zstd_level is %d but the selected codec is not zstd — the level would be "
                       "ignored",
                       options.zstd_level);
  }
  // Copied before anything changes, so that running out of memory leaves the writer unbegun.
  WriteOptions copy = options;
  std::unordered_set<std::string> bloom_names(copy.bloom_columns.begin(), copy.bloom_columns.end());
  state.options = std::move(copy);
  state.bloom_names = std::move(bloom_names);
  state.out = out;
  state.begun = 1;
  out->clear();
  Sink(out).record(make_file_head());
  return Status::Ok();
}

Status FileWriter::finish() {
  FileWriterState& state = *state_;
  if (state.begun == 0) return make_status_text(kMalformed, "FileWriter::finish before begin()");
  if (state.finished != 0) return make_status_text(kMalformed, "FileWriter::finish called twice");
  if (state.row_groups.empty()) {
    return make_status_text(kMalformed,
                            "FileWriter::finish with no row groups — a .velto file with nothing "
                            "in it describes no data and would read back as a schema-less object");
  }
  const WriteOptions& options = state.options;
  ImageBytes* out = state.out;

  // Nothing is appended after the footer, so the image grows by no more than it needs.
  reserve_image(out, estimate_file_footer_bytes(state, state.row_groups.size()), 0);

  const uint64_t footer_start = out->size();
  FileFooterHeader header{};
  std::memcpy(header.magic, kFileFooterMagic, sizeof(header.magic));
  header.layout_version = kFooterLayoutVersion;
  header.row_count = state.total_rows;
  header.row_group_count = static_cast<uint32_t>(state.row_groups.size());
  header.column_count = static_cast<uint32_t>(state.schema.size());
  std::memcpy(header.file_uuid, options.file_uuid, sizeof(header.file_uuid));
  header.created_at_unix_us = options.created_at_unix_us;
  header.writer_tag_length = static_cast<uint32_t>(options.writer_tag.size());
  Sink sink(out);
  sink.record(header);
  sink.bytes(options.writer_tag.data(), options.writer_tag.size());
  sink.bytes(state.row_groups.data(), state.row_groups.size() * sizeof(RowGroupEntry));
  for (const WriterSchemaEntry& entry : state.schema) write_schema_entry(out, entry);
  for (const std::vector<StatisticsSlot>& slots : state.row_group_statistics) {
    for (const StatisticsSlot& slot : slots) {
      if (slot.present == 0) {
        sink.u32(0);
      } else {
        sink.u32(kStatisticsRecordBytes);
        sink.record(slot.statistics);
      }
    }
  }

  const uint64_t footer_bytes = out->size() - footer_start;
  if (footer_bytes > 0xFFFFFFFFu) {
    return make_status(kWriteMessageBuffer, kMalformed,
                       "file footer is %llu bytes, which exceeds the 32-bit footer_bytes field",
                       static_cast<unsigned long long>(footer_bytes));
  }
  const uint64_t footer_checksum = checksum_xxh3_64(out->data() + footer_start, footer_bytes);
  sink.record(make_file_tail(static_cast<uint32_t>(footer_bytes), footer_checksum));
  state.finished = 1;
  return Status::Ok();
}

uint32_t FileWriter::row_group_count() const {
  return static_cast<uint32_t>(state_->row_groups.size());
}

Status write_morsel(const CxxMorsel& morsel, const WriteOptions& options, ImageBytes* out) {
  FileWriter writer;
  VELTO_RETURN_IF_ERROR(writer.begin(options, out));
  VELTO_RETURN_IF_ERROR(writer.add_row_group(morsel));
  return writer.finish();
}

}  // namespace velto
