// Two separately built modules that carry the vector model, loaded side by side with
// RTLD_LOCAL, intern into one registry: the registry's state is bound once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "vector/types.h"

namespace {

using InternFn = const LogicalType* (*)(const LogicalType*);

constexpr const char* kRegistry = "_ZZ19logical_type_internRK11LogicalTypeE8registry";
constexpr const char* kMutex = "_ZZ19logical_type_internRK11LogicalTypeE14registry_mutex";
constexpr const char* kGuard = "_ZGVZ19logical_type_internRK11LogicalTypeE8registry";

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

  for (const char* name : {kRegistry, kMutex, kGuard}) {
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

}  // namespace
