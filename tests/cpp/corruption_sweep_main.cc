// The corruption sweep over larger sample images than the test's, printing the table of what
// caught the changes; exits 1 when a change read back different unnoticed.
//
//   corruption_sweep [ROWS [ROW_GROUPS [THREADS]]]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "corruption_sweep.h"
#include "stress_samples.h"

int main(int argc, char** argv) {
  const auto rows = static_cast<uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000);
  const auto groups = static_cast<uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2);
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))
                                    : std::max(1u, std::thread::hardware_concurrency() / 2);
  const auto samples = velto_test::sample_morsels(rows);
  std::printf("%u rows, %u row groups, %u threads\n", rows, groups, threads);
  velto_test::print_sweep_header(stdout);
  uint64_t unnoticed = 0;
  for (const auto& sample : samples) {
    for (const auto& o : velto_test::sample_options()) {
      const std::string name = sample->name + " " + o.name;
      std::vector<uint8_t> image;
      const velto::Status st = velto_test::write_sample(sample->morsel, o.options, groups, &image);
      if (!st.ok()) {
        std::printf("%s: the writer refused: %s\n", name.c_str(), st.message.c_str());
        return 1;
      }
      const velto_test::SweepResult r = velto_test::sweep(image, groups, threads);
      if (r.changes == 0) {
        std::printf("%s: the clean image does not read\n", name.c_str());
        return 1;
      }
      velto_test::print_sweep(stdout, name, r);
      std::fflush(stdout);
      unnoticed += r.total(velto_test::kUnnoticed);
    }
  }
  return unnoticed == 0 ? 0 : 1;
}
