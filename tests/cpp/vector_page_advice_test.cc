// The page advice of a large block: huge pages asked for on exactly its 2 MiB-aligned
// interior, small pages populated only at its ends and only as far as the bytes to be
// written, nothing at all for a block below the threshold, and the contents left as they were.
// Each case advises a block inside a mapping of its own, whose pages stay small unless
// advised, and reads the result back from the kernel (VmFlags in smaps, residency by mincore).
// A copy that hands its source's pages back copies exactly, hands back only whole pages of the
// source and only where the destination was fresh, and leaves the neighbours' bytes alone.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vector/page_advice.h"

namespace {

constexpr size_t kHuge = kHugePageBytes;
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A mapping of `huge_pages` huge pages, starting on a huge-page boundary, with huge pages
// refused on all of it, so that only the advice under test can ask for them.
class Region {
 public:
  explicit Region(size_t huge_pages) : size_(huge_pages * kHuge) {
    raw_size_ = size_ + kHuge;
    raw_ = mmap(nullptr, raw_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw_ == MAP_FAILED) {
      raw_ = nullptr;
      return;
    }
    const auto at = (reinterpret_cast<uintptr_t>(raw_) + kHuge - 1) & ~(kHuge - 1);
    base_ = reinterpret_cast<uint8_t*>(at);
    madvise(base_, size_, MADV_NOHUGEPAGE);
  }
  ~Region() {
    if (raw_ != nullptr) munmap(raw_, raw_size_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  bool ok() const { return base_ != nullptr; }
  uint8_t* base() const { return base_; }

  // The page indices (from base) that are resident.
  std::vector<size_t> resident() const {
    std::vector<unsigned char> in(size_ / kPage);
    if (mincore(base_, size_, in.data()) != 0) return {~size_t{0}};
    std::vector<size_t> pages;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] & 1) pages.push_back(i);
    }
    return pages;
  }

  // The byte ranges (from base) whose mappings carry the huge-page advice ("hg").
  std::vector<std::pair<size_t, size_t>> advised_huge() const {
    std::ifstream smaps("/proc/self/smaps");
    std::vector<std::pair<size_t, size_t>> out;
    const auto lo = reinterpret_cast<uintptr_t>(base_);
    const uintptr_t hi = lo + size_;
    uintptr_t start = 0, end = 0;
    std::string line;
    while (std::getline(smaps, line)) {
      std::istringstream in(line);
      std::string first;
      in >> first;
      const size_t dash = first.find('-');
      if (dash != std::string::npos && first.find(':') == std::string::npos) {
        start = std::stoull(first.substr(0, dash), nullptr, 16);
        end = std::stoull(first.substr(dash + 1), nullptr, 16);
      } else if (first == "VmFlags:") {
        std::string flag;
        bool huge = false;
        while (in >> flag) huge |= flag == "hg";
        const uintptr_t a = std::max(start, lo), b = std::min(end, hi);
        if (huge && a < b) out.emplace_back(a - lo, b - lo);
      }
    }
    return out;
  }

 private:
  void* raw_ = nullptr;
  size_t raw_size_ = 0;
  size_t size_ = 0;
  uint8_t* base_ = nullptr;
};

// Whether this kernel takes both pieces of advice at all; where it does not, the helper has
// nothing to show.
bool kernel_takes_advice() {
  Region probe(1);
  return probe.ok() && madvise(probe.base(), kHuge, MADV_HUGEPAGE) == 0 &&
         madvise(probe.base(), kPage, 23 /* MADV_POPULATE_WRITE */) == 0;
}

