// Writes distinct values whose XXH3-64 hashes (the hash value ordering keys its tables by) have
// chosen bits clear, for the benchmark of ordering such values beside unchosen ones
// (bench/crafted_ordering_bench.py). Each value is found by trying candidates until one fits,
// about 2^(bits in the mask) per value.
//
//   craft_values int64|string COUNT MASK [SEED] [fold]
//
// Writes COUNT records to standard output: 8-byte little-endian integers, or 20-byte strings
// ("user" and 16 hex digits). Kept are the values whose hash h has h & MASK == 0 (MASK in hex;
// 0 keeps every candidate), or with "fold", (h ^ (h >> 32)) & MASK == 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/cli.h"
#include "format/common/checksum.h"

namespace {

// A bijection of 64-bit counters, so that distinct counters give distinct candidates.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

int main(int argc, char** argv) {
  const bench_cli::Cli cli{
      "craft_values",
      "usage: craft_values int64|string COUNT MASK [SEED] [fold]\n\n"
      "Writes COUNT (1 to 268435456) distinct values to standard output, 8-byte little-endian "
      "integers\nor 20-byte strings, whose XXH3-64 hash h has h & MASK == 0 (MASK in hex), or "
      "with \"fold\"\n(h ^ (h >> 32)) & MASK == 0. SEED (0 to 16777215, default 1) picks "
      "another run of candidates.\n"};
  cli.answer_help(argc, argv);
  cli.count_between(argc, 3, 5);
  if (std::strcmp(argv[1], "int64") != 0 && std::strcmp(argv[1], "string") != 0) {
    cli.refuse("the kind of values is int64 or string, not '%s'", argv[1]);
  }
  const bool strings = std::strcmp(argv[1], "string") == 0;
  const uint64_t count = cli.number("COUNT", argv[2], 1, uint64_t{1} << 28);
  const uint64_t mask = cli.number("MASK", argv[3], 0, UINT64_MAX, 16);
  const uint64_t seed = argc > 4 ? cli.number("SEED", argv[4], 0, (uint64_t{1} << 24) - 1) : 1;
  if (argc > 5 && std::strcmp(argv[5], "fold") != 0) {
    cli.refuse("the last argument is \"fold\" or nothing, not '%s'", argv[5]);
  }
  const bool fold = argc > 5;
  constexpr size_t kStringBytes = 20;
  std::vector<uint8_t> out;
  out.reserve(count * (strings ? kStringBytes : 8));
  uint64_t counter = seed << 40;
  for (uint64_t found = 0; found < count;) {
    const uint64_t candidate = splitmix(counter++);
    uint8_t record[kStringBytes + 1];
    size_t width = 8;
    if (strings) {
      std::snprintf(reinterpret_cast<char*>(record), sizeof(record), "user%016llx",
                    static_cast<unsigned long long>(candidate));
      width = kStringBytes;
    } else {
      std::memcpy(record, &candidate, 8);
    }
    uint64_t h = velto::checksum_xxh3_64(record, width);
    if (fold) h ^= h >> 32;
    if ((h & mask) != 0) continue;
    out.insert(out.end(), record, record + width);
    ++found;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
