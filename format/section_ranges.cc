// Proving that the sections one read decodes share no stored byte: sorted by offset, each
// range must begin at or after the furthest end of those before it.
#include "format/section_ranges.h"

#include <algorithm>
#include <cstddef>

namespace velto {

namespace {

using ull = unsigned long long;

struct Ordered {
  uint64_t begin;
  size_t added;  // position in the caller's list: ties keep the order of the read
};

}  // namespace

void add_decoded_range(std::vector<DecodedRange>* ranges, const SectionEntry& entry,
                       const char* name) {
  const SectionEntry e = entry;  // one read of the packed record
  if (e.stored_bytes == 0) return;
  ranges->push_back(DecodedRange{e.offset, e.offset + e.stored_bytes, name, e.kind});
}

Status check_disjoint(const std::vector<DecodedRange>& ranges) {
  std::vector<Ordered> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = Ordered{ranges[i].begin, i};
  std::sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.added < b.added;
  });
  const DecodedRange* furthest = nullptr;
  for (const Ordered& o : order) {
    const DecodedRange& r = ranges[o.added];
    if (furthest != nullptr && r.begin < furthest->end) {
      return make_status(kReadMessageBuffer, kMalformed,
                         "column '%s': section kind %u at [%llu, %llu) shares stored bytes with "
                         "section kind %u of column '%s' at [%llu, %llu); a read decodes each "
                         "stored byte once",
                         r.name, r.kind, ull(r.begin), ull(r.end), furthest->kind, furthest->name,
                         ull(furthest->begin), ull(furthest->end));
    }
    if (furthest == nullptr || r.end > furthest->end) furthest = &r;
  }
  return Status::Ok();
}

}  // namespace velto
