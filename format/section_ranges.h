// The stored bytes that one read decodes, gathered before any of them is decoded, so that a
// small file cannot have one stretch of bytes decoded again for every entry that names it.
#pragma once

#include <cstdint>
#include <vector>

#include "format/records.h"
#include "format/status.h"

namespace velto {

// The stored bytes [begin, end) of one section that a read will decode, with the column and
// kind its message names. `name` points into the parsed footer, which outlives the check.
struct DecodedRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  const char* name = nullptr;
  uint16_t kind = 0;
};

// Adds the stored bytes of a section whose entry lies inside the region (section_entry_sound);
// a section of no bytes shares nothing and is left out.
void add_decoded_range(std::vector<DecodedRange>* ranges, const SectionEntry& entry,
                       const char* name);

// Refuses (Malformed) ranges that share a byte. Of the ranges in file order (by offset, ties
// in the order they were added), the first that begins before an earlier one ends is named,
// with the earlier one that reaches furthest: n log n in their number.
Status check_disjoint(const std::vector<DecodedRange>& ranges);

}  // namespace velto
