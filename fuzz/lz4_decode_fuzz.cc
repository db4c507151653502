// Fuzz target of velto::lz4_decode. Input: a u32 that picks the declared plain length (taken
// modulo kMaxPlain + 1), then the stored block; `out` is exactly the plain length. A refusal
// must be Malformed with the codec's words; a decoded block must fill exactly the plain length
// and survive re-encoding.
#include <cstring>
#include <string>

#include "format/codec.h"
#include "format/status.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::Bytes;
using velto_fuzz::check;
using velto_fuzz::HeapBytes;

constexpr uint32_t kMaxPlain = 1u << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint64_t plain_len = args.u32() % (kMaxPlain + 1);
  const HeapBytes stored = args.rest();

  HeapBytes out(plain_len);
  const velto::Status s = velto::lz4_decode(stored.data(), stored.size(), plain_len, out.data());
  if (!s.ok()) {
    check(s.code == velto::kMalformed && s.message.rfind("lz4 section ", 0) == 0,
          "lz4: a refusal is not Malformed with the section's message");
    return 0;
  }
  check(plain_len > 0, "lz4: a zero plain length decoded");
  Bytes again;
  if (!velto::lz4_encode(out.data(), plain_len, &again)) return 0;
  const HeapBytes exact(again.data(), again.size());
  HeapBytes back(plain_len);
  check(velto::lz4_decode(exact.data(), exact.size(), plain_len, back.data()).ok(),
        "lz4: a re-encoded block does not decode");
  check(std::memcmp(out.data(), back.data(), plain_len) == 0,
        "lz4: a re-encoded block decodes to other bytes");
  return 0;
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
