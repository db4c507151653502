// The advice on large fresh blocks: it reaches only whole aligned units inside the block, never
// a byte past either end, and a small block gets none.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vector/page_advice.h"

namespace {

constexpr uintptr_t kMiB = uintptr_t{1} << 20;
constexpr uintptr_t kAt = uintptr_t{64} << 30;  // a huge-page boundary

TEST(PageAdvice, InteriorIsTheWholeAlignedUnitsInsideTheBlock) {
  struct Case {
    const char* name;
    uintptr_t at;
    size_t n;
    size_t unit;
    uintptr_t begin, end;  // equal when empty
  };
  const Case cases[] = {
      {"aligned block", kAt, 4 * kMiB, 2 * kMiB, kAt, kAt + 4 * kMiB},
      {"a chunk header in front", kAt + 16, 6 * kMiB, 2 * kMiB, kAt + 2 * kMiB, kAt + 6 * kMiB},
      {"ends one byte short", kAt, 6 * kMiB - 1, 2 * kMiB, kAt, kAt + 4 * kMiB},
      {"pages of a block", kAt + 0x1010, 4 * kMiB, 4096, kAt + 0x2000, kAt + 4 * kMiB + 0x1000},
      {"no whole unit inside", kAt + 1, 4 * kMiB, 8 * kMiB, 0, 0},
      {"under the threshold", kAt, kPageAdviceMinBytes - 1, 4096, 0, 0},
      {"runs past the address space", UINTPTR_MAX - 2 * kMiB, 4 * kMiB, 4096, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AddressRange r = page_advice_interior(reinterpret_cast<const void*>(c.at), c.n, c.unit);
    if (c.begin == c.end) {
      EXPECT_EQ(r.begin, r.end);
      continue;
    }
    EXPECT_EQ(r.begin, c.begin);
    EXPECT_EQ(r.end, c.end);
  }
}

// The mappings that overlap [begin, end), as /proc/self/smaps lists them: their bounds and
// whether they carry the huge-page advice.
struct Mapping {
  uintptr_t begin, end;
  bool huge;
};

std::vector<Mapping> mappings_over(uintptr_t begin, uintptr_t end) {
  std::vector<Mapping> found;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &a, &b) == 2) {
      inside = a < end && b > begin;
      if (inside) found.push_back({a, b, false});
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      found.back().huge = (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return found;
}

TEST(PageAdvice, HugePagesAreAskedForTheAlignedInteriorOnly) {
  const size_t bytes = 16 * kMiB;
  auto* base = static_cast<uint8_t*>(
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  const auto at = reinterpret_cast<uintptr_t>(base);
  // A block that starts and ends off a huge-page boundary, as one behind a chunk header does.
  const uintptr_t first = (at + 2 * kMiB) - (at + 2 * kMiB) % (2 * kMiB);
  uint8_t* block = reinterpret_cast<uint8_t*>(first) - 100;
  const size_t n = 8 * kMiB + 200;
  advise_huge_pages(block, n);
  const std::vector<Mapping> found = mappings_over(at, at + bytes);
  munmap(base, bytes);
  uintptr_t huge_begin = 0, huge_end = 0;
  for (const Mapping& m : found) {
    if (!m.huge) continue;
    if (huge_begin == 0) huge_begin = m.begin;
    huge_end = m.end;
  }
  if (huge_begin == 0) GTEST_SKIP() << "the system keeps no huge-page advice";
  EXPECT_EQ(huge_begin, first);
  EXPECT_EQ(huge_end, first + 8 * kMiB);
}

}  // namespace
