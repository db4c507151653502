// The body shared by the codec targets: decode into exactly the declared plain length; a
// refusal must be Malformed with the codec's own words, and a decoded payload must survive
// re-encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "format/common/status.h"
#include "fuzz/fuzz_support.h"

namespace velto_fuzz {

// Input: a u32 that picks the declared plain length (modulo max_plain + 1), then the stored
// bytes. `decode(stored, stored_len, plain_len, out)` -> Status; `encode(plain, len, out*)`
// -> bool.
template <class Decode, class Encode>
int run_codec_target(const char* codec, const uint8_t* data, size_t size, uint32_t max_plain,
                     Decode decode, Encode encode) {
  const std::string name(codec);
  ArgumentReader args(data, size);
  const uint64_t plain_len = args.u32() % (uint64_t{max_plain} + 1);
  const HeapBytes stored = args.rest();

  HeapBytes out(plain_len);
  const velto::Status s = decode(stored.data(), stored.size(), plain_len, out.data());
  if (!s.ok()) {
    check(s.code == velto::kMalformed && s.message.rfind(name + " section ", 0) == 0,
          (name + ": a refusal is not Malformed with the section's message").c_str());
    return 0;
  }
  Bytes again;
  if (!encode(out.data(), plain_len, &again)) return 0;
  const HeapBytes exact(again.data(), again.size());
  HeapBytes back(plain_len);
  check(decode(exact.data(), exact.size(), plain_len, back.data()).ok(),
        (name + ": a re-encoded payload does not decode").c_str());
  check(std::memcmp(out.data(), back.data(), plain_len) == 0,
        (name + ": a re-encoded payload decodes to other bytes").c_str());
  return 0;
}

}  // namespace velto_fuzz
