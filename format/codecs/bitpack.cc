// Bit-packing of selection codes. The encoder and the decoder are instantiated per width so
// that every shift inside a group of eight codes is a constant.
#include "format/codecs/bitpack.h"

#include <bit>
#include <cstring>

#include "format/codecs/bit_stream.h"
#include "format/common/endian.h"

namespace velto {

namespace {

constexpr uint64_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 32;

using DecodeFn = void (*)(const uint8_t* body, uint64_t body_len, uint32_t count, uint32_t* out);

template <unsigned W>
void decode_width(const uint8_t* body, uint64_t body_len, uint32_t count, uint32_t* out) {
  bit_stream::unpack<W>(body, body_len, count,
                        [&out](uint64_t v) { *out++ = static_cast<uint32_t>(v); });
}

template <unsigned W>
struct DecodeEntry {
  static constexpr DecodeFn value = &decode_width<W>;
};

constexpr auto kDecoders = bit_stream::width_table<kMaxWidth, DecodeFn, DecodeEntry>();

using EncodeFn = void (*)(const uint32_t* codes, uint32_t count, uint8_t* body);

// A width that divides 8 fills each byte with 8 / W whole codes, so every byte can be
// assembled on its own, in a loop that the compiler vectorises. That beats the groups below
// for 4 and 8 bits; for 1 and 2 the strided loads of many codes a byte cost more than it saves.
template <unsigned W>
void pack_whole_bytes(const uint32_t* codes, uint64_t bytes, uint8_t* body) {
  constexpr unsigned kPerByte = 8 / W;
  for (uint64_t k = 0; k < bytes; ++k) {
    uint32_t byte = 0;
    for (unsigned j = 0; j < kPerByte; ++j) {
      byte |= (codes[k * kPerByte + j] & static_cast<uint32_t>(bit_stream::low_mask(W))) << (j * W);
    }
    body[k] = static_cast<uint8_t>(byte);
  }
}

// Eight codes of W bits fill exactly W bytes, so each group is assembled in registers with
// constant shifts and stored whole; the last count % 8 codes go through the general writer.
template <unsigned W>
void encode_width(const uint32_t* codes, uint32_t count, uint8_t* body) {
  constexpr unsigned kWords = (W + 7) / 8;  // 64-bit words holding the group's W bytes
  const uint32_t groups = count / 8;
  uint32_t g = 0;
  if constexpr (W == 4 || W == 8) {
    pack_whole_bytes<W>(codes, uint64_t{groups} * W, body);
    g = groups;
    codes += uint64_t{groups} * 8;
    body += uint64_t{groups} * W;
  }
  for (; g < groups; ++g, codes += 8, body += W) {
    uint64_t words[kWords + 1] = {};
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) {
      (bit_stream::place_in_group<W, J>(words, codes[J]), ...);
    }
    (std::make_integer_sequence<unsigned, 8>{});
    uint8_t bytes[8 * (kWords + 1)];
    for (unsigned k = 0; k < kWords; ++k) store_u64_le(bytes + 8 * k, words[k]);
    std::memcpy(body, bytes, W);
  }
  const uint32_t rest = count % 8;
  if (rest == 0) return;
  bit_stream::BitWriter writer(body, W);
  for (uint32_t i = 0; i < rest; ++i) writer.put(codes[i]);
  writer.finish();
}

template <unsigned W>
struct EncodeEntry {
  static constexpr EncodeFn value = &encode_width<W>;
};

constexpr auto kEncoders = bit_stream::width_table<kMaxWidth, EncodeFn, EncodeEntry>();

}  // namespace

uint8_t bits_required(uint64_t v) {
  return static_cast<uint8_t>(std::bit_width(v));
}

bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality,
                          std::vector<uint8_t>* out) {
  const unsigned width = cardinality == 0 ? 0 : bits_required(cardinality - 1);
  const uint64_t body = bit_stream::body_bytes(count, width);
  const uint64_t total = kHeaderBytes + body;
  if (!(total < uint64_t{4} * count)) return false;

  // Built aside and swapped in, so the codes may live inside `out`.
  std::vector<uint8_t> payload(total);
  uint8_t* p = payload.data();
  store_u32_le(p, count);
  p[4] = static_cast<uint8_t>(width);
  if (width != 0) kEncoders[width](codes, count, p + kHeaderBytes);
  out->swap(payload);
  return true;
}

Status bitpack_decode_codes(const uint8_t* data, uint64_t len, uint32_t count, uint32_t* out) {
  if (len < kHeaderBytes) {
    return make_status_text(kMalformed, "bit-packed section is too short for its header");
  }
  const uint32_t stored = load_u32_le(data);
  if (stored != count) {
    return make_status(kDecoderMessageBuffer, kMalformed,
                       "bit-packed section holds %u values but the column declares %u", stored,
                       count);
  }
  const unsigned width = data[4];
  if (width > kMaxWidth) {
    return make_status_text(kMalformed, "bit-packed selection declares a width above 32 bits");
  }
  if (width == 0) {
    if (count > 0) std::memset(out, 0, uint64_t{count} * sizeof(uint32_t));
    return Status::Ok();
  }
  const uint64_t body = bit_stream::body_bytes(count, width);
  if (len - kHeaderBytes < body) {
    return make_status_text(kMalformed,
                            "bit-packed body is shorter than its declared count and width");
  }
  kDecoders[width](data + kHeaderBytes, body, count, out);
  return Status::Ok();
}

}  // namespace velto
