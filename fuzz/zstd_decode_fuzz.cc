// Fuzz target of velto::zstd_decode. Input: a u32 that picks the declared plain length (taken
// modulo kMaxPlain + 1), then the stored bytes; `out` is exactly the plain length. A refusal
// must be Malformed with the codec's words; a decoded section must survive re-encoding.
#include <zstd.h>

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
  return velto_fuzz::run_codec_target(
      "zstd", data, size, kMaxPlain,
      [](const uint8_t* stored, uint64_t len, uint64_t plain_len, uint8_t* out) {
        return velto::zstd_decode(stored, len, plain_len, out);
      },
      [](const uint8_t* plain, uint64_t len, velto_fuzz::Bytes* out) {
        return velto::zstd_encode(plain, len, 1, out);
      });
}

// Frames the encoder accepts, over plain data from all zeros to low-entropy noise and over
// levels from the fastest to a slow one; two frames back to back; a skippable frame first.
void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  Rng rng(0x25D);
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
    Bytes b(300, 0);
    for (int i = 0; i < 20; ++i) b[rng.below(b.size())] = static_cast<uint8_t>(rng.next());
    plains.push_back(b);
  }
  plains.emplace_back(64, 'v');
  auto add = [&](const Bytes& plain_total, const Bytes& stored) {
    Bytes args;
    append_u32(&args, static_cast<uint32_t>(plain_total.size()));
    seeds->push_back(make_seed(args, stored));
  };
  for (const Bytes& plain : plains) {
    for (int level : {1, 3, 19, -5}) {
      Bytes stored;
      if (velto::zstd_encode(plain.data(), plain.size(), level, &stored)) add(plain, stored);
    }
  }
  Bytes first, second;
  if (velto::zstd_encode(plains[2].data(), plains[2].size(), 3, &first) &&
      velto::zstd_encode(plains[5].data(), plains[5].size(), 3, &second)) {
    Bytes both_plain = plains[2];
    both_plain.insert(both_plain.end(), plains[5].begin(), plains[5].end());
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    add(both_plain, both);

    Bytes skippable;
    append_u32(&skippable, 0x184D2A50u);
    append_u32(&skippable, 6);
    append_bytes(&skippable, "velto!", 6);
    skippable.insert(skippable.end(), second.begin(), second.end());
    add(plains[5], skippable);
  }
}
