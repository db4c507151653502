// Runs one fuzz target without libFuzzer, so that ctest (and with it the sanitizer build) runs
// every target: over its seeds, every truncation of each seed's payload, each seed with every
// byte inverted and every bit of its arguments and header flipped alone, and a fixed number of
// deterministic mutations of them. Given paths (files or directories of files), it runs those
// inputs instead. With -write_seeds, it writes its seeds as files into DIR (the starting
// corpus of a libFuzzer run) and runs nothing.
//
//   <target>_fuzz_replay [-runs=N] [-write_seeds=DIR] [path...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using velto_fuzz::Bytes;
using velto_fuzz::Rng;
using velto_fuzz::Seed;

constexpr uint64_t kDefaultRuns = 20000;
constexpr uint64_t kRngSeed = 0x76656C746F2D667Aull;
// Payload bytes counted as header when flipping single bits: every payload's fixed fields.
constexpr size_t kHeaderBytes = 24;

uint64_t g_inputs = 0;

void run(const Bytes& input) {
  velto_fuzz::current_input = input.data();
  velto_fuzz::current_input_size = input.size();
  // A copy of exactly the input's size, so that a target reading past it is caught even when
  // the vector's capacity is larger.
  const velto_fuzz::HeapBytes exact(input.data(), input.size());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  ++g_inputs;
  velto_fuzz::current_input = nullptr;
}

// Values at the edges of the fields the decoders check.
constexpr uint32_t kInteresting32[] = {
    0,    1,    2,    7,     8,      31,      32,         33,         63,         64,        65,
    0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
constexpr uint8_t kInteresting8[] = {0,    1,    4,    8,    0x1F, 0x20, 0x21,
                                     0x3F, 0x40, 0x41, 0x7F, 0x80, 0xFF};

void mutate_once(Bytes* b, Rng& rng) {
  const size_t n = b->size();
  switch (rng.below(8)) {
    case 0:  // flip one bit
      if (n > 0) (*b)[rng.below(n)] ^= static_cast<uint8_t>(1u << rng.below(8));
      break;
    case 1:  // set a byte at random
      if (n > 0) (*b)[rng.below(n)] = static_cast<uint8_t>(rng.next());
      break;
    case 2:  // set a byte to an edge value
      if (n > 0) (*b)[rng.below(n)] = kInteresting8[rng.below(std::size(kInteresting8))];
      break;
    case 3: {  // overwrite four bytes with an edge value, or with one off it
      if (n < 4) break;
      uint32_t v = kInteresting32[rng.below(std::size(kInteresting32))];
      v += static_cast<uint32_t>(rng.below(3)) - 1;
      const size_t at = rng.below(n - 3);
      for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
      break;
    }
    case 4:  // insert bytes
    {
      const size_t at = rng.below(n + 1);
      const size_t k = 1 + rng.below(8);
      for (size_t i = 0; i < k; ++i) {
        b->insert(b->begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng.next()));
      }
      break;
    }
    case 5:  // erase a run of bytes
      if (n > 0) {
        const size_t at = rng.below(n);
        const size_t k = 1 + rng.below(std::min<size_t>(16, n - at));
        b->erase(b->begin() + static_cast<std::ptrdiff_t>(at),
                 b->begin() + static_cast<std::ptrdiff_t>(at + k));
      }
      break;
    case 6:  // cut the end off
      if (n > 0) b->resize(rng.below(n));
      break;
    case 7:  // copy a run of bytes over another place
      if (n > 1) {
        const size_t from = rng.below(n);
        const size_t to = rng.below(n);
        const size_t k = 1 + rng.below(std::min<size_t>(32, n - std::max(from, to)));
        std::memmove(b->data() + to, b->data() + from, k);
      }
      break;
  }
}

void run_corpus(const std::vector<Seed>& seeds, uint64_t runs) {
  uint64_t prefixes = 0, flips = 0;
  for (const Seed& seed : seeds) {
    run(seed.bytes);
    for (size_t len = seed.argument_bytes; len < seed.bytes.size(); ++len) {
      run(Bytes(seed.bytes.begin(), seed.bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      ++prefixes;
    }
    // Every byte inverted; in the arguments and the payload's header, every bit alone too.
    Bytes flipped = seed.bytes;
    for (size_t i = 0; i < flipped.size(); ++i) {
      const unsigned last = i < seed.argument_bytes + kHeaderBytes ? 0x100 : 1;
      for (unsigned mask = 1; mask <= last; mask <<= 1) {
        const uint8_t m = mask == 1 ? 0xFF : static_cast<uint8_t>(mask >> 1);
        flipped[i] ^= m;
        run(flipped);
        flipped[i] ^= m;
        ++flips;
      }
    }
  }
  Rng rng(kRngSeed);
  for (uint64_t r = 0; r < runs; ++r) {
    Bytes input = seeds[rng.below(seeds.size())].bytes;
    const uint64_t steps = 1 + rng.below(4);
    for (uint64_t s = 0; s < steps; ++s) mutate_once(&input, rng);
    run(input);
  }
  std::printf("%zu seeds, %llu truncations, %llu flips, %llu mutations: %llu inputs, no fault\n",
              seeds.size(), static_cast<unsigned long long>(prefixes),
              static_cast<unsigned long long>(flips), static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(g_inputs));
}

bool run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  run(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  return true;
}

bool write_seeds(const std::filesystem::path& dir, const std::vector<Seed>& seeds) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::filesystem::path path = dir / ("seed-" + std::to_string(i));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seeds[i].bytes.data()),
              static_cast<std::streamsize>(seeds[i].bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(velto_fuzz::dump_current_input);
#endif
  uint64_t runs = kDefaultRuns;
  std::vector<std::filesystem::path> paths;
  const char* seeds_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (std::strncmp(argv[i], "-write_seeds=", 13) == 0) {
      seeds_dir = argv[i] + 13;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::vector<Seed> seeds;
    velto_fuzz::fuzz_seeds(&seeds);
    if (seeds.empty()) {
      std::fprintf(stderr, "the target made no seeds\n");
      return 1;
    }
    if (seeds_dir != nullptr) return write_seeds(seeds_dir, seeds) ? 0 : 1;
    run_corpus(seeds, runs);
    return 0;
  }
  for (const auto& path : paths) {
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file() && !run_file(entry.path())) return 1;
      }
    } else if (!run_file(path)) {
      return 1;
    }
  }
  std::printf("%llu inputs, no fault\n", static_cast<unsigned long long>(g_inputs));
  return 0;
}
