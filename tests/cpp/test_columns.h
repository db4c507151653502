// Columns for the format tests, built through the vector model's constructors. Every buffer
// is a halvek_malloc block of exactly the size the column needs, so that the sanitizers catch
// any read past a column's values, slots, arena, selection or validity.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vector/allocator.h"
#include "vector/string_block.h"
#include "vector/vector.h"

namespace velto_test {

// Two signed 64-bit halves: an interval (months, microseconds) for type 43, or a 128-bit
// integer (low, high) for type 103.
struct Pair64 {
  int64_t first;
  int64_t second;
};

class TestColumn {
 public:
  TestColumn() = default;
  TestColumn(const TestColumn&) = delete;
  TestColumn& operator=(const TestColumn&) = delete;
  TestColumn(TestColumn&& o) noexcept { *this = std::move(o); }
  TestColumn& operator=(TestColumn&& o) noexcept {
    std::swap(vector, o.vector);
    std::swap(data_, o.data_);
    std::swap(validity_, o.validity_);
    std::swap(codes_, o.codes_);
    std::swap(slots_, o.slots_);
    std::swap(arena_, o.arena_);
    return *this;
  }
  ~TestColumn() {
    halvek_free(data_);
    halvek_free(validity_);
    halvek_free(codes_);
    halvek_free(slots_);
    halvek_free(arena_);
  }

  // One row per item, identity selection.
  template <typename T>
  static TestColumn dense(HalvekType type, const std::vector<T>& items) {
    TestColumn c;
    c.data_ = copy_of(items.data(), items.size() * sizeof(T));
    c.vector =
        halvek_vector_from_dense(c.data_, static_cast<uint32_t>(items.size()), type, nullptr);
    return c;
  }

  // Stored items selected by explicit codes.
  template <typename T>
  static TestColumn dict(HalvekType type, const std::vector<T>& items,
                         const std::vector<uint32_t>& codes) {
    TestColumn c;
    c.data_ = copy_of(items.data(), items.size() * sizeof(T));
    c.codes_ = static_cast<uint32_t*>(copy_of(codes.data(), codes.size() * sizeof(uint32_t)));
    c.vector = halvek_vector_from_dict(c.data_, static_cast<uint32_t>(items.size()), c.codes_,
                                       static_cast<uint32_t>(codes.size()), type, nullptr);
    return c;
  }

  // One stored item shown by every row.
  template <typename T>
  static TestColumn constant(HalvekType type, T item, uint32_t rows) {
    TestColumn c;
    c.data_ = copy_of(&item, sizeof(T));
    c.vector = halvek_vector_from_constant(c.data_, rows, type, nullptr);
    return c;
  }

  // Type 50: a bitmap of stored booleans, identity selection.
  static TestColumn booleans(const std::vector<bool>& bits) {
    TestColumn c;
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    c.data_ = copy_of(bytes.data(), bytes.size());
    c.vector = halvek_vector_from_dense(c.data_, static_cast<uint32_t>(bits.size()), 50, nullptr);
    return c;
  }

  // Type 101: rows without values.
  static TestColumn no_values(uint32_t rows) {
    TestColumn c;
    c.vector = halvek_vector_from_dense(nullptr, rows, 101, nullptr);
    return c;
  }

  // Items of `width` bytes given back to back; with codes they are selected by them,
  // otherwise each is one row.
  static TestColumn raw(HalvekType type, size_t width, const std::string& bytes,
                        const std::vector<uint32_t>* codes = nullptr) {
    TestColumn c;
    const auto n = static_cast<uint32_t>(bytes.size() / width);
    c.data_ = copy_of(bytes.data(), bytes.size());
    c.select(n, codes, type);
    return c;
  }

