// The stored bytes that one read decodes, gathered before any of them is decoded, so that a
// small file cannot have one stretch of bytes decoded again for every entry that names it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "format/common/records.h"
#include "format/common/status.h"

namespace velto {

// The stored bytes [begin, end) of one section that a read will decode, with the column and
// kind its message names. `name` points into the parsed footer, which outlives the check.
struct DecodedRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  const char* name = nullptr;
  uint16_t kind = 0;
};

// Takes the ranges of one read, in the order the read meets them, from check_disjoint.
class RangeSink {
 public:
  // A section whose entry lies inside the region (section_entry_sound); one of no bytes shares
  // nothing and is left out.
  void add(const SectionEntry& entry, const char* name);

 private:
  friend Status check_disjoint(const std::function<void(RangeSink&)>& add_all);

  bool storing_ = false;
  bool in_order_ = true;
  bool any_ = false;
  bool shared_ = false;
  uint64_t last_begin_ = 0;
  DecodedRange furthest_;  // of the ranges so far, the one that ends last
  DecodedRange later_;     // the first range that begins before the furthest end
  DecodedRange earlier_;   // the furthest range when it came
  std::vector<DecodedRange> stored_;
};

// Refuses (Malformed) ranges of one read that share a byte. Of the ranges in file order (by
// offset, ties in the order the read meets them), the first that begins before an earlier one
// ends is named, with the earlier one that reaches furthest. `add_all` gives every range to the
// sink; it is called once when they come in file order, as a writer's sections read in file
// order do, and they are checked as they come; otherwise once more, to store and sort them:
// n log n in their number.
Status check_disjoint(const std::function<void(RangeSink&)>& add_all);

}  // namespace velto
