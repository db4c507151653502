// The owners that this library's vectors hold their buffers in. An ARRAY's owner does not copy
// its element vector's chain of owners: its `child` points at the element vector's own owner
// (or at one owner that shows the element column's vector in front of that chain), and its
// `keep_alive` holds that owner's shared reference, so that a chain of any depth costs one
// owner a level however it was built. Such a `child` is borrowed, never deleted through the
// parent, and a chain is released level after level in a loop, not by recursion, so that no
// depth can run the stack out.
#pragma once

#include <memory>

#include "vector/owner.h"
#include "vector/vector.h"

namespace standin {

// The deleter of the shared reference of every owner made by standin_owner.
struct OwnerRelease {
  VectorOwner* owner;
  // While a release walks down a chain: the release of the owner whose keep_alive holds this.
  OwnerRelease* above = nullptr;

  void operator()(VectorOwner*) noexcept;
};

// The release of the owner that `held` refers to when `held` is its last reference and the
// owner is one of standin_owner's, else null.
inline OwnerRelease* last_reference(const std::shared_ptr<void>& held) noexcept {
  if (!held || held.use_count() != 1) return nullptr;
  return std::get_deleter<OwnerRelease>(held);
}

// Ends this owner and every owner below it that only it keeps alive, the deepest first, so
// that each level's keep_alive still goes before its own buffers, as in the owner's own
// release. The levels are found by a walk down that marks the way back up.
inline void OwnerRelease::operator()(VectorOwner*) noexcept {
  OwnerRelease* level = this;
  while (OwnerRelease* below = last_reference(level->owner->keep_alive)) {
    below->above = level;
    level = below;
  }
  while (level != this) {
    OwnerRelease* up = level->above;
    // Runs `level` itself, which finds nothing more below it.
    up->owner->keep_alive.reset();
    level = up;
  }
  owner->child = nullptr;  // borrowed: its own reference, released above, kept it alive
  delete owner;
}

// A new empty owner, in a shared reference whose release is OwnerRelease.
inline std::shared_ptr<VectorOwner> standin_owner() {
  auto* owner = new VectorOwner();
  // Should the reference's own allocation fail, the owner is deleted with it.
  return std::shared_ptr<VectorOwner>(owner, OwnerRelease{owner});
}

inline bool same_vector(const HalvekVector& a, const HalvekVector& b) {
  return a.data == b.data && a.selection == b.selection && a.data_length == b.data_length &&
         a.length == b.length && a.validity == b.validity && a.type == b.type && a.flags == b.flags;
}

// Makes `element` the element column of the ARRAY owner `parent`, which has no child yet. The
// element's owner becomes the child when it shows the element's vector; otherwise (a column of
// no owner, or one whose vector differs from its owner's) one new owner shows the vector in
// front of the element's chain. Throws std::bad_alloc having changed nothing.
inline void attach_element(VectorOwner* parent, const std::shared_ptr<MorselColumn>& element) {
  const MorselColumn& e = *element;
  if (e.owner && same_vector(e.owner->vector, e.vector)) {
    parent->keep_alive = e.owner;
    parent->child = e.owner.get();
    return;
  }
  std::shared_ptr<VectorOwner> front = standin_owner();
  front->vector = e.vector;
  if (e.owner) {
    front->logical = e.owner->logical;
    front->child = e.owner->child;
    front->keep_alive = e.owner;
  } else {
    front->keep_alive = element;
  }
  VectorOwner* shown = front.get();
  parent->keep_alive = std::move(front);
  parent->child = shown;
}

}  // namespace standin
