// For the ordering tests: the record as the writer provides it, releasing what ordering left in
// it.
#pragma once

#include "format/write/ordering.h"
#include "vector/allocator.h"

namespace velto_test {

struct Ordered : velto::OrderedColumn {
  Ordered() = default;
  Ordered(const Ordered&) = delete;
  Ordered& operator=(const Ordered&) = delete;
  ~Ordered() {
    halvek_free(values);
    halvek_free(arena);
  }
};

}  // namespace velto_test
