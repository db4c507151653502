// Fuzz target of velto::delta_bitpack_decode. Input: a u32 that picks the declared count (taken
// modulo kMaxCount + 1), a u8 item size, then the payload; `out` is exactly count * item size
// bytes. A decoded payload must be one the checks admit, agree with a bit-by-bit sum of its
// differences, and survive re-encoding; a refused item size must leave `out` unwritten.
#include <cstring>

#include "format/codecs/delta.h"
#include "format/common/endian.h"
#include "format/common/status.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::Bytes;
using velto_fuzz::check;
using velto_fuzz::HeapBytes;

constexpr uint32_t kMaxCount = 1u << 14;

bool admitted(const uint8_t* p, uint64_t len, uint32_t count, uint64_t item_size) {
  if (len < 8 || velto::load_u32_le(p) != count || p[4] != item_size) return false;
  if (item_size != 4 && item_size != 8) return false;
  const unsigned width = p[5];
  if (width > 64) return false;
  if (count == 0) return true;
  if (len < 8 + item_size) return false;
  if (count == 1 || width == 0) return true;
  return len - 8 - item_size >= ((uint64_t{count} - 1) * width + 7) / 8;
}

uint64_t load_item(const uint8_t* p, uint64_t item_size) {
  uint64_t v = 0;
  std::memcpy(&v, p, item_size);
  return v;
}

void check_values(const uint8_t* payload, const uint8_t* out, uint32_t count, uint64_t item_size) {
  if (count == 0) return;  // no first value to read
  const unsigned width = payload[5];
  const uint64_t mask = item_size == 8 ? ~uint64_t{0} : 0xFFFFFFFFull;
  uint64_t value = load_item(payload + 8, item_size);
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && width > 0) {
      value += velto_fuzz::reference_bits(payload + 8 + item_size, uint64_t{i - 1} * width, width);
      value &= mask;
    }
    check(load_item(out + i * item_size, item_size) == value,
          "delta: a value differs from the bit-by-bit sum of the differences");
  }
}

void check_reencoding(const uint8_t* values, uint32_t count, uint64_t item_size) {
  Bytes again;
  if (!velto::delta_bitpack_encode(values, count, item_size, &again)) return;
  const HeapBytes exact(again.data(), again.size());
  HeapBytes back(count * item_size);
  check(velto::delta_bitpack_decode(exact.data(), exact.size(), count, item_size, back.data()).ok(),
        "delta: a re-encoded payload does not decode");
  check(std::memcmp(values, back.data(), count * item_size) == 0,
        "delta: re-encoded values decode to other values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint32_t count = args.u32() % (kMaxCount + 1);
  const uint64_t item_size = args.u8();
  const HeapBytes payload = args.rest();

  HeapBytes out(count * item_size);
  const velto::Status s =
      velto::delta_bitpack_decode(payload.data(), payload.size(), count, item_size, out.data());
  check(s.ok() == admitted(payload.data(), payload.size(), count, item_size),
        "delta: outcome disagrees with the payload's header and length");
  if (!s.ok()) {
    check(s.code == velto::kMalformed && !s.message.empty(),
          "delta: a refusal is not Malformed with a message");
    if (item_size != 4 && item_size != 8 && out.size() > 0) {
      // Every byte still the fill: the first is, and each equals the next.
      const uint8_t* p = out.data();
      check(p[0] == 0xA5 && std::memcmp(p, p + 1, out.size() - 1) == 0,
            "delta: an unsupported item size wrote to the output");
    }
    return 0;
  }
  check_values(payload.data(), out.data(), count, item_size);
  check_reencoding(out.data(), count, item_size);
  return 0;
}

// Ascending runs the encoder accepts, at both item sizes and steps of many widths, plus forms it
// never writes but a file may hold: one value, no values, full-width differences, differences
// wider than needed, bytes after the body, and an item size that is neither 4 nor 8.
void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  Rng rng(0xDE17A);
  const uint32_t counts[] = {2, 3, 8, 9, 16, 17, 33, 100, 300};
  const unsigned step_bits[] = {0, 1, 3, 7, 13, 24, 31, 33, 47, 63};
  for (uint64_t item_size : {uint64_t{4}, uint64_t{8}}) {
    for (uint32_t count : counts) {
      for (unsigned bits : step_bits) {
        if (item_size == 4 && bits > 31) continue;
        std::vector<uint8_t> values(count * item_size);
        uint64_t v = rng.next();
        for (uint32_t i = 0; i < count; ++i) {
          std::memcpy(values.data() + i * item_size, &v, item_size);
          v += bits == 0 ? 0 : rng.below(uint64_t{1} << bits);
        }
        Bytes payload;
        if (!velto::delta_bitpack_encode(values.data(), count, item_size, &payload)) continue;
        Bytes args;
        append_u32(&args, count);
        append_u8(&args, static_cast<uint8_t>(item_size));
        seeds->push_back(make_seed(args, payload));
      }
    }
  }
  auto hand_built = [&](uint32_t count, unsigned item_size, unsigned width, uint64_t limit,
                        size_t extra) {
    Bytes payload;
    append_u32(&payload, count);
    append_u8(&payload, static_cast<uint8_t>(item_size));
    append_u8(&payload, static_cast<uint8_t>(width));
    append_u8(&payload, 0);
    append_u8(&payload, 0);
    if (count > 0) {
      const uint64_t first = rng.next();
      append_bytes(&payload, &first, item_size);
      std::vector<uint64_t> diffs(count - 1);
      for (uint64_t& d : diffs) d = limit == 0 ? rng.next() : rng.below(limit);
      const Bytes body = reference_pack(diffs, width);
      payload.insert(payload.end(), body.begin(), body.end());
    }
    for (size_t i = 0; i < extra; ++i) payload.push_back(static_cast<uint8_t>(rng.next()));
    Bytes args;
    append_u32(&args, count);
    append_u8(&args, static_cast<uint8_t>(item_size));
    seeds->push_back(make_seed(args, payload));
  };
  hand_built(1, 4, 0, 1, 0);
  hand_built(1, 8, 9, 1, 0);
  hand_built(0, 8, 3, 1, 0);
  hand_built(20, 8, 64, 0, 0);
  hand_built(20, 4, 32, uint64_t{1} << 32, 0);
  hand_built(25, 4, 40, 1000, 0);
  hand_built(9, 8, 5, 32, 4);
  hand_built(6, 5, 3, 8, 0);
}