  // Strings in a hand-built StringBlock: long payloads back to back in the arena. With codes
  // the strings are the stored values and the codes select them; otherwise identity.
  static TestColumn strings(HalvekType type, const std::vector<std::string>& values,
                            const std::vector<uint32_t>* codes = nullptr) {
    std::vector<StringSlot> slots;
    std::string arena;
    for (const std::string& v : values) {
      StringSlot s{};
      s.length = static_cast<uint32_t>(v.size());
      if (s.is_inline()) {
        std::memcpy(s.inline_bytes(), v.data(), v.size());
      } else {
        std::memcpy(s.prefix, v.data(), 4);
        s.offset = static_cast<uint32_t>(arena.size());
        arena += v;
      }
      slots.push_back(s);
    }
    return string_slots(type, slots, arena, codes);
  }

  // A StringBlock of the given slots and arena bytes, taken as they are.
  static TestColumn string_slots(HalvekType type, const std::vector<StringSlot>& slots,
                                 const std::string& arena,
                                 const std::vector<uint32_t>* codes = nullptr) {
    TestColumn c;
    const size_t n = slots.size();
    c.slots_ = static_cast<StringSlot*>(copy_of(slots.data(), n * sizeof(StringSlot)));
    c.arena_ = static_cast<uint8_t*>(copy_of(arena.data(), arena.size()));
    auto* block = static_cast<StringBlock*>(halvek_malloc(sizeof(StringBlock)));
    std::memset(block, 0, sizeof(StringBlock));
    block->slots = c.slots_;
    block->arena = c.arena_;
    block->slot_count = n;
    block->arena_used = arena.size();
    block->arena_capacity = arena.size();
    block->type = type;
    c.data_ = block;
    c.select(static_cast<uint32_t>(n), codes, type);
    return c;
  }

  // Marks the rows null through an exact-size validity bitmap.
  TestColumn& with_nulls(const std::vector<uint32_t>& rows) {
    const size_t bytes = (vector.length + 7) / 8;
    std::vector<uint8_t> bits(bytes, 0xFF);
    for (const uint32_t r : rows) bits[r / 8] &= static_cast<uint8_t>(~(1u << (r % 8)));
    halvek_free(validity_);
    validity_ = static_cast<uint8_t*>(copy_of(bits.data(), bits.size()));
    vector.validity = validity_;
    return *this;
  }

  TestColumn& with_flags(uint8_t flags) {
    vector.flags = flags;
    return *this;
  }

  // Drops the long payloads the way the reader presents elided ones.
  TestColumn& elide_payloads() {
    StringBlock* b = block();
    for (uint64_t i = 0; i < b->slot_count; ++i) {
      if (b->slots[i].length > StringSlot::kInlineMax)
        b->slots[i].offset = StringSlot::kElidedOffset;
    }
    halvek_free(arena_);
    arena_ = nullptr;
    b->arena = nullptr;
    b->arena_used = 0;
    b->arena_capacity = 0;
    b->payloads_elided = 1;
    return *this;
  }

  StringBlock* block() { return static_cast<StringBlock*>(data_); }

  HalvekVector vector{};

 private:
  void select(uint32_t data_length, const std::vector<uint32_t>* codes, HalvekType type) {
    if (codes == nullptr) {
      vector = halvek_vector_from_dense(data_, data_length, type, nullptr);
      return;
    }
    codes_ = static_cast<uint32_t*>(copy_of(codes->data(), codes->size() * sizeof(uint32_t)));
    vector = halvek_vector_from_dict(data_, data_length, codes_,
                                     static_cast<uint32_t>(codes->size()), type, nullptr);
  }

  // An exact-size copy; a zero-size request still gets a (1-byte) block.
  static void* copy_of(const void* src, size_t bytes) {
    void* p = halvek_malloc(bytes == 0 ? 1 : bytes);
    if (bytes != 0) std::memcpy(p, src, bytes);
    return p;
  }

  void* data_ = nullptr;
  uint8_t* validity_ = nullptr;
  uint32_t* codes_ = nullptr;
  StringSlot* slots_ = nullptr;
  uint8_t* arena_ = nullptr;
};

}  // namespace velto_test
