// The on-disk records of the file format, laid out exactly as they are stored: little-endian,
// unaligned, no padding. Every size and offset is pinned by a static_assert, since a change
// to any of them would make files unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/common/endian.h"

namespace velto {

inline constexpr char kMagic[4] = {'V', 'E', 'L', 'T'};

// This build writes version 1 and reads versions 1 to 1.
inline constexpr uint16_t kFormatVersionWritten = 1;
inline constexpr uint16_t kFormatVersionReadMin = 1;
inline constexpr uint16_t kFormatVersionReadMax = 1;

inline constexpr uint8_t kEndiannessLittle = 0;
inline constexpr uint8_t kChecksumXxh3_64 = 0;

inline constexpr size_t kFileHeadBytes = 16;
inline constexpr size_t kFileTailBytes = 24;
// Head + the file footer's fixed 56-byte header + tail: nothing shorter can be a file.
inline constexpr uint64_t kMinFileBytes = 96;

// The first 16 bytes of a file.
struct FileHead {
  char magic[4];
  uint16_t version;
  uint8_t endianness;
  uint8_t checksum_algorithm;
  uint64_t reserved;  // must be 0
};
static_assert(sizeof(FileHead) == kFileHeadBytes);
static_assert(offsetof(FileHead, magic) == 0);
static_assert(offsetof(FileHead, version) == 4);
static_assert(offsetof(FileHead, endianness) == 6);
static_assert(offsetof(FileHead, checksum_algorithm) == 7);
static_assert(offsetof(FileHead, reserved) == 8);

// The last 24 bytes of a file. The file footer is the footer_bytes bytes directly before
// it; its checksum sits at offset 4, so the record is packed.
struct __attribute__((packed)) FileTail {
  uint32_t footer_bytes;
  uint64_t footer_checksum;
  uint16_t version;
  uint8_t endianness;
  uint8_t checksum_algorithm;
  uint32_t reserved;  // must be 0
  char magic[4];
};
static_assert(sizeof(FileTail) == kFileTailBytes);
static_assert(offsetof(FileTail, footer_bytes) == 0);
static_assert(offsetof(FileTail, footer_checksum) == 4);
static_assert(offsetof(FileTail, version) == 12);
static_assert(offsetof(FileTail, endianness) == 14);
static_assert(offsetof(FileTail, checksum_algorithm) == 15);
static_assert(offsetof(FileTail, reserved) == 16);
static_assert(offsetof(FileTail, magic) == 20);

// The head and tail this build writes.
inline FileHead make_file_head() {
  FileHead h{};
  std::memcpy(h.magic, kMagic, sizeof(kMagic));
  h.version = kFormatVersionWritten;
  h.endianness = kEndiannessLittle;
  h.checksum_algorithm = kChecksumXxh3_64;
  h.reserved = 0;
  return h;
}

inline FileTail make_file_tail(uint32_t footer_bytes, uint64_t footer_checksum) {
  FileTail t{};
  t.footer_bytes = footer_bytes;
  t.footer_checksum = footer_checksum;
  t.version = kFormatVersionWritten;
  t.endianness = kEndiannessLittle;
  t.checksum_algorithm = kChecksumXxh3_64;
  t.reserved = 0;
  std::memcpy(t.magic, kMagic, sizeof(kMagic));
  return t;
}

// Copies out of a byte image; the caller has checked that the bytes are there.
inline FileHead load_file_head(const void* p) {
  FileHead h;
  std::memcpy(&h, p, sizeof(h));
  return h;
}

inline FileTail load_file_tail(const void* p) {
  FileTail t;
  std::memcpy(&t, p, sizeof(t));
  return t;
}

// ---------------------------------------------------------------------------------------
// File footer: header, writer tag, row-group directory, schema (pre-order), then for each
// row group one length-prefixed statistics record per schema node.

inline constexpr char kFileFooterMagic[4] = {'V', 'E', 'L', 'I'};
inline constexpr uint16_t kFooterLayoutVersion = 1;
// Readers refuse an entry of a schema or column tree at a depth beyond this (33 levels).
inline constexpr uint32_t kMaxNestingDepth = 32;

struct FileFooterHeader {
  char magic[4];  // "VELI"
  uint16_t layout_version;
  uint16_t reserved0;        // must be 0
  uint64_t row_count;        // sum of the directory's row counts
  uint32_t row_group_count;  // at least 1
  uint32_t column_count;     // top-level schema entries
  uint8_t file_uuid[16];
  uint64_t created_at_unix_us;
  uint32_t writer_tag_length;
  uint32_t reserved1;  // written 0, ignored
};
inline constexpr size_t kFileFooterHeaderBytes = 56;
static_assert(sizeof(FileFooterHeader) == kFileFooterHeaderBytes);
static_assert(offsetof(FileFooterHeader, magic) == 0);
static_assert(offsetof(FileFooterHeader, layout_version) == 4);
static_assert(offsetof(FileFooterHeader, reserved0) == 6);
static_assert(offsetof(FileFooterHeader, row_count) == 8);
static_assert(offsetof(FileFooterHeader, row_group_count) == 16);
static_assert(offsetof(FileFooterHeader, column_count) == 20);
static_assert(offsetof(FileFooterHeader, file_uuid) == 24);
static_assert(offsetof(FileFooterHeader, created_at_unix_us) == 40);
static_assert(offsetof(FileFooterHeader, writer_tag_length) == 48);
static_assert(offsetof(FileFooterHeader, reserved1) == 52);

// One per row group, in row-group order. The row-group footer's only checksum lives here.
struct RowGroupEntry {
  uint64_t row_count;
  uint64_t first_row;    // rows of all earlier row groups
  uint64_t byte_offset;  // data region: data sections, then index sections
  uint64_t byte_bytes;
  uint64_t footer_offset;
  uint64_t footer_checksum;  // XXH3-64 of the footer_bytes bytes at footer_offset
  uint32_t footer_bytes;
  uint32_t reserved;  // must be 0
};
inline constexpr size_t kRowGroupEntryBytes = 56;
static_assert(sizeof(RowGroupEntry) == kRowGroupEntryBytes);
static_assert(offsetof(RowGroupEntry, row_count) == 0);
static_assert(offsetof(RowGroupEntry, first_row) == 8);
static_assert(offsetof(RowGroupEntry, byte_offset) == 16);
static_assert(offsetof(RowGroupEntry, byte_bytes) == 24);
static_assert(offsetof(RowGroupEntry, footer_offset) == 32);
static_assert(offsetof(RowGroupEntry, footer_checksum) == 40);
static_assert(offsetof(RowGroupEntry, footer_bytes) == 48);
static_assert(offsetof(RowGroupEntry, reserved) == 52);

// Followed by the name, the 12 descriptor bytes when has_logical is not 0, then the children.
struct SchemaRecord {
  uint32_t field_id;
  uint32_t name_length;
  uint32_t type;         // HalvekType
  uint8_t has_logical;   // any non-zero value: a descriptor follows the name
  uint8_t reserved[3];   // written 0, ignored
  uint32_t child_count;  // 1 for ARRAY, else 0
};
inline constexpr size_t kSchemaRecordBytes = 20;
static_assert(sizeof(SchemaRecord) == kSchemaRecordBytes);
static_assert(offsetof(SchemaRecord, field_id) == 0);
static_assert(offsetof(SchemaRecord, name_length) == 4);
static_assert(offsetof(SchemaRecord, type) == 8);
static_assert(offsetof(SchemaRecord, has_logical) == 12);
static_assert(offsetof(SchemaRecord, reserved) == 13);
static_assert(offsetof(SchemaRecord, child_count) == 16);

// A statistics record is a u32 length (0, or 48 as written) and that many bytes.
inline constexpr uint32_t kStatisticsRecordBytes = 48;
inline constexpr size_t kLogicalTypeBytes = 12;

// ---------------------------------------------------------------------------------------
// Row group: a data region of sections, then its footer: header, writer tag, column entries
// (pre-order), section directory, then the statistics blocks of the nodes that have them.

struct RowGroupFooterHeader {
  uint64_t row_count;     // equals the directory entry's
  uint32_t column_count;  // top-level column entries
  uint32_t section_count;
  uint8_t file_uuid[16];
  uint64_t created_at_unix_us;
  uint32_t writer_tag_length;
  uint32_t reserved;  // written 0, ignored
};
inline constexpr size_t kRowGroupFooterHeaderBytes = 48;
static_assert(sizeof(RowGroupFooterHeader) == kRowGroupFooterHeaderBytes);
static_assert(offsetof(RowGroupFooterHeader, row_count) == 0);
static_assert(offsetof(RowGroupFooterHeader, column_count) == 8);
static_assert(offsetof(RowGroupFooterHeader, section_count) == 12);
static_assert(offsetof(RowGroupFooterHeader, file_uuid) == 16);
static_assert(offsetof(RowGroupFooterHeader, created_at_unix_us) == 32);
static_assert(offsetof(RowGroupFooterHeader, writer_tag_length) == 40);
static_assert(offsetof(RowGroupFooterHeader, reserved) == 44);

// Followed by the name, the 12 descriptor bytes when has_logical is not 0, then the children.
struct ColumnEntry {
  uint32_t field_id;
  uint32_t name_length;
  uint32_t type;  // HalvekType
  uint8_t vector_flags;
  uint8_t has_logical;
  uint8_t selection_kind;  // CONSTANT 0, IDENTITY 1, STORED 2
  uint8_t value_order;     // 1: stored values are the distinct values in ascending order
  uint32_t length;         // rows
  uint32_t data_length;    // stored values
  uint32_t child_count;    // 1 for ARRAY, else 0
  uint32_t first_section;  // data slice of the section directory
  uint32_t section_count;
  uint32_t statistics_length;  // 48 or 0
  uint64_t slot_count;         // string types only
  uint64_t arena_used;
  uint64_t arena_capacity;  // ignored by readers
  uint8_t payloads_elided;
  uint8_t reserved0[3];          // written 0, ignored
  uint32_t first_index_section;  // index slice
  uint32_t index_section_count;
  uint32_t reserved1;  // written 0, ignored
};
inline constexpr size_t kColumnEntryBytes = 80;
static_assert(sizeof(ColumnEntry) == kColumnEntryBytes);
static_assert(offsetof(ColumnEntry, field_id) == 0);
static_assert(offsetof(ColumnEntry, name_length) == 4);
static_assert(offsetof(ColumnEntry, type) == 8);
static_assert(offsetof(ColumnEntry, vector_flags) == 12);
static_assert(offsetof(ColumnEntry, has_logical) == 13);
static_assert(offsetof(ColumnEntry, selection_kind) == 14);
static_assert(offsetof(ColumnEntry, value_order) == 15);
static_assert(offsetof(ColumnEntry, length) == 16);
static_assert(offsetof(ColumnEntry, data_length) == 20);
static_assert(offsetof(ColumnEntry, child_count) == 24);
static_assert(offsetof(ColumnEntry, first_section) == 28);
static_assert(offsetof(ColumnEntry, section_count) == 32);
static_assert(offsetof(ColumnEntry, statistics_length) == 36);
static_assert(offsetof(ColumnEntry, slot_count) == 40);
static_assert(offsetof(ColumnEntry, arena_used) == 48);
static_assert(offsetof(ColumnEntry, arena_capacity) == 56);
static_assert(offsetof(ColumnEntry, payloads_elided) == 64);
static_assert(offsetof(ColumnEntry, reserved0) == 65);
static_assert(offsetof(ColumnEntry, first_index_section) == 68);
static_assert(offsetof(ColumnEntry, index_section_count) == 72);
static_assert(offsetof(ColumnEntry, reserved1) == 76);

// Section kinds: below 256 required, from 256 up optional index data.
enum SectionKind : uint16_t {
  SECTION_DATA = 1,
  SECTION_SELECTION = 2,
  SECTION_VALIDITY = 3,
  SECTION_SLOTS = 4,
  SECTION_ARENA = 5,
  SECTION_BLOOM = 256,
  SECTION_ZONE_MAP = 258,
};
inline constexpr uint16_t kFirstIndexSectionKind = 256;

// Encodings of a section's stored bytes; codes above 4 are unsupported.
enum SectionEncoding : uint16_t {
  PLAIN = 0,
  BITPACK = 1,
  DELTA_BITPACK = 2,
  ZSTD = 3,
  LZ4 = 4,
};
inline constexpr uint16_t kLastSectionEncoding = 4;

// Plain sections of kinds 1, 3, 4 and 5 of at least this many bytes go to the codec.
inline constexpr uint64_t kCompressionThreshold = 10240;

// The offset is the absolute position of the stored bytes; the record is packed.
struct __attribute__((packed)) SectionEntry {
  uint16_t kind;
  uint16_t encoding;
  uint64_t offset;
  uint64_t stored_bytes;
  uint64_t plain_bytes;
  uint64_t checksum;  // XXH3-64 of the stored bytes
};
inline constexpr size_t kSectionEntryBytes = 36;
static_assert(sizeof(SectionEntry) == kSectionEntryBytes);
static_assert(offsetof(SectionEntry, kind) == 0);
static_assert(offsetof(SectionEntry, encoding) == 2);
static_assert(offsetof(SectionEntry, offset) == 4);
static_assert(offsetof(SectionEntry, stored_bytes) == 12);
static_assert(offsetof(SectionEntry, plain_bytes) == 20);
static_assert(offsetof(SectionEntry, checksum) == 28);

// Zone map payload: this header, then chunk_count pairs of signed 64-bit min and max ordinal.
// A chunk without a valid row holds min INT64_MAX and max INT64_MIN.
struct ZoneMapHeader {
  uint32_t rows_per_chunk;  // 8,192 as written; any non-zero value read
  uint32_t chunk_count;     // ceil(length / rows_per_chunk)
};
inline constexpr size_t kZoneMapHeaderBytes = 8;
inline constexpr size_t kZoneChunkBytes = 16;
inline constexpr uint32_t kZoneMapChunkRows = 8192;
static_assert(sizeof(ZoneMapHeader) == kZoneMapHeaderBytes);
static_assert(offsetof(ZoneMapHeader, rows_per_chunk) == 0);
static_assert(offsetof(ZoneMapHeader, chunk_count) == 4);

// Which fields of a ColumnStatistics (the 48-byte statistics record, one per column node and
// row group) are valid.
inline constexpr uint32_t kStatMinValid = 0x01;
inline constexpr uint32_t kStatMaxValid = 0x02;
inline constexpr uint32_t kStatNullCountValid = 0x04;
inline constexpr uint32_t kStatSumValid = 0x08;
inline constexpr uint32_t kStatVectorFlag10 = 0x10;
inline constexpr uint32_t kStatVectorFlag20 = 0x20;

// Little-endian, unaligned in files; a field whose flag is clear holds 0. The sum is the
// signed 128-bit number sum_hi * 2^64 + sum_lo.
struct ColumnStatistics {
  uint32_t flags = 0;
  uint32_t reserved = 0;
  int64_t min_ordinal = 0;
  int64_t max_ordinal = 0;
  uint64_t null_count = 0;
  uint64_t sum_lo = 0;
  int64_t sum_hi = 0;
};
static_assert(sizeof(ColumnStatistics) == 48);
static_assert(offsetof(ColumnStatistics, flags) == 0);
static_assert(offsetof(ColumnStatistics, reserved) == 4);
static_assert(offsetof(ColumnStatistics, min_ordinal) == 8);
static_assert(offsetof(ColumnStatistics, max_ordinal) == 16);
static_assert(offsetof(ColumnStatistics, null_count) == 24);
static_assert(offsetof(ColumnStatistics, sum_lo) == 32);
static_assert(offsetof(ColumnStatistics, sum_hi) == 40);

// One per column node and row group: present 1 when statistics exist, else all zero.
struct StatisticsSlot {
  uint8_t present = 0;
  ColumnStatistics statistics;
};

}  // namespace velto
