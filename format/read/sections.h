// Finding one section of a column in a row group's directory, proving it sound (unique, a
// known encoding, inside the row group's data region, matching its checksum), and decoding
// it into a buffer of the caller's or into a byte vector.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/common/records.h"
#include "format/common/status.h"
#include "format/read/checksum_copy.h"

namespace velto {

struct ColumnNode;

// One row group as the section lookup sees it: the image, the row group's data region
// [region_begin, region_end) and its section directory.
struct RowGroupView {
  const uint8_t* file = nullptr;
  uint64_t region_begin = 0;
  uint64_t region_end = 0;
  std::span<const SectionEntry> sections;
};

// A verified section: its stored bytes point into the image. A plain section found for
// decoding may leave its checksum to the copy (checksum_pending), which then proves it.
struct SectionRef {
  bool found = false;
  const uint8_t* bytes = nullptr;
  uint64_t stored_length = 0;
  uint64_t plain_length = 0;
  uint16_t encoding = 0;
  uint16_t kind = 0;
  uint64_t checksum = 0;  // as recorded
  bool checksum_pending = false;
};

// The status of a slice [first, first + count) that does not lie within `entries` records;
// `prefix` is "" for a data slice, "index " for an index slice. Ok when it does.
Status check_slice(const char* name, const char* prefix, uint32_t first, uint32_t count,
                   size_t entries);

// Whether the entry passes the checks of verify_section that read only the entry (encoding
// known, PLAIN lengths equal, inside the region); its checksum is not proven.
bool section_entry_sound(const RowGroupView& view, const SectionEntry& entry);

// The status of an entry whose stored bytes do not lie inside the row group's region, as
// verify_section reports it; Ok when they do.
Status check_section_region(const RowGroupView& view, const SectionEntry& entry, const char* name);

// The checks every used section passes, in order: encoding known, PLAIN lengths equal, inside
// the region, checksum. On success `out` describes it. With defer_plain_checksum a PLAIN
// section's checksum is left pending for decode_section to prove while it copies.
Status verify_section(const RowGroupView& view, const SectionEntry& entry, const char* name,
                      SectionRef* out, bool defer_plain_checksum = false);

// The one section of `kind` in the node's data slice; `found` false when there is none.
Status find_section(const RowGroupView& view, const ColumnNode& node, const char* name,
                    uint16_t kind, SectionRef* out, bool defer_plain_checksum = false);

// Proves a pending checksum now (a failure found later must not hide a checksum that fails);
// Ok when none is pending.
Status settle_checksum(SectionRef* ref, const char* name);

// Before a buffer of plain_length bytes is made for a compressed section: that the stored
// bytes can decode to that length at all, so that a small file cannot make us allocate what
// the codec would refuse anyway.
Status check_decodable(const SectionRef& ref, const char* name);

// Decodes into `destination`, which holds at least plain_length bytes; count and item size
// matter to the bit-packed and delta encodings only, whose output must be plain_length bytes.
Status decode_section(const SectionRef& ref, const char* name, uint32_t count, uint64_t item_size,
                      void* destination);

// The same, showing the decoded bytes to `visit` while they are in cache: chunk by chunk as a
// plain section is copied, otherwise once, whole, after a successful decode.
Status decode_section(const SectionRef& ref, const char* name, uint32_t count, uint64_t item_size,
                      void* destination, const CopyChunkVisitor& visit);

// The checks that a section stored plain or compressed passes before its plain_length bytes
// are made, each failure after a pending checksum; at a plain_length of 0 the checksum is
// proven and nothing is left to decode. Then decode_section may fill plain_length bytes.
Status check_byte_section(SectionRef* ref, const char* name);

// Decodes a section that is stored plain or compressed into `out`, sized to plain_length.
Status decode_section_bytes(const SectionRef& ref, const char* name, std::vector<uint8_t>* out);

// The same, for a section that check_byte_section has passed.
Status decode_checked_section_bytes(const SectionRef& ref, const char* name,
                                    std::vector<uint8_t>* out);

// A new halvek_malloc buffer of `size` bytes (raised to a multiple of 8, at least 8) in *slot,
// whose former buffer is freed, for a decode of `size` bytes to fill: only the bytes past
// `size` are zeroed. *slot is unchanged on failure.
Status alloc_decode_buffer(uint64_t size, void** slot);

}  // namespace velto
