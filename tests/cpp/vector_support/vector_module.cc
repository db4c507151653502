// A module of its own that carries the vector model, as every module of the process that
// builds vectors does; built twice under two names to show that they share one registry.
#include "vector/types.h"
#include "vector/vector.h"

extern "C" HALVEK_EXPORT const LogicalType* vector_module_intern(const LogicalType* logical) {
  return logical_type_intern(*logical);
}
