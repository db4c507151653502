// Physical type codes with the one table of their traits and the one dispatch on fixed-width
// codes, and the 12-byte logical descriptor that files store byte for byte and that the process
// interns so that owners can point at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>
#include <vector>

#include "vector/export.h"
#include "vector/keyed_hash.h"

using HalvekType = uint32_t;

// The one physical type with a name of its own: offsets plus one element vector.
inline constexpr HalvekType ARRAY = 80;

// The physical type codes, named after how their values are laid out. Codes that share a
// layout keep their number in the name.
enum class PhysicalType : HalvekType {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kInt64Code5 = 5,  // written only with a LogicalType
  kFloat32 = 20,
  kFloat64 = 21,
  kInt32Code30 = 30,
  kInt64Code40 = 40,  // written only with a LogicalType
  kInt32Code41 = 41,  // written only with a LogicalType
  kInt64Code42 = 42,  // written only with a LogicalType
  kInterval = 43,     // months, then microseconds
  kBool = 50,         // a bitmap of data_length bits
  kString60 = 60,
  kString63 = 63,
  kString64 = 64,
  kString65 = 65,  // strings without ordinals, statistics or ordering
  kArray = ARRAY,
  kNull = 101,        // no values at all
  kFixedBytes = 102,  // 2 x dimension bytes per item
  kInt128 = 103,      // written only with a LogicalType
  kUInt8 = 104,
  kUInt16 = 105,
  kUInt32 = 106,
  kUInt64 = 107,
};

constexpr HalvekType code_of(PhysicalType t) {
  return static_cast<HalvekType>(t);
}

// What a type's values are, as the readers of values tell them apart.
enum class ValueKind : uint8_t {
  kUnknown,  // a code the system does not distinguish
  kInteger,
  kFloat,
  kInterval,  // a pair of signed 64-bit integers
  kBool,
  kString,
  kBinary,  // fixed-size items of a width given by the descriptor
  kArray,
  kNone,
};

// Everything the format library asks of a physical type, so that no file keeps its own list.
struct PhysicalTypeTraits {
  uint8_t width = 0;                // item width in bytes; 0 when none is fixed by the code
  bool width_from_logical = false;  // 2 x the descriptor's dimension
  bool is_signed = false;           // integers (and interval halves) sign-extend
  ValueKind kind = ValueKind::kUnknown;
  bool has_ordinal = false;    // minimum and maximum in the statistics
  bool has_sum = false;        // summed exactly in the statistics
  bool orderable = false;      // value ordering may rewrite it as a dictionary
  bool delta = false;          // delta encoding applies
  bool needs_logical = false;  // the stored bits mean nothing without a LogicalType
};

// One past the highest code of the table.
inline constexpr HalvekType kPhysicalTypeLimit = 108;

struct PhysicalTypeTable {
  PhysicalTypeTraits entry[kPhysicalTypeLimit];
};

constexpr PhysicalTypeTable make_physical_type_table() {
  using T = PhysicalType;
  using K = ValueKind;
  PhysicalTypeTable t{};
  struct Row {
    PhysicalType type;
    uint8_t width;
    bool is_signed;
    ValueKind kind;
    bool has_ordinal;
    bool has_sum;
    bool orderable;
    bool delta;
  };
  // clang-format off
  const Row rows[] = {
      // type            width signed kind           ordinal sum    order  delta
      {T::kInt8,         1,  true,  K::kInteger,  true,  true,  true,  false},
      {T::kInt16,        2,  true,  K::kInteger,  true,  true,  true,  false},
      {T::kInt32,        4,  true,  K::kInteger,  true,  true,  true,  true},
      {T::kInt64,        8,  true,  K::kInteger,  true,  true,  true,  true},
      {T::kInt64Code5,   8,  true,  K::kInteger,  true,  true,  true,  true},
      {T::kFloat32,      4,  false, K::kFloat,    true,  false, true,  false},
      {T::kFloat64,      8,  false, K::kFloat,    true,  false, true,  false},
      {T::kInt32Code30,  4,  true,  K::kInteger,  true,  false, true,  true},
      {T::kInt64Code40,  8,  true,  K::kInteger,  true,  false, true,  true},
      {T::kInt32Code41,  4,  true,  K::kInteger,  true,  false, true,  true},
      {T::kInt64Code42,  8,  true,  K::kInteger,  true,  false, true,  true},
      {T::kInterval,     16, true,  K::kInterval, true,  false, true,  false},
      {T::kBool,         0,  false, K::kBool,     true,  false, false, false},
      {T::kString60,     0,  false, K::kString,   true,  false, true,  false},
      {T::kString63,     0,  false, K::kString,   true,  false, true,  false},
      {T::kString64,     0,  false, K::kString,   true,  false, true,  false},
      {T::kString65,     0,  false, K::kString,   false, false, false, false},
      {T::kArray,        0,  false, K::kArray,    false, false, false, false},
      {T::kNull,         0,  false, K::kNone,     false, false, false, false},
      {T::kFixedBytes,   0,  false, K::kBinary,   false, false, false, false},
      {T::kInt128,       16, true,  K::kInteger,  false, false, true,  false},
      {T::kUInt8,        1,  false, K::kInteger,  true,  true,  true,  false},
      {T::kUInt16,       2,  false, K::kInteger,  true,  true,  true,  false},
      {T::kUInt32,       4,  false, K::kInteger,  true,  true,  true,  true},
      {T::kUInt64,       8,  false, K::kInteger,  true,  true,  true,  true},
  };
  // clang-format on
  for (const Row& r : rows) {
    PhysicalTypeTraits& e = t.entry[code_of(r.type)];
    e.width = r.width;
    e.width_from_logical = r.type == T::kFixedBytes;
    e.is_signed = r.is_signed;
    e.kind = r.kind;
    e.has_ordinal = r.has_ordinal;
    e.has_sum = r.has_sum;
    e.orderable = r.orderable;
    e.delta = r.delta;
  }
  for (const PhysicalType type : {T::kInt64Code5, T::kInt64Code40, T::kInt32Code41, T::kInt64Code42,
                                  T::kFixedBytes, T::kInt128}) {
    t.entry[code_of(type)].needs_logical = true;
  }
  return t;
}

