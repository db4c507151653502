// Every build of the checksum that this processor runs gives exactly what the distro's shared
// xxHash gives, over every short length, at every alignment, and over long inputs.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <random>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/checksum_kernels.h"

namespace velto {
namespace {

using checksum_kernels::Kernel;

// Keeps the low byte of each 64-bit draw; a fixed seed gives every run the same bytes.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Build {
  const char* name;
  checksum_kernels::KernelFn fn;
};

// The dispatching entry point, then each kernel the processor can run.
std::vector<Build> runnable_builds() {
  // The dispatching entry point comes first, so it is checked alongside each kernel; a kernel the
  // processor cannot run is reported and left out.
  std::vector<Build> builds = {{"checksum_xxh3_64", checksum_xxh3_64}};
  for (Kernel k : {Kernel::kSse2, Kernel::kAvx2, Kernel::kAvx512}) {
    if (checksum_kernels::kernel_supported(k)) {
      builds.push_back({checksum_kernels::kernel_name(k), checksum_kernels::kernel_function(k)});
    } else {
      std::printf("kernel %s not runnable here\n", checksum_kernels::kernel_name(k));
    }
  }
  return builds;
}

TEST(Checksum, KnownValueOfEmptyInput) {
  // A null pointer with length 0 is accepted and must give the same value as an empty buffer,
  // which the next line ties to the library.
  EXPECT_EQ(checksum_xxh3_64(nullptr, 0), 0x2D06800538D394C2ull);
  EXPECT_EQ(checksum_xxh3_64("", 0), XXH3_64bits("", 0));
}

TEST(Checksum, MatchesReferenceOverEveryLengthUpTo4096) {
  const std::vector<uint8_t> data = random_bytes(4096 + 64, 1);
  for (const Build& b : runnable_builds()) {
    // Every length from 0 to 4096 is compared, so each kernel meets every tail size.
    for (size_t len = 0; len <= 4096; ++len) {
      ASSERT_EQ(b.fn(data.data(), len), XXH3_64bits(data.data(), len)) << b.name << " " << len;
    }
  }
}

TEST(Checksum, MatchesReferenceAtEveryAlignment) {
  const std::vector<uint8_t> data = random_bytes(70000, 2);
  for (const Build& b : runnable_builds()) {
    // Starts 0 to 63 move the input across every offset within a 64-byte block.
    for (size_t start = 0; start < 64; ++start) {
      for (size_t len :
           {size_t{17}, size_t{129}, size_t{241}, size_t{1024}, size_t{1025}, size_t{65537}}) {
        ASSERT_EQ(b.fn(data.data() + start, len), XXH3_64bits(data.data() + start, len))
            << b.name << " start " << start << " len " << len;
      }
    }
  }
}

TEST(Checksum, MatchesReferenceOnLongInputs) {
  // 16 MiB plus 77 bytes, so the whole-buffer length ends in a partial tail.
  const std::vector<uint8_t> data = random_bytes((16u << 20) + 77, 3);
  for (const Build& b : runnable_builds()) {
    for (size_t len : {size_t{1} << 20, (size_t{1} << 20) + 13, size_t{3000000}, data.size()}) {
      ASSERT_EQ(b.fn(data.data(), len), XXH3_64bits(data.data(), len)) << b.name << " " << len;
    }
  }
}

TEST(Checksum, DispatchPicksTheWidestRunnableKernel) {
  // The expected kernel is the last supported one in the order SSE2, AVX2, AVX-512.
  Kernel expected = Kernel::kSse2;
  if (checksum_kernels::kernel_supported(Kernel::kAvx2)) expected = Kernel::kAvx2;
  if (checksum_kernels::kernel_supported(Kernel::kAvx512)) expected = Kernel::kAvx512;
  EXPECT_EQ(checksum_kernels::active_kernel(), expected);
  std::printf("active checksum kernel: %s\n",
              checksum_kernels::kernel_name(checksum_kernels::active_kernel()));
}

}  // namespace

// Fed in pieces of any size the stream gives the one-shot checksum.
TEST(ChecksumStream, PiecesGiveTheOneShotValue) {
  std::vector<uint8_t> data(300000);
  // A fixed pattern; adding i >> 9 keeps it from repeating every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  for (const size_t total :
       {size_t{0}, size_t{17}, size_t{240}, size_t{241}, size_t{4096}, data.size()}) {
    for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{65536}}) {
      velto::ChecksumStream stream;
      // Feeds total bytes in pieces of piece bytes, the last one shorter when piece does not
      // divide total; with total 0 update is never called.
      for (size_t at = 0; at < total; at += piece) {
        stream.update(data.data() + at, std::min(piece, total - at));
      }
      // digest must equal the one-shot value wherever the pieces break, including when nothing was
      // fed.
      EXPECT_EQ(stream.digest(), velto::checksum_xxh3_64(data.data(), total))
          << total << " " << piece;
    }
  }
}

}  // namespace velto
