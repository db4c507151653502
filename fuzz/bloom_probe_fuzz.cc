// Fuzz target of velto::bloom_probe (input layout in bloom_input.h). The outcome must follow
// the payload's header and length, a refusal must leave the answer unwritten, and an answer
// must be the one the split-block bit rule gives.
#include <xxhash.h>

#include "format/codecs/bloom.h"
#include "format/common/endian.h"
#include "format/common/status.h"
#include "fuzz/bloom_input.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::check;

constexpr uint32_t kSalt[8] = {0x47B6137Bu, 0x44974D91u, 0x8824AD5Bu, 0xA2B7289Du,
                               0x705495C7u, 0x2DF1424Bu, 0x9EFC4947u, 0x5C6BFB31u};

bool reference_answer(const uint8_t* bloom, uint64_t blocks, const void* value, uint32_t len) {
  static const uint8_t kEmpty = 0;
  const uint64_t h = XXH64(value != nullptr ? value : &kEmpty, len, 0);
  const uint8_t* block = bloom + 8 + 32 * (((h >> 32) * blocks) >> 32);
  const auto key = static_cast<uint32_t>(h);
  for (int i = 0; i < 8; ++i) {
    const uint32_t bit = (key * kSalt[i]) >> 27;
    if (((velto::load_u32_le(block + 4 * i) >> bit) & 1) == 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const velto_fuzz::BloomInput in = velto_fuzz::read_bloom_input(data, size);
  const uint8_t* bloom = in.payload.data();
  const uint64_t len = in.payload.size();
  const uint64_t blocks = len >= 8 ? static_cast<uint32_t>(velto::load_u64_le(bloom)) : 0;
  const bool admitted = len >= 8 && blocks != 0 && len == 8 + 32 * blocks &&
                        !(in.value_ptr() == nullptr && in.value_len != 0);

  // Once with each answer already in place, so that an unwritten answer shows either way.
  for (const bool before : {false, true}) {
    bool answer = before;
    const velto::Status s = velto::bloom_probe(bloom, len, in.value_ptr(), in.value_len, &answer);
    check(s.ok() == admitted, "bloom_probe: outcome disagrees with the payload and the value");
    if (!s.ok()) {
      check(s.code == velto::kMalformed && !s.message.empty(),
            "bloom_probe: a refusal is not Malformed with a message");
      check(answer == before, "bloom_probe: a refusal wrote the answer");
      continue;
    }
    check(answer == reference_answer(bloom, blocks, in.value_ptr(), in.value_len),
          "bloom_probe: the answer differs from the bit rule's");
  }
  return 0;
}

void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  bloom_seeds(seeds);
}
