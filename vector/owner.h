// The records that own vector buffers and carry columns between modules: VectorOwner (frees
// its buffers in reverse field order), MorselColumn (a vector and a shared owner) and
// CxxMorsel (named columns, always held through a shared pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vector/types.h"
#include "vector/vector.h"

// Layout and release order are shared with the vector library. Move-only.
struct VectorOwner {
  HalvekVector vector{};
  void* data = nullptr;                  // values or StringBlock
  void* validity = nullptr;              // bitmap
  void* selection = nullptr;             // codes of a STORED vector (shared selections never)
  void* aux_buffer = nullptr;            // unused by the format library
  const LogicalType* logical = nullptr;  // interned, not owned
  VectorOwner* child = nullptr;          // element owner of an ARRAY; a plain heap object
  void* extra_buffer = nullptr;          // unused by the format library
  std::shared_ptr<void> keep_alive;      // released with the owner

  VectorOwner() = default;
  VectorOwner(const VectorOwner&) = delete;
  VectorOwner& operator=(const VectorOwner&) = delete;
  VectorOwner(VectorOwner&& other) noexcept;
  VectorOwner& operator=(VectorOwner&& other) noexcept;
  // Releases keep_alive, extra_buffer, child, aux_buffer, selection, validity, data.
  ~VectorOwner();

 private:
  void release() noexcept;
};
static_assert(sizeof(VectorOwner) == 112);
static_assert(offsetof(VectorOwner, vector) == 0);
static_assert(offsetof(VectorOwner, data) == 40);
static_assert(offsetof(VectorOwner, validity) == 48);
static_assert(offsetof(VectorOwner, selection) == 56);
static_assert(offsetof(VectorOwner, aux_buffer) == 64);
static_assert(offsetof(VectorOwner, logical) == 72);
static_assert(offsetof(VectorOwner, child) == 80);
static_assert(offsetof(VectorOwner, extra_buffer) == 88);
static_assert(offsetof(VectorOwner, keep_alive) == 96);

struct MorselColumn {
  HalvekVector vector{};
  std::shared_ptr<VectorOwner> owner;  // may be empty when something else holds the buffers
};
static_assert(sizeof(MorselColumn) == 56);
static_assert(offsetof(MorselColumn, vector) == 0);
static_assert(offsetof(MorselColumn, owner) == 40);

struct CxxMorsel {
  std::vector<MorselColumn> columns;
  std::vector<std::string> names;  // one per column
  uint32_t row_count = 0;          // meaningful only without columns
  uint8_t flag = 0;
  // Default destruction runs in reverse field order: names, then columns.
};
static_assert(sizeof(CxxMorsel) == 56);
static_assert(offsetof(CxxMorsel, columns) == 0);
static_assert(offsetof(CxxMorsel, names) == 24);
static_assert(offsetof(CxxMorsel, row_count) == 48);
static_assert(offsetof(CxxMorsel, flag) == 52);

// An owner moved into one allocation with its reference counts.
std::shared_ptr<VectorOwner> make_shared_owner(VectorOwner&& owner);

// The element column of an ARRAY column: the child's vector, with an owner reference that
// shares the parent's count while pointing at the child owner. Empty owner when the parent
// has no owner or no child.
MorselColumn array_element_column(const MorselColumn& parent);
