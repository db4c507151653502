// The hash set through which value ordering merges repeats of one value, so that only one
// candidate per distinct value is sorted.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace velto::ordering {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Zeroed memory whose untouched pages are never faulted in: a hash table sized for the worst
// case costs nothing for the entries a column of few distinct values never reaches.
template <typename T>
std::unique_ptr<T[], FreeDeleter> zeroed_array(uint64_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

// An odd multiplier drawn at random once per process. The value hashes are public, so whoever
// supplies the values can choose hashes that share any bits they like; tables that place
// entries by the high bits of hash times this multiplier (a universal family of placements)
// scatter such values wherever an unchosen hash would go. It only moves entries: nothing that
// is stored depends on it.
uint64_t placement_multiplier();

// How a lookup in a table keyed by value ended.
enum class Lookup { kFound, kInserted, kCrowded };

// Hash set keyed by value. Entries refer to positions in a caller's list (index + 1; 0 is an
// empty slot) and keep the upper half of the value hash, from which they are placed, so that
// growing needs no rehashing and most mismatches cost no value comparison.
//
// Values of one upper hash half meet at one place whatever the multiplier, and such values can
// be found, so the probes past each lookup's first slot are bounded in total: a few per lookup
// the caller said it would make, far more than hashes that are not chosen ever take. A lookup
// that would probe past the bound answers kCrowded, and the caller does without the set.
class ValueSet {
 public:
  ValueSet(uint64_t expected, uint64_t lookups)
      : multiplier_(placement_multiplier()), budget_(kProbesPerLookup * lookups + kProbeSlack) {
    while (capacity_ < 2 * expected) capacity_ <<= 1;
    shift_ = 64 - std::countr_zero(capacity_);
    slots_ = zeroed_array<Slot>(capacity_);
  }

  // Finds the entry holding the value at `pos` and sets `index` to its index in `positions`
  // (kFound); when there is none the value is entered as `positions.size()`, which the caller
  // appends next (kInserted).
  template <class V>
  Lookup find_or_insert(const V& values, const std::vector<uint32_t>& positions, uint32_t pos,
                        uint32_t* index) {
    return find_or_insert(values, positions, pos, static_cast<uint32_t>(values.hash(pos) >> 32),
                          index);
  }

  // The same with the upper half of the value's hash already at hand.
  template <class V>
  Lookup find_or_insert(const V& values, const std::vector<uint32_t>& positions, uint32_t pos,
                        uint32_t tag, uint32_t* index) {
    for (uint64_t i = place(tag, shift_);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (s.ref == 0) {
        s.tag = tag;
        s.ref = static_cast<uint32_t>(positions.size() + 1);
        *index = static_cast<uint32_t>(positions.size());
        if (2 * ++size_ > capacity_) grow();
        return Lookup::kInserted;
      }
      if (s.tag == tag && values.same(positions[s.ref - 1], pos)) {
        *index = s.ref - 1;
        return Lookup::kFound;
      }
      if (budget_ == 0) return Lookup::kCrowded;
      --budget_;
    }
  }

 private:
  static constexpr uint64_t kProbesPerLookup = 4;
  static constexpr uint64_t kProbeSlack = 1024;

  struct Slot {
    uint32_t tag;
    uint32_t ref;
  };

  uint64_t place(uint32_t tag, int shift) const { return (tag * multiplier_) >> shift; }

  // Rare, and kept out of the probe loop that calls it, whose registers it would otherwise take.
  [[gnu::noinline]] void grow() {
    const uint64_t capacity = capacity_ * 2;
    const int shift = shift_ - 1;
    auto slots = zeroed_array<Slot>(capacity);
    for (uint64_t j = 0; j < capacity_; ++j) {
      const Slot s = slots_[j];
      if (s.ref == 0) continue;
      uint64_t i = place(s.tag, shift);
      while (slots[i].ref != 0) {
        i = (i + 1) & (capacity - 1);
        // Moving values of one upper hash half again costs what entering them did.
        if (budget_ != 0) --budget_;
      }
      slots[i] = s;
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
    shift_ = shift;
  }

  uint64_t multiplier_;
  uint64_t budget_;
  uint64_t capacity_ = 16;
  int shift_ = 60;
  uint64_t size_ = 0;
  std::unique_ptr<Slot[], FreeDeleter> slots_;
};

}  // namespace velto::ordering
