// The reader reserves a shared selection ahead of the constructors only where they would use
// it: when a library loaded earlier into the global scope defines halvek_zero_sel, a module's
// read of a constant column grows that library's buffer alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  EXPECT_NE(p, nullptr) << name << ": " << dlerror();
  return reinterpret_cast<Fn>(p);
}

TEST(FormatInterpose, ConstantColumnGrowsOnlyTheBoundZeroSelection) {
  // The program must not offer a definition of its own.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "halvek_zero_sel"), nullptr);
  // The module's allocator traces its blocks of 4 KiB or more: a shared selection of 1024 or
  // more entries, and nothing else that this read makes.
  setenv("TERVANE_FREE_TRACE", "1", 1);
  setenv("TERVANE_FREE_TRACE_MIN", "4096", 1);
  unsetenv("TERVANE_FREE_TRACE_MAX");

  void* interposer = dlopen(ZERO_SEL_INTERPOSER, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(interposer, nullptr) << dlerror();
  void* module = dlopen(FORMAT_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();

  auto capacity = symbol<uint32_t (*)()>(interposer, "zero_interposer_capacity");
  auto buffer = symbol<const uint32_t* (*)()>(interposer, "zero_interposer_buffer");
  auto read_constant =
      symbol<int (*)(uint32_t, const uint32_t**)>(module, "format_module_read_constant");
  auto own_zero_sel = symbol<const uint32_t* (*)(uint32_t)>(module, "halvek_zero_sel");
  ASSERT_TRUE(capacity && buffer && read_constant && own_zero_sel);
  ASSERT_NE(reinterpret_cast<void*>(own_zero_sel), dlsym(interposer, "halvek_zero_sel"));

  const uint32_t* selection = nullptr;
  testing::internal::CaptureStderr();
  const int code = read_constant(5000, &selection);
  const std::string read_trace = testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(selection, buffer());
  EXPECT_EQ(capacity(), 5000u);
  EXPECT_EQ(read_trace.find("HALVEK_MALLOC TRACE"), std::string::npos) << read_trace;

  // The module's own zero selection is still unbuilt: its first request makes 1024 entries.
  testing::internal::CaptureStderr();
  const uint32_t* own = own_zero_sel(1);
  const std::string own_trace = testing::internal::GetCapturedStderr();
  ASSERT_NE(own, buffer());
  EXPECT_EQ(own[0], 0u);
  EXPECT_NE(own_trace.find("req=4096 "), std::string::npos) << own_trace;
}

}  // namespace
