// Release order of VectorOwner (reverse field order) and the shared references to owners.
#include "vector/owner.h"

#include <utility>

#include "vector/allocator.h"

VectorOwner::VectorOwner(VectorOwner&& other) noexcept
    : vector(other.vector),
      data(std::exchange(other.data, nullptr)),
      validity(std::exchange(other.validity, nullptr)),
      selection(std::exchange(other.selection, nullptr)),
      aux_buffer(std::exchange(other.aux_buffer, nullptr)),
      logical(other.logical),
      child(std::exchange(other.child, nullptr)),
      extra_buffer(std::exchange(other.extra_buffer, nullptr)),
      keep_alive(std::move(other.keep_alive)) {}

VectorOwner& VectorOwner::operator=(VectorOwner&& other) noexcept {
  if (this != &other) {
    release();
    vector = other.vector;
    data = std::exchange(other.data, nullptr);
    validity = std::exchange(other.validity, nullptr);
    selection = std::exchange(other.selection, nullptr);
    aux_buffer = std::exchange(other.aux_buffer, nullptr);
    logical = other.logical;
    child = std::exchange(other.child, nullptr);
    extra_buffer = std::exchange(other.extra_buffer, nullptr);
    keep_alive = std::move(other.keep_alive);
  }
  return *this;
}

VectorOwner::~VectorOwner() {
  release();
}

// The order of a recursive release (keep_alive, extra_buffer, the child entirely, then the
// rest), in two loops, so that a chain of any depth needs no more stack than one level: the
// walk down releases each level's keep_alive and extra_buffer and turns its child pointer round
// to the level above, and the walk back up releases the rest of each level and deletes it.
void VectorOwner::release() noexcept {
  VectorOwner* above = nullptr;
  VectorOwner* level = this;
  for (;;) {
    level->keep_alive.reset();
    halvek_free(std::exchange(level->extra_buffer, nullptr));
    VectorOwner* below = std::exchange(level->child, above);
    if (below == nullptr) break;
    above = level;
    level = below;
  }
  for (;;) {
    above = std::exchange(level->child, nullptr);
    halvek_free(std::exchange(level->aux_buffer, nullptr));
    halvek_free(std::exchange(level->selection, nullptr));
    halvek_free(std::exchange(level->validity, nullptr));
    halvek_free(std::exchange(level->data, nullptr));
    if (level == this) break;
    delete level;  // holds nothing now, so its own release does no more
    level = above;
  }
}

std::shared_ptr<VectorOwner> make_shared_owner(VectorOwner&& owner) {
  return std::make_shared<VectorOwner>(std::move(owner));
}

MorselColumn array_element_column(const MorselColumn& parent) {
  MorselColumn element;
  if (parent.owner && parent.owner->child != nullptr) {
    element.vector = parent.owner->child->vector;
    element.owner = std::shared_ptr<VectorOwner>(parent.owner, parent.owner->child);
  }
  return element;
}
