// Writes the small files whose bloom filters and zone maps decode to far more than they store
// (tests/cpp/inflated_index_images.h), for bench/index_sections_bench.py.
//
//   craft_index_sections DIR
//
// Writes each as DIR/NAME.velto and prints one line a file: its name, its size in bytes and
// what it holds, tab-separated.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/cli.h"
#include "tests/cpp/inflated_index_images.h"

namespace {

constexpr const char* kUsage =
    "usage: craft_index_sections DIR\n"
    "\n"
    "Writes small files whose zstd bloom filters and zone maps decode to far more\n"
    "than they store, as DIR/NAME.velto (DIR must exist), and prints a line a file:\n"
    "name, bytes and what it holds, tab-separated.\n";

}  // namespace

int main(int argc, char** argv) {
  const bench_cli::Cli cli{"craft_index_sections", kUsage};
  cli.answer_help(argc, argv);
  cli.count_between(argc, 1, 1);
  struct stat st;
  if (stat(argv[1], &st) != 0 || !S_ISDIR(st.st_mode)) {
    cli.refuse("DIR must be an existing directory, not '%s'", argv[1]);
  }
  for (const velto_test::InflatedImage& image : velto_test::inflated_index_images()) {
    const velto_test::Bytes bytes = image.file.build();
    const std::string path = std::string(argv[1]) + "/" + image.name + ".velto";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "craft_index_sections: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\t%zu\t%s\n", image.name, bytes.size(), image.what);
  }
  return 0;
}
