// Two separately built modules that carry the vector model, loaded side by side with
// RTLD_LOCAL, intern into one registry: the registry's state is bound once per process. A
// module built before the registry had an index, which walks and appends to the registry
// itself, works beside them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "vector/types.h"

namespace {

using InternFn = const LogicalType* (*)(const LogicalType*);

constexpr const char* kRegistry = "_ZZ19logical_type_internRK11LogicalTypeE8registry";
constexpr const char* kMutex = "_ZZ19logical_type_internRK11LogicalTypeE14registry_mutex";
constexpr const char* kGuard = "_ZGVZ19logical_type_internRK11LogicalTypeE8registry";
constexpr const char* kIndex = "_ZZ19logical_type_internRK11LogicalTypeE14registry_index";
constexpr const char* kIndexGuard = "_ZGVZ19logical_type_internRK11LogicalTypeE14registry_index";

struct Module {
  void* handle = nullptr;
  InternFn intern = nullptr;
};

Module load(const char* path) {
  Module m;
  m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(m.handle, nullptr) << dlerror();
  if (m.handle != nullptr) {
    m.intern = reinterpret_cast<InternFn>(dlsym(m.handle, "vector_module_intern"));
    EXPECT_NE(m.intern, nullptr) << dlerror();
  }
  return m;
}

TEST(VectorModules, SeparateModulesInternToOnePointer) {
  // The program itself carries no registry, so agreement can only come from the modules.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, kRegistry), nullptr);
  Module a = load(VECTOR_MODULE_A);
  Module b = load(VECTOR_MODULE_B);
  ASSERT_TRUE(a.intern != nullptr && b.intern != nullptr);
  ASSERT_NE(reinterpret_cast<void*>(a.intern), reinterpret_cast<void*>(b.intern));

  for (const char* name : {kRegistry, kMutex, kGuard, kIndex, kIndexGuard}) {
    void* in_a = dlsym(a.handle, name);
    EXPECT_NE(in_a, nullptr) << name;
    EXPECT_EQ(in_a, dlsym(b.handle, name)) << name;
  }

  LogicalType first{7, 3, -60, 18, 4, {0, 0}, 0};
  const LogicalType* from_a = a.intern(&first);
  EXPECT_EQ(b.intern(&first), from_a);
  LogicalType reserved_differs = first;
  reserved_differs.reserved[0] = 0xAB;
  EXPECT_EQ(b.intern(&reserved_differs), from_a);

  // The other way round: first seen by b, then by a.
  LogicalType second{7, 3, -60, 18, 4, {0, 0}, 768};
  const LogicalType* from_b = b.intern(&second);
  EXPECT_NE(from_b, from_a);
  EXPECT_EQ(a.intern(&second), from_b);
  EXPECT_EQ(from_b->dimension, 768u);
}

// Descriptors of these tests have kind 150 + n, so that they meet no other test's.
LogicalType descriptor(uint8_t n, uint32_t dimension) {
  return LogicalType{static_cast<uint8_t>(150 + n), 2, 30, 9, 1, {0, 0}, dimension};
}

// What an older module does in place of interning: append under the lock, searching nothing.
struct Registry {
  std::deque<LogicalType>* entries = nullptr;
  std::mutex* mutex = nullptr;