inline constexpr PhysicalTypeTable kPhysicalTypes = make_physical_type_table();

// The traits of `code`; all empty (kind kUnknown) for a code outside the table.
constexpr PhysicalTypeTraits physical_type_traits(HalvekType code) {
  return code < kPhysicalTypeLimit ? kPhysicalTypes.entry[code] : PhysicalTypeTraits{};
}

// Entry type - 1 is the item width of codes 1..107; 0 means no fixed width.
struct ItemWidthTable {
  uint8_t width[107];
};

constexpr ItemWidthTable make_item_width_table() {
  ItemWidthTable t{};
  for (HalvekType code = 1; code < kPhysicalTypeLimit; ++code) {
    t.width[code - 1] = kPhysicalTypes.entry[code].width;
  }
  return t;
}

inline constexpr ItemWidthTable kItemWidths = make_item_width_table();

// The two 64-bit halves of an interval value (type 43), as stored.
struct IntervalValue {
  int64_t months;
  int64_t micros;
};
static_assert(sizeof(IntervalValue) == 16);

__extension__ typedef __int128 HalvekInt128;

// Calls f(std::type_identity<T>{}) with the C++ value type T of a fixed-width code and returns
// true; returns false without calling f for every other code (102 included: its width is not
// the code's). The one place where the format library dispatches on a fixed-width type.
template <class F>
constexpr bool visit_fixed_width(HalvekType code, F&& f) {
  using T = PhysicalType;
  switch (static_cast<PhysicalType>(code)) {
    case T::kInt8:
      f(std::type_identity<int8_t>{});
      return true;
    case T::kInt16:
      f(std::type_identity<int16_t>{});
      return true;
    case T::kInt32:
    case T::kInt32Code30:
    case T::kInt32Code41:
      f(std::type_identity<int32_t>{});
      return true;
    case T::kInt64:
    case T::kInt64Code5:
    case T::kInt64Code40:
    case T::kInt64Code42:
      f(std::type_identity<int64_t>{});
      return true;
    case T::kFloat32:
      f(std::type_identity<float>{});
      return true;
    case T::kFloat64:
      f(std::type_identity<double>{});
      return true;
    case T::kInterval:
      f(std::type_identity<IntervalValue>{});
      return true;
    case T::kInt128:
      f(std::type_identity<HalvekInt128>{});
      return true;
    case T::kUInt8:
      f(std::type_identity<uint8_t>{});
      return true;
    case T::kUInt16:
      f(std::type_identity<uint16_t>{});
      return true;
    case T::kUInt32:
      f(std::type_identity<uint32_t>{});
      return true;
    case T::kUInt64:
      f(std::type_identity<uint64_t>{});
      return true;
    default:
      return false;
  }
}

// 12 bytes, in this order, stored in files as they stand (reserved written 0).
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
static_assert(alignof(LogicalType) == 4);
static_assert(offsetof(LogicalType, kind) == 0);
static_assert(offsetof(LogicalType, unit) == 1);
static_assert(offsetof(LogicalType, offset_minutes) == 2);
static_assert(offsetof(LogicalType, precision) == 4);
static_assert(offsetof(LogicalType, scale) == 5);
static_assert(offsetof(LogicalType, reserved) == 6);
static_assert(offsetof(LogicalType, dimension) == 8);

