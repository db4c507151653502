// Fuzz target of velto::lz4_decode. Input: a u32 that picks the declared plain length (taken
// modulo kMaxPlain + 1), then the stored block; `out` is exactly the plain length. A refusal
// must be Malformed with the codec's words; a decoded block must fill exactly the plain length
// and survive re-encoding.
#include <cstring>
#include <string>

#include "format/codecs/codec.h"
#include "format/common/status.h"
#include "fuzz/codec_target.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::Bytes;

constexpr uint32_t kMaxPlain = 1u << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // lz4 blocks cannot encode an empty input, so a zero plain length must never decode.
  return velto_fuzz::run_codec_target(
      "lz4", data, size, kMaxPlain,
      [](const uint8_t* stored, uint64_t len, uint64_t plain_len, uint8_t* out) {
        velto::Status s = velto::lz4_decode(stored, len, plain_len, out);
        if (s.ok()) velto_fuzz::check(plain_len > 0, "lz4: a zero plain length decoded");
        return s;
      },
      [](const uint8_t* plain, uint64_t len, velto_fuzz::Bytes* out) {
        return velto::lz4_encode(plain, len, out);
      });
}

// Blocks the encoder accepts, over plain data from all zeros to low-entropy noise, with short
// and long matches and literal runs.
void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  Rng rng(0x124);
  std::vector<Bytes> plains;
  plains.emplace_back(10240, 0);
  {
    std::string text;
    while (text.size() < 3000) text += "row group footer " + std::to_string(text.size() % 97) + ";";
    plains.emplace_back(text.begin(), text.end());
  }
  {
    Bytes b(4096);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    plains.push_back(b);
  }
  {
    Bytes b(2000);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng.below(4));
    plains.push_back(b);
  }
  {
    // A long literal run between two long matches: lengths past 15 take extra length bytes.
    Bytes b(600, 'a');
    for (size_t i = 200; i < 500; ++i) b[i] = static_cast<uint8_t>(rng.next());
    plains.push_back(b);
  }
  plains.emplace_back(64, 'v');
  for (const Bytes& plain : plains) {
    Bytes stored;
    if (!velto::lz4_encode(plain.data(), plain.size(), &stored)) continue;
    Bytes args;
    append_u32(&args, static_cast<uint32_t>(plain.size()));
    seeds->push_back(make_seed(args, stored));
  }
}
