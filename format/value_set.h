// The hash set through which value ordering merges repeats of one value, so that only one
// candidate per distinct value is sorted.
#pragma once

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

// Hash set keyed by value. Entries refer to positions in a caller's list (index + 1; 0 is an
// empty slot) and keep the upper half of the value hash, which also places them, so that
// growing needs no rehashing and most mismatches cost no value comparison.
class ValueSet {
 public:
  explicit ValueSet(uint64_t expected) {
    while (capacity_ < 2 * expected) capacity_ <<= 1;
    slots_ = zeroed_array<Slot>(capacity_);
  }

  // The index in `positions` of the entry holding the value at `pos`; when there is none the
  // value is entered as `positions.size()`, which the caller appends next, and true returned.
  template <class V>
  bool find_or_insert(const V& values, const std::vector<uint32_t>& positions, uint32_t pos,
                      uint32_t* index) {
    return find_or_insert(values, positions, pos, static_cast<uint32_t>(values.hash(pos) >> 32),
                          index);
  }

  // The same with the upper half of the value's hash already at hand.
  template <class V>
  bool find_or_insert(const V& values, const std::vector<uint32_t>& positions, uint32_t pos,
                      uint32_t tag, uint32_t* index) {
    for (uint64_t i = tag & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (s.ref == 0) {
        s.tag = tag;
        s.ref = static_cast<uint32_t>(positions.size() + 1);
        *index = static_cast<uint32_t>(positions.size());
        if (2 * ++size_ > capacity_) grow();
        return true;
      }
      if (s.tag == tag && values.same(positions[s.ref - 1], pos)) {
        *index = s.ref - 1;
        return false;
      }
    }
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t ref;
  };

  // Rare, and kept out of the probe loop that calls it, whose registers it would otherwise take.
  [[gnu::noinline]] void grow() {
    const uint64_t capacity = capacity_ * 2;
    auto slots = zeroed_array<Slot>(capacity);
    for (uint64_t j = 0; j < capacity_; ++j) {
      const Slot s = slots_[j];
      if (s.ref == 0) continue;
      uint64_t i = s.tag & (capacity - 1);
      while (slots[i].ref != 0) i = (i + 1) & (capacity - 1);
      slots[i] = s;
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
  }

  uint64_t capacity_ = 16;
  uint64_t size_ = 0;
  std::unique_ptr<Slot[], FreeDeleter> slots_;
};

}  // namespace velto::ordering
