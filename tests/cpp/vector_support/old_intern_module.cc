// A module as one built from the vector model's header before the registry had an index would
// be: its logical_type_intern walks and appends to the registry itself, and knows nothing of
// the index. It shares the registry and the lock through their names, as such a module does.
// It includes nothing of ours, so that nothing newer leaks into it.
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

struct LogicalType {
  uint8_t kind;
  uint8_t unit;
  int16_t offset_minutes;
  uint8_t precision;
  uint8_t scale;
  uint8_t reserved[2];
  uint32_t dimension;
};
static_assert(sizeof(LogicalType) == 12);

inline bool logical_type_equal(const LogicalType& a, const LogicalType& b) {
  return std::memcmp(&a, &b, 6) == 0 && a.dimension == b.dimension;
}

__attribute__((visibility("default"))) inline const LogicalType* logical_type_intern(
    LogicalType const& logical) {
  static std::deque<LogicalType> registry;
  static std::mutex registry_mutex;
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (const LogicalType& entry : registry) {
    if (logical_type_equal(entry, logical)) return &entry;
  }
  registry.push_back(logical);
  return &registry.back();
}

extern "C" __attribute__((visibility("default"))) const LogicalType* vector_module_intern(
    const LogicalType* logical) {
  return logical_type_intern(*logical);
}
