// Delta encoding over bit-packed differences. The decoder is instantiated per width and item
// size, and adds the differences back as it unpacks them.
#include "format/codecs/delta.h"

#include <cstring>

#include "format/codecs/bit_stream.h"
#include "format/codecs/bitpack.h"
#include "format/common/endian.h"

namespace velto {

namespace {

// Four bytes of count, one of item size, one of width, then two reserved bytes.
constexpr uint64_t kHeaderBytes = 8;
constexpr unsigned kMaxWidth = 64;

using DecodeFn = void (*)(const uint8_t* body, uint64_t body_len, uint64_t differences,
                          uint8_t* out);

// `out` holds the first value; the differences fill the values after it.
template <typename T, unsigned W>
void decode_width(const uint8_t* body, uint64_t body_len, uint64_t differences, uint8_t* out) {
  // `out` already holds the first value. Each difference is added in T, so the sum wraps modulo
  // the item width: a uint32_t 0xFFFFFFFE plus a difference of 3 gives 1.
  T value;
  std::memcpy(&value, out, sizeof(T));
  out += sizeof(T);
  bit_stream::unpack<W>(body, body_len, differences, [&](uint64_t d) {
    value = static_cast<T>(value + static_cast<T>(d));
    std::memcpy(out, &value, sizeof(T));
    out += sizeof(T);
  });
}

template <unsigned W>
struct Decode32 {
  // Binds the item type so that width_table can take one decoder per width.
  static constexpr DecodeFn value = &decode_width<uint32_t, W>;
};
template <unsigned W>
struct Decode64 {
  static constexpr DecodeFn value = &decode_width<uint64_t, W>;
};

constexpr auto kDecoders32 = bit_stream::width_table<kMaxWidth, DecodeFn, Decode32>();
constexpr auto kDecoders64 = bit_stream::width_table<kMaxWidth, DecodeFn, Decode64>();

// Writes count - 1 differences into `scratch`, which the caller sizes to count - 1, and the
// largest of them into *max.
template <typename T>
void differences(const void* values, uint32_t count, std::vector<uint64_t>* scratch,
                 uint64_t* max) {
  const uint8_t* p = static_cast<const uint8_t*>(values);
  T prev;
  std::memcpy(&prev, p, sizeof(T));
  uint64_t m = 0;
  for (uint32_t i = 1; i < count; ++i) {
    T cur;
    std::memcpy(&cur, p + uint64_t{i} * sizeof(T), sizeof(T));
    // The subtraction is done in T before widening, so a descending pair still fits the item
    // width: uint32_t values 5 then 3 give 0xFFFFFFFE.
    const uint64_t d = static_cast<T>(cur - prev);
    (*scratch)[i - 1] = d;
    if (d > m) m = d;
    prev = cur;
  }
  *max = m;
}

}  // namespace

bool type_supports_delta(HalvekType t) {
  return physical_type_traits(t).delta;
}

bool delta_bitpack_encode(const void* values, uint32_t count, uint64_t item_size,
                          std::vector<uint8_t>* out) {
  if (count == 0 || (item_size != 4 && item_size != 8)) return false;
  // The first value and the differences are taken first, so `out` may be replaced even if the
  // values live in it.
  uint64_t first = 0;
  std::memcpy(&first, values, item_size);
  // When count is 1, `scratch` is empty and `differences` stores nothing.
  std::vector<uint64_t> scratch(count - 1);
  uint64_t max = 0;
  if (item_size == 4) {
    differences<uint32_t>(values, count, &scratch, &max);
  } else {
    differences<uint64_t>(values, count, &scratch, &max);
  }
  const unsigned width = bits_required(max);
  const uint64_t total = kHeaderBytes + item_size + bit_stream::body_bytes(count - 1, width);
  // For the uint32_t values 10, 12, 15 the differences are 2 and 3, so the width is 2. The body is
  // 1 byte and the total is 8 + 4 + 1 = 13, which is not below 12, so this declines.
  if (!(total < item_size * count)) return false;

  // assign zero-fills the payload, which writes the reserved bytes 6 and 7 as 0.
  out->assign(total, 0);
  uint8_t* p = out->data();
  store_u32_le(p, count);
  p[4] = static_cast<uint8_t>(item_size);
  p[5] = static_cast<uint8_t>(width);
  std::memcpy(p + kHeaderBytes, &first, item_size);
  // With one value or width 0 there is no body, and the decoder repeats the first value.
  if (count == 1 || width == 0) return true;
  bit_stream::BitWriter writer(p + kHeaderBytes + item_size, width);
  for (uint64_t d : scratch) writer.put(d);
  writer.finish();
  return true;
}

Status delta_bitpack_decode(const uint8_t* data, uint64_t len, uint32_t count, uint64_t item_size,
                            void* out) {
  if (len < kHeaderBytes) {
    return make_status_text(kMalformed, "delta section is too short for its header");
  }
  const uint32_t stored = load_u32_le(data);
  // A payload that does not match the column's count could overrun or underfill `out`, so it is
  // refused.
  if (stored != count) {
    return make_status(kDecoderMessageBuffer, kMalformed,
                       "delta section holds %u values but the column declares %u", stored, count);
  }
  const unsigned stored_item = data[4];
  if (stored_item != item_size) {
    return make_status(kDecoderMessageBuffer, kMalformed,
                       "delta section declares %u-byte items but the column's type is %zu-byte",
                       stored_item, static_cast<size_t>(item_size));
  }
  // Only the two sizes the encoder writes are decodable; refusing the rest here bounds what
  // is written to count * item_size bytes.
  if (item_size != 4 && item_size != 8) {
    return make_status(kDecoderMessageBuffer, kMalformed,
                       "delta section declares %u-byte items; only 4- and 8-byte items "
                       "are delta-encoded",
                       stored_item);
  }
  const unsigned width = data[5];
  // Rejecting widths above 64 also keeps the index into kDecoders32 and kDecoders64 to 0..64.
  if (width > kMaxWidth) {
    return make_status_text(kMalformed, "delta section declares a width above 64 bits");
  }
  // A count of 0 returns before the first value is read, so an 8-byte header alone decodes to
  // nothing.
  if (count == 0) return Status::Ok();
  if (len < kHeaderBytes + item_size) {
    return make_status_text(kMalformed, "delta section is too short to hold its first value");
  }
  uint8_t* dst = static_cast<uint8_t*>(out);
  std::memcpy(dst, data + kHeaderBytes, item_size);
  if (count == 1) return Status::Ok();
  const uint64_t differences = count - 1;
  if (width == 0) {
    // Width 0 means every difference is zero, so each value equals the first.
    for (uint64_t i = 1; i < count; ++i) std::memcpy(dst + i * item_size, dst, item_size);
    return Status::Ok();
  }
  const uint64_t body = bit_stream::body_bytes(differences, width);
  // The subtraction cannot wrap, because the check above ensures that len covers the header and
  // the first value.
  if (len - kHeaderBytes - item_size < body) {
    return make_status_text(kMalformed,
                            "bit-packed body is shorter than its declared count and width");
  }
  // The width picks the unpacker that is compiled for it, and the item size picks the 32- or
  // 64-bit arithmetic.
  const DecodeFn decode = item_size == 4 ? kDecoders32[width] : kDecoders64[width];
  decode(data + kHeaderBytes + item_size, body, differences, dst);
  return Status::Ok();
}

}  // namespace velto
