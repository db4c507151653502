// Every build of the selection scan that this processor runs agrees with the portable one and
// with the plain definition of the three answers, for a code placed at every position of short
// runs, so that it lands in each lane of a vector, in each half of an unrolled step and in the
// tail after the last whole step, and at the edges of a longer run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "format/write/selection_scan.h"
#include "format/write/selection_scan_kernels.h"

namespace velto {
namespace {

using selection_scan_kernels::Kernel;

struct Build {
  const char* name;
  selection_scan_kernels::KernelFn fn;
};

// The dispatching entry point, then each kernel the processor can run.
std::vector<Build> runnable_builds() {
  std::vector<Build> builds = {{"scan_selection_codes", scan_selection_codes}};
  for (Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    if (selection_scan_kernels::kernel_supported(k)) {
      builds.push_back(
          {selection_scan_kernels::kernel_name(k), selection_scan_kernels::kernel_function(k)});
    } else {
      std::printf("kernel %s not runnable here\n", selection_scan_kernels::kernel_name(k));
    }
  }
  return builds;
}

enum class Background { kIdentity, kZeros, kCycle };

struct Case {
  const char* what;
  Background background;
  int64_t data_length;  // the number of stored values; kPerRow for one per row
  bool replace;         // whether the code under test replaces the background's
  uint32_t code;
};

constexpr uint32_t kCycle = 5;
constexpr int64_t kPerRow = -1;

const Case kCases[] = {
    {"identity untouched", Background::kIdentity, kPerRow, false, 0},
    {"identity with a code 0", Background::kIdentity, kPerRow, true, 0},
    {"identity with the top bit set", Background::kIdentity, kPerRow, true, 0x80000000u},
    {"identity with the largest code", Background::kIdentity, kPerRow, true, 0xFFFFFFFFu},
    {"identity inside a larger data_length", Background::kIdentity, 0xFFFFFFFFu, false, 0},
    {"zeros untouched", Background::kZeros, 1, false, 0},
    {"zeros with a code 1 of one value", Background::kZeros, 1, true, 1},
    {"zeros with a code 1 of two values", Background::kZeros, 2, true, 1},
    {"zeros among many stored values", Background::kZeros, 0xFFFFFFFFu, false, 0},
    {"zeros of no stored value", Background::kZeros, 0, false, 0},
    {"cycle untouched", Background::kCycle, kCycle, false, 0},
    {"cycle with the last stored value", Background::kCycle, kCycle, true, kCycle - 1},
    {"cycle with one past the last", Background::kCycle, kCycle, true, kCycle},
    {"cycle with the top bit set", Background::kCycle, kCycle, true, 0x80000000u},
    {"cycle with the largest code", Background::kCycle, kCycle, true, 0xFFFFFFFFu},
    {"largest code below the largest data_length", Background::kCycle, 0xFFFFFFFFu, true,
     0xFFFFFFFEu},
    {"largest code at the largest data_length", Background::kCycle, 0xFFFFFFFFu, true, 0xFFFFFFFFu},
};

uint32_t background_code(Background b, uint32_t row) {
  switch (b) {
    case Background::kIdentity:
      return row;
    case Background::kZeros:
      return 0;
    case Background::kCycle:
      break;
  }
  return (row + 1) % kCycle;
}

SelectionScan by_definition(const std::vector<uint32_t>& codes, uint32_t data_length) {
  SelectionScan s;
  for (uint32_t i = 0; i < codes.size(); ++i) {
    if (codes[i] != i) s.identity = false;
    if (codes[i] != 0) s.zeros = false;
    if (codes[i] >= data_length) s.out_of_range = true;
  }
  return s;
}

void expect_case(const Case& c, uint32_t count, uint32_t at, const std::vector<Build>& builds) {
  std::vector<uint32_t> codes(count);
  for (uint32_t i = 0; i < count; ++i) codes[i] = background_code(c.background, i);
  if (c.replace) codes[at] = c.code;
  const uint32_t data_length =
      c.data_length == kPerRow ? count : static_cast<uint32_t>(c.data_length);
  const SelectionScan want = by_definition(codes, data_length);
  for (const Build& b : builds) {
    const SelectionScan got = b.fn(codes.data(), count, data_length);
    ASSERT_EQ(got.identity, want.identity)
        << c.what << ", " << b.name << ", row " << at << " of " << count;
    ASSERT_EQ(got.zeros, want.zeros)
        << c.what << ", " << b.name << ", row " << at << " of " << count;
    ASSERT_EQ(got.out_of_range, want.out_of_range)
        << c.what << ", " << b.name << ", row " << at << " of " << count;
  }
}

TEST(SelectionScan, EveryBuildAgreesOnEachCaseAtEveryPosition) {
  const std::vector<Build> builds = runnable_builds();
  for (const Case& c : kCases) {
    for (uint32_t count = 1; count <= 80; ++count) {
      for (uint32_t at = 0; at < count; ++at) expect_case(c, count, at, builds);
    }
    // Whole steps and a tail, across the portable build's blocks: the first row, the edges of
    // the last whole step and of a block, the tail.
    for (const uint32_t at : {0, 15, 16, 31, 32, 4095, 4096, 8191, 8192, 8200, 8202}) {
      expect_case(c, 8203, at, builds);
    }
  }
}

TEST(SelectionScan, NoRowsIsTheIdentityAndAllZeros) {
  for (const Build& b : runnable_builds()) {
    for (const uint32_t data_length : {0u, 1u, 7u}) {
      const SelectionScan got = b.fn(nullptr, 0, data_length);
      EXPECT_TRUE(got.identity) << b.name;
      EXPECT_TRUE(got.zeros) << b.name;
      EXPECT_FALSE(got.out_of_range) << b.name;
    }
  }
}

TEST(SelectionScan, DispatchPicksTheWidestRunnableKernel) {
  Kernel expected = Kernel::kPortable;
  if (selection_scan_kernels::kernel_supported(Kernel::kAvx2)) expected = Kernel::kAvx2;
  if (selection_scan_kernels::kernel_supported(Kernel::kAvx512)) expected = Kernel::kAvx512;
  EXPECT_EQ(selection_scan_kernels::active_kernel(), expected);
}

}  // namespace
}  // namespace velto
