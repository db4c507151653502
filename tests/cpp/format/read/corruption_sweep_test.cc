// Every byte of every small sample image changed in turn, every reader run over every row
// group: each change is refused or reads back unchanged, and none inside a checksummed range
// reads back different. Prints the table of what caught the changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/corruption_sweep.h"
#include "tests/cpp/stress_samples.h"

namespace {

using velto_test::SweepResult;

// Under the sanitizers a read costs tens of times more: there each image has every fourth byte
// changed, from a first byte that moves from image to image, so that the images together still
// cover every residue. The plain build changes every byte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kStride = 4;
#else
constexpr uint64_t kStride = 1;
#endif

TEST(CorruptionSweep, EveryChangedByteIsRefusedOrHarmless) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  uint64_t image_index = 0;
  const auto samples = velto_test::sample_morsels();
  velto_test::print_sweep_header(stdout);
  for (const auto& sample : samples) {
    for (const auto& o : velto_test::sample_options()) {
      // The packed sample is there for its codecs; written plain it only adds bytes.
      if (sample->name == "packed" && o.options.codec == 0) continue;
      const std::string name = sample->name + " " + o.name;
      SCOPED_TRACE(name);
      std::vector<uint8_t> image;
      ASSERT_TRUE(velto_test::write_sample(sample->morsel, o.options, 2, &image).ok());
      if (sample->name == "packed") {
        // The sweep covers a codec only where the writer packed a section with it.
        const uint16_t packed = o.options.codec == 1 ? velto::ZSTD : velto::LZ4;
        bool found = false;
        for (const auto& g : velto_test::parse_image(image).row_groups) {
          for (const auto& s : g.sections) found = found || s.encoding == packed;
        }
        EXPECT_TRUE(found) << "no section packed with the codec";
      }
      const uint64_t first = image_index++ % kStride;
      const SweepResult r = velto_test::sweep(image, 2, threads, kStride, first);
      velto_test::print_sweep(stdout, name, r);
      ASSERT_EQ(r.changes, 2 * ((image.size() - first + kStride - 1) / kStride))
          << "the clean image does not read";
      for (const velto_test::Unnoticed& u : r.unnoticed) {
        ADD_FAILURE() << "byte " << u.offset << " " << u.change << " read back different by "
                      << u.reader << " row group " << u.row_group;
      }
      // Only the head and the tail lie outside every checksum: no gap between sections or
      // footers holds bytes that nothing checks.
      EXPECT_EQ(r.region_bytes[velto_test::kUncovered], 0u);
      EXPECT_EQ(r.region_bytes[velto_test::kHead], velto::kFileHeadBytes);
      EXPECT_EQ(r.region_bytes[velto_test::kTail], velto::kFileTailBytes);
      // Every region under a checksum has each of its changes caught by one.
      for (const auto region :
           {velto_test::kData, velto_test::kRowGroupFooter, velto_test::kFileFooter}) {
        EXPECT_EQ(r.counts[region][velto_test::kNoEffect], 0u) << velto_test::kRegionNames[region];
      }
    }
  }
}

}  // namespace
