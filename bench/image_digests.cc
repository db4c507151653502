// Prints the size and XXH3 of writer-made images, one line each: the sample morsel of every
// physical type in each codec, with and without read acceleration, at sizes around the
// writer's thresholds. Two builds that print the same lines write the same bytes; a change to
// the writer that must keep every stored byte is checked by comparing this program's output
// before and after it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format/common/checksum.h"
#include "format/write/writer.h"
#include "tests/cpp/sample_images.h"

namespace {

struct Config {
  const char* name;
  uint8_t codec;
  int32_t level;
  bool acceleration;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(help ? stdout : stderr,
                 "usage: image_digests\n\nPrints the size and XXH3 of writer-made images of "
                 "the sample morsel, one line per\ncodec, read acceleration and size; it takes "
                 "no arguments.\n");
    return help ? 0 : 2;
  }
  const Config configs[] = {{"plain", 0, 0, false},         {"zstd-3", 1, 3, false},
                            {"zstd-19", 1, 19, false},      {"lz4", 2, 0, false},
                            {"accelerated", 0, 0, true},    {"accelerated zstd-1", 1, 1, true},
                            {"accelerated lz4", 2, 0, true}};
  const uint32_t sizes[] = {7, 100, 8192, 20000, 70001};
  for (const Config& config : configs) {
    for (const uint32_t rows : sizes) {
      velto::WriteOptions options;
      options.codec = config.codec;
      options.zstd_level = config.level;
      options.read_acceleration = config.acceleration;
      velto::Status st;
      const std::vector<uint8_t> image = velto_test::write_sample(options, rows, 2, &st);
      std::printf("%-20s %6u rows x 2: ", config.name, rows);
      if (!st.ok()) {
        std::printf("refused (%d: %s)\n", st.code, st.message.c_str());
        continue;
      }
      std::printf(
          "%9zu bytes, %016llx\n", image.size(),
          static_cast<unsigned long long>(velto::checksum_xxh3_64(image.data(), image.size())));
    }
  }
  return 0;
}