// Equality as interning sees it: every byte but the two reserved ones.
inline bool logical_type_equal(const LogicalType& a, const LogicalType& b) {
  return std::memcmp(&a, &b, 6) == 0 && a.dimension == b.dimension;
}

// Item width in bytes of `type`, or 0 when it has none. Type 102 takes its width from the
// descriptor (2 bytes per dimension); 64-bit so that a huge dimension cannot wrap.
inline uint64_t fixed_item_width(HalvekType type, const LogicalType* logical) {
  const PhysicalTypeTraits traits = physical_type_traits(type);
  if (traits.width_from_logical) {
    return (logical != nullptr && logical->dimension != 0) ? 2ull * logical->dimension : 0ull;
  }
  return traits.width;
}

// The registry's first `indexed` entries by what equality compares of them (bytes 0-5 and
// 8-11), so that interning costs the same whatever the registry holds. It is a function-local
// static of logical_type_intern beside the registry, so every module of the process that uses
// it shares one, under the registry's mutex. Modules built before it existed walk and append
// to the registry itself, so each call first adds the entries appended since, in order, never
// replacing an equal entry already indexed: the first equal entry keeps winning.
//
// Its layout and its hashing are fixed for as long as it keeps its name, since every module
// that binds that name must read it alike: `key`, then `indexed` (entries [0, indexed) of the
// registry are in `slots`), then `used` (slots that hold an entry), then `slots`, a power of
// two of them (or none) holding entry addresses or null. An entry goes in the first free slot
// from (SipHash-1-3 under `key` of its bytes 0-5 then 8-11) modulo the slot count, stepping
// one slot at a time, wrapping; the slots are doubled (from 16) before more than half are used.
struct LogicalTypeIndex {
  SipKey key = random_sip_key();  // no file can know it, so none can choose colliding entries
  size_t indexed = 0;
  size_t used = 0;
  std::vector<const LogicalType*> slots;

  static uint64_t hash_of(const SipKey& key, const LogicalType& logical) {
    unsigned char bytes[10];
    std::memcpy(bytes, &logical, 6);
    std::memcpy(bytes + 6, &logical.dimension, 4);
    return siphash13(key, bytes, sizeof(bytes));
  }

  // The indexed entry equal to `logical`, or null.
  const LogicalType* find(const LogicalType& logical) const {
    if (slots.empty()) return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t i = hash_of(key, logical) & mask; slots[i] != nullptr; i = (i + 1) & mask) {
      if (logical_type_equal(*slots[i], logical)) return slots[i];
    }
    return nullptr;
  }

  // Room for one more entry; may throw, before anything has changed.
  void reserve_one() {
    if (2 * (used + 1) <= slots.size()) return;
    std::vector<const LogicalType*> grown(slots.empty() ? 16 : 2 * slots.size(), nullptr);
    const size_t mask = grown.size() - 1;
    for (const LogicalType* entry : slots) {
      if (entry == nullptr) continue;
      size_t i = hash_of(key, *entry) & mask;
      while (grown[i] != nullptr) i = (i + 1) & mask;
      grown[i] = entry;
    }
    slots.swap(grown);
  }

  // Indexes the registry's next entry unless an equal one is indexed already.
  void index_next(const LogicalType* entry) {
    if (find(*entry) == nullptr) {
      reserve_one();
      const size_t mask = slots.size() - 1;
      size_t i = hash_of(key, *entry) & mask;
      while (slots[i] != nullptr) i = (i + 1) & mask;
      slots[i] = entry;
      ++used;
    }
    ++indexed;
  }
};
static_assert(offsetof(LogicalTypeIndex, key) == 0);
static_assert(offsetof(LogicalTypeIndex, indexed) == 16);
static_assert(offsetof(LogicalTypeIndex, used) == 24);
static_assert(offsetof(LogicalTypeIndex, slots) == 32);
static_assert(sizeof(LogicalTypeIndex) == 32 + sizeof(std::vector<const LogicalType*>));

// One process-wide address per distinct descriptor, valid until exit. The registry, its
// mutex, its guard and its index are function-local statics of an inline function, so the
// compiler gives them process-unique symbols and every module that includes this header shares
// them; the explicit visibility keeps that true in modules built with hidden visibility.
HALVEK_EXPORT inline const LogicalType* logical_type_intern(LogicalType const& logical) {
  static std::deque<LogicalType> registry;
  static std::mutex registry_mutex;
  static LogicalTypeIndex registry_index;
  std::lock_guard<std::mutex> lock(registry_mutex);
  while (registry_index.indexed < registry.size()) {
    registry_index.index_next(&registry[registry_index.indexed]);
  }
  if (const LogicalType* found = registry_index.find(logical)) return found;
  registry_index.reserve_one();  // so that nothing below the append can fail
  registry.push_back(logical);
  registry_index.index_next(&registry.back());
  return &registry.back();
}