  const LogicalType* append(LogicalType logical, uint8_t reserved) {
    logical.reserved[0] = reserved;
    std::lock_guard<std::mutex> lock(*mutex);
    entries->push_back(logical);
    return &entries->back();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(*mutex);
    return entries->size();
  }
};

Registry registry_of(const Module& m) {
  return Registry{static_cast<std::deque<LogicalType>*>(dlsym(m.handle, kRegistry)),
                  static_cast<std::mutex*>(dlsym(m.handle, kMutex))};
}

// Entries that reach the registry behind the index's back are found afterwards, and of equal
// entries the first appended is the one returned, whether the index held it already or not.
TEST(VectorModules, EntriesAppendedDirectlyAreFoundFirstEqualWinning) {
  Module a = load(VECTOR_MODULE_A);
  ASSERT_NE(a.intern, nullptr);
  const LogicalType x = descriptor(0, 1);
  const LogicalType* indexed = a.intern(&x);  // builds the registry and its index
  Registry r = registry_of(a);
  ASSERT_TRUE(r.entries != nullptr && r.mutex != nullptr);

  const LogicalType y = descriptor(1, 1);
  const LogicalType* y_first = r.append(y, 0);
  const LogicalType* y_second = r.append(y, 7);  // equal to y: bytes 6-7 do not count
  const LogicalType* x_second = r.append(x, 0);  // equal to one the index holds already
  const LogicalType* z = r.append(descriptor(2, 1), 0);
  const size_t size = r.size();

  struct Case {
    LogicalType asked;
    const LogicalType* want;
  } cases[] = {{y, y_first},
               {x, indexed},
               {descriptor(2, 1), z},
               {*y_second, y_first},
               {*x_second, indexed}};
  for (const Case& c : cases) {
    EXPECT_EQ(a.intern(&c.asked), c.want) << "kind " << int{c.asked.kind};
  }
  EXPECT_EQ(r.size(), size);  // found, so nothing appended

  const LogicalType fresh = descriptor(3, 1);
  const LogicalType* appended = a.intern(&fresh);
  EXPECT_EQ(r.size(), size + 1);
  EXPECT_EQ(appended, &r.entries->back());
  EXPECT_EQ(a.intern(&fresh), appended);
}

// A module built from the header before the index, loaded beside two built from today's:
// each finds what the others interned, at the address the first of them got.
TEST(VectorModules, OlderModuleSharesTheRegistry) {
  Module old = load(OLD_INTERN_MODULE);
  Module a = load(VECTOR_MODULE_A);
  Module b = load(VECTOR_MODULE_B);
  ASSERT_TRUE(old.intern != nullptr && a.intern != nullptr && b.intern != nullptr);
  EXPECT_EQ(dlsym(old.handle, kRegistry), dlsym(a.handle, kRegistry));
  EXPECT_EQ(dlsym(old.handle, kIndex), nullptr);

  // The old module first, so that it may be the one that builds the registry.
  std::vector<const LogicalType*> from_old;
  for (uint32_t i = 0; i < 100; ++i) {
    const LogicalType d = descriptor(10, i);
    from_old.push_back(old.intern(&d));
  }
  std::vector<const LogicalType*> from_new;
  for (uint32_t i = 0; i < 100; ++i) {
    const LogicalType d = descriptor(11, i);
    from_new.push_back((i % 2 ? a : b).intern(&d));
  }
  for (uint32_t i = 0; i < 100; ++i) {
    const LogicalType d = descriptor(10, i);
    const LogicalType e = descriptor(11, i);
    EXPECT_EQ(a.intern(&d), from_old[i]) << i;
    EXPECT_EQ(b.intern(&d), from_old[i]) << i;
    EXPECT_EQ(old.intern(&e), from_new[i]) << i;
    EXPECT_EQ(from_old[i]->dimension, i);
  }
  // Interleaved one by one, the new modules catching up each time.
  for (uint32_t i = 0; i < 50; ++i) {
    const LogicalType d = descriptor(12, i);
    const LogicalType* p = old.intern(&d);
    EXPECT_EQ(a.intern(&d), p) << i;
    EXPECT_EQ(old.intern(&d), p) << i;
  }
}

// Threads interning through the old module and the two new ones at once, each in its own
// order, while the registry and its index grow: one address per descriptor in every thread.
TEST(VectorModules, ThreadsThroughOldAndNewModulesAgree) {
  const Module modules[] = {load(OLD_INTERN_MODULE), load(VECTOR_MODULE_A), load(VECTOR_MODULE_B)};
  for (const Module& m : modules) ASSERT_NE(m.intern, nullptr);
  constexpr int kThreads = 6;
  constexpr uint32_t kDescriptors = 300;
  std::vector<std::vector<const LogicalType*>> got(kThreads,
                                                   std::vector<const LogicalType*>(kDescriptors));
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      const InternFn intern = modules[t % 3].intern;
      for (uint32_t k = 0; k < kDescriptors; ++k) {
        const uint32_t i = (k * 7 + static_cast<uint32_t>(t) * 31) % kDescriptors;
        const LogicalType d = descriptor(20, i);
        got[t][i] = intern(&d);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (uint32_t i = 0; i < kDescriptors; ++i) {
    ASSERT_NE(got[0][i], nullptr);
    EXPECT_EQ(got[0][i]->dimension, i);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][i], got[0][i]) << i << ", thread " << t;
  }
}

}  // namespace
