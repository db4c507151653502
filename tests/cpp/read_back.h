// What the three readers make of an image, reduced to bytes that compare equal exactly when the
// results do: every metadata field in order, and a read morsel written again by the writer
// (plain, no acceleration), which stores every value, selection, validity and descriptor.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/common/metadata.h"
#include "format/common/status.h"
#include "format/read/reader.h"
#include "format/write/writer.h"
#include "vector/owner.h"

namespace velto_test {

class Digest {
 public:
  template <typename T>
  Digest& pod(const T& v) {
    const auto* p = reinterpret_cast<const char*>(&v);
    bytes_.append(p, sizeof(T));
    return *this;
  }
  Digest& str(const std::string& s) {
    pod(s.size());
    bytes_ += s;
    return *this;
  }
  Digest& statistics(const velto::ColumnStatistics& s) {
    return pod(s.flags)
        .pod(s.reserved)
        .pod(s.min_ordinal)
        .pod(s.max_ordinal)
        .pod(s.null_count)
        .pod(s.sum_lo)
        .pod(s.sum_hi);
  }
  Digest& logical(bool has, const LogicalType& l) {
    return pod(has)
        .pod(l.kind)
        .pod(l.unit)
        .pod(l.offset_minutes)
        .pod(l.precision)
        .pod(l.scale)
        .pod(l.reserved)
        .pod(l.dimension);
  }
  Digest& schema(const velto::SchemaEntry& e) {
    str(e.name).pod(e.field_id).pod(e.type).logical(e.has_logical, e.logical);
    pod(e.children.size());
    for (const auto& c : e.children) schema(c);
    return *this;
  }
  Digest& column(const velto::ColumnMetadata& c) {
    str(c.name).pod(c.field_id).pod(c.type).logical(c.has_logical, c.logical);
    pod(c.length).pod(c.data_length).pod(c.vector_flags).pod(c.selection_kind).pod(c.value_order);
    pod(c.byte_offset).pod(c.byte_bytes).pod(c.has_statistics).statistics(c.statistics);
    pod(c.chunk_rows).pod(c.chunks.size());
    for (const auto& z : c.chunks) pod(z.min_ordinal).pod(z.max_ordinal);
    str(std::string(c.bloom.begin(), c.bloom.end()));
    pod(c.children.size());
    for (const auto& k : c.children) column(k);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

inline std::string digest(const velto::FileMetadata& m) {
  Digest d;
  d.pod(m.version).pod(m.row_count).pod(m.file_uuid).pod(m.created_at_unix_us).str(m.writer_tag);
  d.pod(m.columns.size());
  for (const auto& c : m.columns) d.schema(c);
  d.pod(m.row_groups.size());
  for (const auto& g : m.row_groups) {
    d.pod(g.row_count)
        .pod(g.first_row)
        .pod(g.byte_offset)
        .pod(g.byte_bytes)
        .pod(g.footer_offset)
        .pod(g.footer_bytes);
    d.pod(g.column_statistics.size());
    for (const auto& s : g.column_statistics) d.pod(s.present).statistics(s.statistics);
  }
  return d.bytes();
}

inline std::string digest(const velto::RowGroupMetadata& m) {
  Digest d;
  d.pod(m.row_count).pod(m.columns.size());
  for (const auto& c : m.columns) d.column(c);
  return d.bytes();
}

// The image the writer makes of a read morsel; a morsel the writer refuses digests to its
// refusal, which no image equals.
inline std::string digest(const CxxMorsel& m) {
  velto::ImageBytes image;
  const velto::Status st = velto::write_morsel(m, velto::WriteOptions{}, &image);
  if (!st.ok()) return "writer refused: " + st.message;
  return std::string(image.begin(), image.end());
}

// Which reader, on which row group; run() returns the reader's status and, on success, the
// digest of its result.
struct ReadCall {
  enum Kind { kMetadata, kRowGroupMetadata, kMorsel } kind;
  uint32_t row_group;

  const char* name() const {
    return kind == kMetadata           ? "read_metadata"
           : kind == kRowGroupMetadata ? "read_row_group_metadata"
                                       : "read_morsel";
  }

  velto::Status run(const uint8_t* image, uint64_t size, std::string* out) const {
    velto::Status st;
    switch (kind) {
      case kMetadata: {
        velto::FileMetadata m;
        st = velto::read_metadata(image, size, &m);
        if (st.ok()) *out = digest(m);
        break;
      }
      case kRowGroupMetadata: {
        velto::RowGroupMetadata m;
        st = velto::read_row_group_metadata(image, size, row_group, &m);
        if (st.ok()) *out = digest(m);
        break;
      }
      case kMorsel: {
        CxxMorsel m;
        st = velto::read_morsel(image, size, row_group, velto::ReadOptions{}, &m);
        if (st.ok()) *out = digest(m);
        break;
      }
    }
    return st;
  }
};

// Every reader over every row group.
inline std::vector<ReadCall> read_calls(uint32_t row_groups) {
  std::vector<ReadCall> calls = {{ReadCall::kMetadata, 0}};
  for (uint32_t g = 0; g < row_groups; ++g) {
    calls.push_back({ReadCall::kRowGroupMetadata, g});
    calls.push_back({ReadCall::kMorsel, g});
  }
  return calls;
}

}  // namespace velto_test
