// The constructors reach the shared buffers through the dynamic symbol table: a
// halvek_identity_sel that an earlier library put into the global scope is the one that a
// later module's halvek_vector_from_dense calls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "vector/vector.h"

namespace {

using DenseFn = HalvekVector (*)(const void*, uint32_t, HalvekType, const uint8_t*);
using SelFn = const uint32_t* (*)(uint32_t);

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  EXPECT_NE(p, nullptr) << name << ": " << dlerror();
  return reinterpret_cast<Fn>(p);
}

TEST(VectorInterpose, EarlierGlobalIdentitySelectionWins) {
  // The program must not offer a definition of its own.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "halvek_identity_sel"), nullptr);
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "halvek_vector_from_dense"), nullptr);

  void* interposer = dlopen(IDENTITY_INTERPOSER, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(interposer, nullptr) << dlerror();
  void* module = dlopen(VECTOR_MODULE_A, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();

  auto calls = symbol<int (*)()>(interposer, "interposer_calls");
  auto last_n = symbol<uint32_t (*)()>(interposer, "interposer_last_n");
  auto marker = symbol<const uint32_t* (*)()>(interposer, "interposer_marker");
  auto from_dense = symbol<DenseFn>(module, "halvek_vector_from_dense");
  auto own_identity = symbol<SelFn>(module, "halvek_identity_sel");
  ASSERT_TRUE(calls && last_n && marker && from_dense && own_identity);
  // The module has a definition of its own; the call must pass it by.
  ASSERT_NE(reinterpret_cast<void*>(own_identity), dlsym(interposer, "halvek_identity_sel"));

  int data[5] = {};
  HalvekVector v = from_dense(data, 5, 3, nullptr);
  EXPECT_EQ(v.selection, marker());
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(last_n(), 5u);
  EXPECT_EQ(v.length, 5u);
  EXPECT_EQ(v.flags, SEL_IDENTITY | SEL_PERMUTATION);

  // Called directly, the module's own definition still serves a real identity selection.
  const uint32_t* own = own_identity(5);
  ASSERT_NE(own, marker());
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(own[i], i);
  EXPECT_EQ(calls(), 1);
}

}  // namespace