std::vector<size_t> pages(size_t first, size_t count) {
  std::vector<size_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

std::vector<size_t> operator+(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct AdviceCase {
  const char* name;
  size_t offset;                                // of the block from the region's base
  size_t size;                                  // of the block
  size_t written;                               // bytes about to be written
  std::vector<std::pair<size_t, size_t>> huge;  // advised ranges, from base
  std::vector<size_t> resident;                 // pages (from base) populated
};

TEST(PageAdvice, InteriorAdvisedEndsPopulatedAsFarAsWritten) {
  if (!kernel_takes_advice()) GTEST_SKIP() << "no huge-page or populate advice on this kernel";
  const size_t p = kPage;
  // A block that starts 16 bytes into the third page before the first huge boundary and ends
  // 16 bytes into the third page after the last one: interior [2M, 6M), three pages each end.
  const size_t start = kHuge - 3 * p + 16;
  const size_t span = 2 * kHuge + 5 * p + 16;  // ends at 6M + 2p + 32
  const std::vector<std::pair<size_t, size_t>> interior = {{kHuge, 3 * kHuge}};
  const std::vector<size_t> head = pages(kHuge / p - 3, 3);
  const std::vector<size_t> tail = pages(3 * kHuge / p, 3);
  const std::vector<AdviceCase> cases = {
      {"WholeBlockWritten", start, span, span, interior, head + tail},
      {"FirstBytesWritten", start, span, p, interior, pages(kHuge / p - 3, 2)},
      {"ToTheInteriorWritten", start, span, kHuge + 5 * p, interior, head},
      {"NothingWritten", start, span, 0, interior, {}},
      {"AlignedBlockHasNoEnds", kHuge, 2 * kHuge, 2 * kHuge, interior, {}},
      {"WrittenPastTheBlockStopsAtIt", start, span, 3 * span, interior, head + tail},
      {"BelowTheThreshold", kHuge, kPageAdviceMinBytes - 1, kPageAdviceMinBytes - 1, {}, {}},
      {"SmallBlock", kHuge + 16, 4096, 4096, {}, {}},
  };
  for (const AdviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Region region(5);
    ASSERT_TRUE(region.ok());
    advise_block_pages(region.base() + c.offset, c.size, c.written);
    EXPECT_EQ(region.advised_huge(), c.huge);
    EXPECT_EQ(region.resident(), c.resident);
  }
}

TEST(PageAdvice, ContentsAroundAndInsideTheBlockStay) {
  Region region(4);
  ASSERT_TRUE(region.ok());
  uint8_t* block = region.base() + kHuge - 100;
  const size_t size = 2 * kHuge + 200;
  // The neighbour before the block shares its first page; the last bytes share its last page.
  std::memset(block - 16, 0xAB, 16 + 64);
  std::memset(block + size - 64, 0xCD, 64 + 16);
  advise_block_pages(block, size, size);
  for (int i = 0; i < 16 + 64; ++i) EXPECT_EQ(block[i - 16], 0xAB) << i;
  for (int i = 0; i < 64 + 16; ++i) EXPECT_EQ(block[size - 64 + i], 0xCD) << i;
  // A null block is refused quietly.
  advise_block_pages(nullptr, size, size);
}

struct HandBackCase {
  const char* name;
  size_t offset;  // of the source block from the region's base
  size_t size;
  bool fresh_destination;
};

TEST(PageAdvice, CopyHandsBackWholeSourcePagesWhereTheDestinationIsFresh) {
  const size_t p = kPage;
  const std::vector<HandBackCase> cases = {
      {"FreshDestination", kHuge - 3 * p - 40, 2 * kHuge + 5 * p + 80, true},
      {"AlignedBlock", kHuge, 2 * kHuge, true},
      {"ResidentDestination", kHuge - 3 * p - 40, 2 * kHuge + 5 * p + 80, false},
      {"BelowTheThreshold", kHuge + 16, kPageAdviceMinBytes - 1, true},
  };
  for (const HandBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Region source(5), destination(5);
    ASSERT_TRUE(source.ok() && destination.ok());
    uint8_t* src = source.base() + c.offset;
    // The neighbours share the block's first and last pages.
    std::memset(source.base(), 0xAB, 5 * kHuge);
    std::vector<uint8_t> original(c.size);
    for (size_t i = 0; i < c.size; ++i) original[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    std::memcpy(src, original.data(), c.size);
    uint8_t* dst = destination.base() + 24;
    if (!c.fresh_destination) std::memset(destination.base(), 0, 5 * kHuge);

    copy_handing_back(dst, src, c.size);

    EXPECT_EQ(std::memcmp(dst, original.data(), c.size), 0);
    for (size_t i = 0; i < c.offset; ++i) ASSERT_EQ(source.base()[i], 0xAB) << i;
    for (size_t i = c.offset + c.size; i < 5 * kHuge; ++i) ASSERT_EQ(source.base()[i], 0xAB) << i;
    const size_t first_whole = (c.offset + p - 1) / p;
    const size_t end_whole = (c.offset + c.size) / p;
    const bool handed_back = c.fresh_destination && c.size >= kPageAdviceMinBytes;
    std::vector<size_t> expected;
    for (size_t i = 0; i < 5 * kHuge / p; ++i) {
      if (!handed_back || i < first_whole || i >= end_whole) expected.push_back(i);
    }
    EXPECT_EQ(source.resident(), expected);
    // What stays of the source is its bytes; what was handed back reads as zeros.
    for (size_t i = 0; i < c.size; ++i) {
      const size_t page = (c.offset + i) / p;
      const bool gone = handed_back && page >= first_whole && page < end_whole;
      ASSERT_EQ(src[i], gone ? 0 : original[i]) << i;
    }
  }
}

}  // namespace
