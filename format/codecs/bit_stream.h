// The packing rule shared by the bit-packed and the delta payloads: value i occupies bits
// i*width .. (i+1)*width-1 of the body, least significant bit first, with no gaps. Internal to
// the packing encoders and decoders.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "format/common/endian.h"

namespace velto::bit_stream {

__extension__ typedef unsigned __int128 Accumulator;

inline constexpr uint64_t low_mask(unsigned width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Body bytes of `count` values of `width` bits; cannot overflow for count < 2^32.
inline constexpr uint64_t body_bytes(uint64_t count, unsigned width) {
  return (count * width + 7) / 8;
}

// Appends values to a zeroed body through a 128-bit accumulator; whole 64-bit words go out as
// soon as they are complete, so any width up to 64 needs no special case.
class BitWriter {
 public:
  BitWriter(uint8_t* body, unsigned width) : out_(body), width_(width), mask_(low_mask(width)) {}

  void put(uint64_t value) {
    acc_ |= static_cast<Accumulator>(value & mask_) << pending_;
    pending_ += width_;
    if (pending_ >= 64) {
      store_u64_le(out_, static_cast<uint64_t>(acc_));
      out_ += 8;
      acc_ >>= 64;
      pending_ -= 64;
    }
  }

  // Writes the last, partial bytes; spare high bits stay 0.
  void finish() {
    while (pending_ > 0) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      pending_ = pending_ > 8 ? pending_ - 8 : 0;
    }
  }

 private:
  uint8_t* out_;
  unsigned width_;
  uint64_t mask_;
  Accumulator acc_ = 0;
  unsigned pending_ = 0;
};

// The value at `bit` read byte by byte, touching only the bytes that hold its bits.
inline uint64_t read_bits_bounded(const uint8_t* body, uint64_t bit, unsigned width) {
  const uint8_t* p = body + (bit >> 3);
  const unsigned shift = static_cast<unsigned>(bit & 7);
  uint64_t v = static_cast<uint64_t>(*p++) >> shift;
  for (unsigned got = 8 - shift; got < width; got += 8) v |= static_cast<uint64_t>(*p++) << got;
  return v & low_mask(width);
}

// Value J of a group of eight that starts on a byte boundary (8 values of W bits are W
// bytes); every shift and offset is a constant.
template <unsigned W, unsigned J>
inline uint64_t read_in_group(const uint8_t* group) {
  constexpr unsigned kByte = (J * W) / 8;
  constexpr unsigned kShift = (J * W) % 8;
  uint64_t v = load_u64_le(group + kByte) >> kShift;
  if constexpr (kShift + W > 64) {
    v |= static_cast<uint64_t>(group[kByte + 8]) << (64 - kShift);
  }
  return v & low_mask(W);
}

// Puts value J of a group of eight into the group's little-endian words (W bits each, the
// group starting on a word boundary); every shift and index is a constant.
template <unsigned W, unsigned J>
inline void place_in_group(uint64_t* words, uint64_t value) {
  constexpr unsigned kBit = J * W;
  constexpr unsigned kWord = kBit / 64;
  constexpr unsigned kShift = kBit % 64;
  value &= low_mask(W);
  words[kWord] |= value << kShift;
  if constexpr (kShift + W > 64) words[kWord + 1] |= value >> (64 - kShift);
}

// Bytes a group reads from its start: past its last value's word, and its ninth byte.
template <unsigned W>
inline constexpr uint64_t group_reach() {
  uint64_t reach = 0;
  for (unsigned j = 0; j < 8; ++j) {
    const uint64_t end = (j * W) / 8 + 8 + (((j * W) % 8 + W > 64) ? 1 : 0);
    if (end > reach) reach = end;
  }
  return reach;
}

// Calls emit(value) for `count` values of W bits from a body of `body_len` bytes (at least
// body_bytes(count, W)). Whole words are read only where they lie inside the body; the last
// values are finished byte by byte, so nothing past the body is touched.
template <unsigned W, typename Emit>
inline void unpack(const uint8_t* body, uint64_t body_len, uint64_t count, Emit&& emit) {
  constexpr uint64_t kReach = group_reach<W>();
  const uint64_t groups = count / 8;
  const uint64_t fast_groups =
      body_len < kReach ? 0 : std::min<uint64_t>(groups, (body_len - kReach) / W + 1);
  const uint8_t* group = body;
  for (uint64_t g = 0; g < fast_groups; ++g, group += W) {
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) {
      (emit(read_in_group<W, J>(group)), ...);
    }
    (std::make_integer_sequence<unsigned, 8>{});
  }
  for (uint64_t i = fast_groups * 8; i < count; ++i) emit(read_bits_bounded(body, i * W, W));
}

// A table, indexed by width 1..kMax, of instantiations of a function template; index 0 is
// left null, since width 0 has no body.
template <unsigned kMax, typename Fn, template <unsigned> typename Make>
constexpr std::array<Fn, kMax + 1> width_table() {
  return []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
    return std::array<Fn, kMax + 1>{nullptr, Make<W + 1>::value...};
  }
  (std::make_integer_sequence<unsigned, kMax>{});
}

}  // namespace velto::bit_stream
