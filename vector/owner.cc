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

void VectorOwner::release() noexcept {
  keep_alive.reset();
  halvek_free(std::exchange(extra_buffer, nullptr));
  delete std::exchange(child, nullptr);
  halvek_free(std::exchange(aux_buffer, nullptr));
  halvek_free(std::exchange(selection, nullptr));
  halvek_free(std::exchange(validity, nullptr));
  halvek_free(std::exchange(data, nullptr));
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
