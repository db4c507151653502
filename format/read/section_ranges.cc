// Proving that the sections one read decodes share no stored byte: in file order, each range
// must begin at or after the furthest end of those before it.
#include "format/read/section_ranges.h"

#include <algorithm>

namespace velto {

namespace {

using ull = unsigned long long;

Status shares_bytes(const DecodedRange& later, const DecodedRange& earlier) {
  return make_status(kReadMessageBuffer, kMalformed,
                     "column '%s': section kind %u at [%llu, %llu) shares stored bytes with "
                     "section kind %u of column '%s' at [%llu, %llu); a read decodes each stored "
                     "byte once",
                     later.name, later.kind, ull(later.begin), ull(later.end), earlier.kind,
                     earlier.name, ull(earlier.begin), ull(earlier.end));
}

}  // namespace

void RangeSink::add(const SectionEntry& entry, const char* name) {
  const SectionEntry e = entry;  // one read of the packed record
  if (e.stored_bytes == 0) return;
  const DecodedRange r{e.offset, e.offset + e.stored_bytes, name, e.kind};
  if (storing_) {
    stored_.push_back(r);
    return;
  }
  if (!in_order_) return;
  if (any_ && r.begin < last_begin_) {
    in_order_ = false;  // the second pass stores and sorts them
    return;
  }
  last_begin_ = r.begin;
  if (any_ && !shared_ && r.begin < furthest_.end) {
    shared_ = true;
    later_ = r;
    earlier_ = furthest_;
  }
  if (!any_ || r.end > furthest_.end) furthest_ = r;
  any_ = true;
}

Status check_disjoint(const std::function<void(RangeSink&)>& add_all) {
  RangeSink sink;
  add_all(sink);
  if (sink.in_order_) return sink.shared_ ? shares_bytes(sink.later_, sink.earlier_) : Status::Ok();
  sink.storing_ = true;
  add_all(sink);
  std::vector<DecodedRange>& ranges = sink.stored_;
  // Stable, so that ranges of one offset keep the order the read meets them.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const DecodedRange& a, const DecodedRange& b) { return a.begin < b.begin; });
  const DecodedRange* furthest = nullptr;
  for (const DecodedRange& r : ranges) {
    if (furthest != nullptr && r.begin < furthest->end) return shares_bytes(r, *furthest);
    if (furthest == nullptr || r.end > furthest->end) furthest = &r;
  }
  return Status::Ok();
}

}  // namespace velto
