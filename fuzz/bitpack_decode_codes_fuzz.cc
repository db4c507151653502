// Fuzz target of velto::bitpack_decode_codes. Input: a u32 that picks the declared count (taken
// modulo kMaxCount + 1, so the output stays small), then the payload. A decoded payload must be
// one the checks admit, agree with a bit-by-bit reading of its body, and survive re-encoding.
#include <algorithm>

#include "format/codecs/bitpack.h"
#include "format/common/endian.h"
#include "format/common/status.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::Bytes;
using velto_fuzz::check;

constexpr uint32_t kMaxCount = 1u << 14;

uint64_t body_bytes(uint32_t count, unsigned width) {
  return (uint64_t{count} * width + 7) / 8;
}

bool admitted(const uint8_t* p, uint64_t len, uint32_t count) {
  if (len < 8 || velto::load_u32_le(p) != count) return false;
  const unsigned width = p[4];
  if (width > 32) return false;
  return width == 0 || len - 8 >= body_bytes(count, width);
}

// Codes in an exact-size block whose unwritten entries show as a pattern.
std::unique_ptr<uint32_t[]> code_buffer(uint32_t count) {
  std::unique_ptr<uint32_t[]> out(new uint32_t[count]);
  std::fill(out.get(), out.get() + count, 0xA5A5A5A5u);
  return out;
}

// The smallest width that holds every code must give a payload that decodes to the same codes,
// and one whose body is the input's, spare bits cleared, when the widths agree.
void check_reencoding(const uint32_t* codes, uint32_t count, const uint8_t* payload,
                      unsigned width) {
  const uint32_t max = count == 0 ? 0 : *std::max_element(codes, codes + count);
  if (max == 0xFFFFFFFFu) return;  // no cardinality above it fits in 32 bits
  Bytes again;
  if (!velto::bitpack_encode_codes(codes, count, max + 1, &again)) return;
  const velto_fuzz::HeapBytes exact(again.data(), again.size());
  auto back = code_buffer(count);
  check(velto::bitpack_decode_codes(exact.data(), exact.size(), count, back.get()).ok(),
        "bitpack: a re-encoded payload does not decode");
  check(std::equal(codes, codes + count, back.get()),
        "bitpack: re-encoded codes decode to other codes");
  if (again[4] != width) return;
  const uint64_t body = body_bytes(count, width);
  check(again.size() == 8 + body, "bitpack: re-encoded payload has the wrong size");
  for (uint64_t i = 0; i < body; ++i) {
    uint8_t expected = payload[8 + i];
    const unsigned spare_from = static_cast<unsigned>((uint64_t{count} * width) % 8);
    if (i + 1 == body && spare_from != 0) expected &= static_cast<uint8_t>((1u << spare_from) - 1);
    check(again[8 + i] == expected, "bitpack: re-encoded body differs from the decoded one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint32_t count = args.u32() % (kMaxCount + 1);
  const velto_fuzz::HeapBytes payload = args.rest();

  auto out = code_buffer(count);
  const velto::Status s =
      velto::bitpack_decode_codes(payload.data(), payload.size(), count, out.get());
  check(s.ok() == admitted(payload.data(), payload.size(), count),
        "bitpack: outcome disagrees with the payload's header and length");
  if (!s.ok()) {
    check(s.code == velto::kMalformed && !s.message.empty(),
          "bitpack: a refusal is not Malformed with a message");
    return 0;
  }
  const unsigned width = payload.data()[4];
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t expected =
        width == 0 ? 0 : velto_fuzz::reference_bits(payload.data() + 8, uint64_t{i} * width, width);
    check(out[i] == expected, "bitpack: a code differs from the bit-by-bit reading");
  }
  check_reencoding(out.get(), count, payload.data(), width);
  return 0;
}

// Payloads the encoder accepts over a table of counts and cardinalities, plus the forms it never
// writes but a file may hold: width 32, widths wider than the codes need, an empty payload
// with a width, and bytes after the body.
void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  Rng rng(0xB17);
  const uint32_t counts[] = {3, 8, 9, 17, 64, 100, 300};
  const uint32_t cardinalities[] = {1,    2,     3,        4,        5,           17,         256,
                                    1000, 65536, 1u << 20, 1u << 24, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t count : counts) {
    for (uint32_t cardinality : cardinalities) {
      std::vector<uint32_t> codes(count);
      for (uint32_t& c : codes) c = static_cast<uint32_t>(rng.below(cardinality));
      codes[count / 2] = cardinality - 1;  // the widest code the cardinality allows
      Bytes payload;
      if (!velto::bitpack_encode_codes(codes.data(), count, cardinality, &payload)) continue;
      Bytes args;
      append_u32(&args, count);
      seeds->push_back(make_seed(args, payload));
    }
  }
  auto hand_built = [&](uint32_t count, unsigned width, uint64_t code_limit, size_t extra) {
    std::vector<uint64_t> codes(count);
    for (uint64_t& c : codes) c = rng.below(code_limit);
    Bytes payload;
    append_u32(&payload, count);
    append_u8(&payload, static_cast<uint8_t>(width));
    append_u8(&payload, 0);
    append_u8(&payload, 0);
    append_u8(&payload, 0);
    const Bytes body = reference_pack(codes, width);
    payload.insert(payload.end(), body.begin(), body.end());
    for (size_t i = 0; i < extra; ++i) payload.push_back(static_cast<uint8_t>(rng.next()));
    Bytes args;
    append_u32(&args, count);
    seeds->push_back(make_seed(args, payload));
  };
  hand_built(17, 32, uint64_t{1} << 32, 0);
  hand_built(40, 32, 5, 0);
  hand_built(33, 20, 4, 0);
  hand_built(9, 7, 128, 5);
  hand_built(0, 12, 1, 0);
  hand_built(2, 0, 1, 3);
}
