// Bit-packed codes and delta-encoded integers: the worked payloads byte for byte, the accept
// and decline rules, round trips at every width against a bit-by-bit reference packer, and
// every truncated or inconsistent payload refused with its message, from exact-size buffers
// so that the sanitizers see any read past the input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format/codecs/bitpack.h"
#include "format/codecs/delta.h"

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

// Bit i*width+b of the body is bit b of value i, LSB first: the rule spelled out bit by bit.
Bytes reference_body(const std::vector<uint64_t>& values, unsigned width) {
  // Rounds the bit count up to whole bytes and leaves trailing bits zero; e.g. 3 values at width 5
  // take 15 bits, so (15 + 7) / 8 = 2 bytes.
  Bytes body((values.size() * width + 7) / 8, 0);
  // A running bit position across all values, so one value may straddle a byte boundary.
  uint64_t bit = 0;
  for (uint64_t v : values) {
    for (unsigned b = 0; b < width; ++b, ++bit) {
      if ((v >> b) & 1) body[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return body;
}

uint64_t mask(unsigned width) {
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart; width 0 gives 0
  // and width 3 gives 7.
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Builds the expected bitpack payload: an 8-byte header (count in bytes 0-3, width in byte 4,
// bytes 5-7 zero) and then the reference body; 8 codes at width 2 make 8 + 2 = 10 bytes.
Bytes bitpack_payload(const std::vector<uint64_t>& codes, unsigned width) {
  Bytes p(8, 0);
  const uint32_t n = static_cast<uint32_t>(codes.size());
  // The count is copied in host byte order, and the worked examples expect its low byte first.
  std::memcpy(p.data(), &n, 4);
  p[4] = static_cast<uint8_t>(width);
  const Bytes body = reference_body(codes, width);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Builds the expected delta payload: count (differences plus one) in bytes 0-3, item size in byte
// 4, width in byte 5, bytes 6-7 zero, then item_size bytes of the first value, then the
// differences packed by the reference rule.
Bytes delta_payload(uint64_t first, const std::vector<uint64_t>& diffs, unsigned item_size,
                    unsigned width) {
  Bytes p(8 + item_size, 0);
  const uint32_t n = static_cast<uint32_t>(diffs.size() + 1);
  std::memcpy(p.data(), &n, 4);
  p[4] = static_cast<uint8_t>(item_size);
  p[5] = static_cast<uint8_t>(width);
  // Only item_size bytes of first are stored, so a 4-byte item keeps just part of a 64-bit first
  // value; the reference decode test masks its expectation to match.
  std::memcpy(p.data() + 8, &first, item_size);
  const Bytes body = reference_body(diffs, width);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(BitsRequired, Values) {
  const std::pair<uint64_t, unsigned> cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 2},
      {4, 3},
      {255, 8},
      {256, 9},
      {0xFFFFFFFFull, 32},
      {1ull << 32, 33},
      {1ull << 63, 64},
      {~uint64_t{0}, 64},
  };
  // Each case is the position of the value's highest set bit plus one, with 0 needing none; e.g.
  // 256 has bit 8 set, so 9.
  for (auto [v, bits] : cases) EXPECT_EQ(bits_required(v), bits) << v;
}

TEST(BitpackEncode, WorkedExamples) {
  const uint32_t codes[] = {0, 1, 2, 3, 0, 1, 2, 3};
  Bytes out;
  ASSERT_TRUE(bitpack_encode_codes(codes, 8, 4, &out));
  // Cardinality 4 gives width 2; codes 0, 1, 2, 3 fill bits 0-1, 2-3, 4-5, 6-7 LSB first, giving
  // 0b11100100 = 0xE4, and the second four codes repeat that byte.
  EXPECT_EQ(out, (Bytes{8, 0, 0, 0, 2, 0, 0, 0, 0xE4, 0xE4}));

  // One distinct code: the header alone.
  const uint32_t zeros[] = {0, 0, 0};
  // With cardinality 1 every code is 0, so the width is 0 and the body is empty; 8 bytes is below
  // the 12 raw bytes, so it is accepted.
  ASSERT_TRUE(bitpack_encode_codes(zeros, 3, 1, &out));
  EXPECT_EQ(out, (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  // No distinct code at all packs the same way.
  ASSERT_TRUE(bitpack_encode_codes(zeros, 3, 0, &out));
  EXPECT_EQ(out, (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BitpackEncode, DeclinesUnlessStrictlySmallerLeavingOutUntouched) {
  const uint32_t codes[] = {0, 3, 1, 2, 0, 0, 0, 0};
  struct Case {
    uint32_t count, cardinality;
  };
  // 9 bytes for two 2-bit codes is not below 8; two zero-width codes are 8, not below 8;
  // nothing to pack; 32-bit codes can never shrink; 31-bit codes: 8 + 31 > 32 for 8 codes.
  const Case cases[] = {{2, 4}, {2, 1}, {0, 4}, {0, 0}, {8, 0xFFFFFFFF}, {8, 1u << 31}};
  // out is preset to a marker, so a declined call that wrote anything would show.
  for (const Case& c : cases) {
    Bytes out = {9, 9, 9};
    EXPECT_FALSE(bitpack_encode_codes(codes, c.count, c.cardinality, &out))
        << c.count << " " << c.cardinality;
    EXPECT_EQ(out, (Bytes{9, 9, 9}));
  }
}

TEST(BitpackEncode, MatchesReferenceAtEveryWidth) {
  std::mt19937_64 rng(11);
  for (unsigned width = 1; width <= 31; ++width) {
    // The counts vary count * width modulo 8 and 64, so the last value ends at different places in
    // the final byte and word.
    for (uint32_t count : {1000u, 1001u, 1007u, 64u * 9 + 5}) {
      // For cardinality 2^width the largest code is 2^width - 1, which needs exactly width bits,
      // so the encoder's width must equal the reference's.
      const uint32_t cardinality = uint32_t{1} << width;
      std::vector<uint32_t> codes(count);
      std::vector<uint64_t> wide(count);
      for (uint32_t i = 0; i < count; ++i) wide[i] = codes[i] = rng() % cardinality;
      // A non-empty out checks that encoding replaces its contents rather than appending.
      Bytes out{1, 2};
      ASSERT_TRUE(bitpack_encode_codes(codes.data(), count, cardinality, &out)) << width;
      EXPECT_EQ(out, bitpack_payload(wide, width)) << width << " " << count;
    }
  }
}

TEST(BitpackDecode, EveryWidthAndCount) {
  std::mt19937_64 rng(12);
  // Widths 0 to 32 cover the empty body and full 32-bit codes; the counts straddle byte and 64-bit
  // word edges.
  for (unsigned width = 0; width <= 32; ++width) {
    for (uint32_t count : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 4099u}) {
      std::vector<uint64_t> codes(count);
      for (auto& c : codes) c = rng() & mask(width);
      const Bytes payload = bitpack_payload(codes, width);
      // A sentinel in every slot exposes any code the decoder fails to write.
      std::vector<uint32_t> out(count, 0xDEADBEEF);
      Status s = bitpack_decode_codes(payload.data(), payload.size(), count, out.data());
      ASSERT_TRUE(s.ok()) << s.message;
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], codes[i]) << "width " << width << " count " << count << " at " << i;
      }
    }
  }
}

TEST(BitpackDecode, RoundTripsTheEncoder) {
  std::mt19937 rng(13);
  // Cardinalities that are not powers of two check that the width is rounded up; e.g. 5 allows
  // codes up to 4, which need 3 bits.
  for (uint32_t cardinality : {1u, 2u, 3u, 5u, 17u, 1000u, 70000u, 1u << 24}) {
    std::vector<uint32_t> codes(10007);
    for (auto& c : codes) c = rng() % cardinality;
    Bytes payload;
    // 10007 codes of at most 24 bits always pack below 4 bytes each, so the encoder must accept
    // every cardinality here.
    ASSERT_TRUE(bitpack_encode_codes(codes.data(), 10007, cardinality, &payload));
    std::vector<uint32_t> out(codes.size(), 0xFFFFFFFF);
    ASSERT_TRUE(bitpack_decode_codes(payload.data(), payload.size(), 10007, out.data()).ok());
    EXPECT_EQ(out, codes) << cardinality;
  }
}

TEST(BitpackDecode, ZeroWidthWritesZerosWithoutABody) {
  const Bytes header = {5, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};  // reserved bytes are ignored
  std::vector<uint32_t> out(5, 7);
  // Width 0 needs no body: the decoder writes zeros from the header alone, over the 7 in each
  // slot.
  ASSERT_TRUE(bitpack_decode_codes(header.data(), header.size(), 5, out.data()).ok());
  EXPECT_EQ(out, std::vector<uint32_t>(5, 0));
}

TEST(BitpackDecode, IgnoresBytesAfterTheBody) {
  Bytes payload = bitpack_payload({1, 2, 3}, 2);
  // Trailing bytes are not checked; the decoder reads only the body that its count and width
  // require.
  payload.insert(payload.end(), {0xFF, 0xFF, 0xFF});
  std::vector<uint32_t> out(3);
  ASSERT_TRUE(bitpack_decode_codes(payload.data(), payload.size(), 3, out.data()).ok());
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(BitpackDecode, EveryTruncatedPrefix) {
  std::mt19937_64 rng(14);
  for (unsigned width : {1u, 5u, 13u, 31u, 32u}) {
    std::vector<uint64_t> codes(37);
    for (auto& c : codes) c = rng() & mask(width);
    const Bytes full = bitpack_payload(codes, width);
    // Every prefix shorter than the full payload is refused: below 8 bytes by the header check,
    // otherwise by the body check, since 37 codes need (37 * width + 7) / 8 body bytes.
    for (size_t len = 0; len < full.size(); ++len) {
      const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      std::vector<uint32_t> out(codes.size());
      Status s = bitpack_decode_codes(prefix.data(), len, 37, out.data());
      EXPECT_EQ(s.code, kMalformed);
      EXPECT_EQ(s.message, len < 8 ? "bit-packed section is too short for its header"
                                   : "bit-packed body is shorter than its declared count and width")
          << width << " " << len;
    }
  }
}

TEST(BitpackDecode, InconsistentHeaders) {
  Bytes wide = bitpack_payload({1, 2}, 2);
  // Sets the width byte to 33 on an otherwise valid 2-code payload.
  wide[4] = 33;
  Bytes widest = wide;
  widest[4] = 255;
  const Bytes eight = bitpack_payload({0, 1, 2, 3, 0, 1, 2, 3}, 2);
  const Bytes wide_header = {100, 0, 0, 0, 33, 0, 0, 0};  // no body for 100 codes
  struct Case {
    const Bytes* payload;
    uint32_t count;
    const char* message;
  };
  const Case cases[] = {
      {&eight, 9, "bit-packed section holds 8 values but the column declares 9"},
      {&eight, 0, "bit-packed section holds 8 values but the column declares 0"},
      {&wide, 2, "bit-packed selection declares a width above 32 bits"},
      {&widest, 2, "bit-packed selection declares a width above 32 bits"},
      // The count is compared before the width, and the width before the body's length.
      {&wide, 3, "bit-packed section holds 2 values but the column declares 3"},
      {&wide_header, 100, "bit-packed selection declares a width above 32 bits"},
  };
  for (const Case& c : cases) {
    // One extra slot keeps out.data() pointing at storage even when the count is 0.
    std::vector<uint32_t> out(c.count + 1);
    Status s = bitpack_decode_codes(c.payload->data(), c.payload->size(), c.count, out.data());
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(TypeSupportsDelta, ExactlyTheFourAndEightByteIntegerTypes) {
  // Type ids 0 to 199 are checked against this set, and an id far outside that range must also be
  // refused.
  const std::set<HalvekType> yes = {3, 4, 5, 30, 40, 41, 42, 106, 107};
  for (HalvekType t = 0; t < 200; ++t) EXPECT_EQ(type_supports_delta(t), yes.count(t) == 1) << t;
  EXPECT_FALSE(type_supports_delta(0xFFFFFFFF));
}

TEST(DeltaEncode, WorkedExamples) {
  const uint64_t values[] = {100, 101, 103, 106};
  Bytes out;
  ASSERT_TRUE(delta_bitpack_encode(values, 4, 8, &out));
  // Differences 1, 2, 3 give width 2, and packed LSB first as 01, 10, 11 in bits 0-1, 2-3, 4-5
  // they make 0b00111001 = 0x39; the header says 4 values, 8-byte items, width 2, and the 8 bytes
  // of 100 follow.
  EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 8, 2, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0x39}));

  // Equal values: width 0, no body.
  const uint32_t same[] = {42, 42, 42, 42, 42};
  ASSERT_TRUE(delta_bitpack_encode(same, 5, 4, &out));
  // 8 + 4 = 12 bytes against 5 * 4 = 20 raw bytes, so it is accepted.
  EXPECT_EQ(out, (Bytes{5, 0, 0, 0, 4, 0, 0, 0, 42, 0, 0, 0}));
}

TEST(DeltaEncode, DeclinesLeavingOutUntouched) {
  const uint32_t down[] = {5, 3};  // wraps to 0xFFFFFFFE: 16 bytes is not below 8
  const uint64_t one[] = {7};
  const uint64_t wrap64[] = {1, 0, 1};
  struct Case {
    const char* what;
    const void* values;
    uint32_t count;
    uint64_t item_size;
  };
  // One 8-byte value would take 8 + 8 = 16 bytes against 8 raw, and one 4-byte value 12 against 4;
  // in {1, 0, 1} the step 0 - 1 wraps to 2^64 - 1, width 64, so 8 + 8 + 16 = 32 bytes against 24.
  // Empty input and 2- or 16-byte items are declined too.
  const Case cases[] = {
      {"decrease wraps", down, 2, 4},  {"one 8-byte value", one, 1, 8},
      {"one 4-byte value", one, 1, 4}, {"no values", one, 0, 8},
      {"2-byte items", one, 1, 2},     {"16-byte items", one, 1, 16},
      {"64-bit wrap", wrap64, 3, 8},
  };
  for (const Case& c : cases) {
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(delta_bitpack_encode(c.values, c.count, c.item_size, &out)) << c.what;
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.what;
  }
}

TEST(PackingEncode, InputMayLiveInTheOutput) {
  const uint32_t codes[] = {0, 1, 2, 3, 0, 1, 2, 3};
  Bytes out(sizeof(codes));
  std::memcpy(out.data(), codes, sizeof(codes));
  // The codes are read from out's own buffer while out receives the payload, so the encoder must
  // read its input before it overwrites or resizes out.
  ASSERT_TRUE(bitpack_encode_codes(reinterpret_cast<const uint32_t*>(out.data()), 8, 4, &out));
  EXPECT_EQ(out, (Bytes{8, 0, 0, 0, 2, 0, 0, 0, 0xE4, 0xE4}));

  const uint64_t values[] = {100, 101, 103, 106};
  out.assign(sizeof(values), 0);
  std::memcpy(out.data(), values, sizeof(values));
  // The same holds for the delta encoder, whose 32 input bytes are replaced by a 17-byte payload.
  ASSERT_TRUE(delta_bitpack_encode(out.data(), 4, 8, &out));
  EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 8, 2, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0x39}));
}

template <typename T>
void round_trip(const std::vector<T>& values, const char* what) {
  Bytes payload;
  const uint32_t n = static_cast<uint32_t>(values.size());
  ASSERT_TRUE(delta_bitpack_encode(values.data(), n, sizeof(T), &payload)) << what;
  // An accepted encoding must be strictly smaller than the raw values.
  ASSERT_LT(payload.size(), sizeof(T) * n);
  std::vector<T> out(values.size());
  // The decoder is given the caller's count and item size, which must match the header.
  Status s = delta_bitpack_decode(payload.data(), payload.size(), n, sizeof(T), out.data());
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(out, values) << what;
}

TEST(DeltaEncode, RoundTrips) {
  std::mt19937_64 rng(21);
  for (uint64_t step : {1ull, 3ull, 1000ull, 1ull << 20}) {
    std::vector<uint32_t> v32(5003);
    std::vector<uint64_t> v64(5003);
    // x starts below 2^24, so the 4-byte copies begin small, while the 8-byte ones, offset by
    // 2^40, need more than 32 bits.
    uint64_t x = rng() >> 40;
    for (size_t i = 0; i < v64.size(); ++i) {
      // With step 1 every difference is 0, which gives width 0; larger steps keep each difference
      // below step.
      x += rng() % step;
      v64[i] = x + (1ull << 40);
      v32[i] = static_cast<uint32_t>(x);
    }
    round_trip(v32, "ascending 4-byte");
    round_trip(v64, "ascending 8-byte");
  }
  // Ascending through the top of the range wraps once, still small differences.
  std::vector<uint32_t> wrap32 = {0xFFFFFFF0u, 0xFFFFFFF8u, 2u, 9u, 10u, 12u, 20u};
  round_trip(wrap32, "wrapping 4-byte");
  // Differences modulo 2^64 are 3, 2, 4, 1, 2, 1, so the width is 3 and the payload is 8 + 8 + 3 =
  // 19 bytes against 56.
  std::vector<uint64_t> wrap64 = {~uint64_t{0} - 3, ~uint64_t{0}, 1, 5, 6, 8, 9};
  round_trip(wrap64, "wrapping 8-byte");
}

TEST(DeltaDecode, EveryWidthAgainstReference) {
  std::mt19937_64 rng(22);
  for (unsigned item : {4u, 8u}) {
    // Widths up to 64 are tried for 4-byte items as well, so the decoder must keep only the low 32
    // bits of each running sum.
    for (unsigned width = 0; width <= 64; ++width) {
      for (uint32_t count : {1u, 2u, 8u, 9u, 17u, 33u, 1001u}) {
        std::vector<uint64_t> diffs(count - 1);
        for (auto& d : diffs) d = rng() & mask(width);
        const uint64_t first = rng();
        const Bytes payload = delta_payload(first, diffs, item, width);
        // Sentinel bytes expose any value left unwritten.
        Bytes out(uint64_t{count} * item, 0xEE);
        Status s = delta_bitpack_decode(payload.data(), payload.size(), count, item, out.data());
        ASSERT_TRUE(s.ok()) << s.message;
        // Expected values follow the sum modulo 2^(item * 8), matching both the stored bytes of
        // the first value and the wrap of each addition.
        uint64_t expected = first & mask(item * 8);
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0) expected = (expected + diffs[i - 1]) & mask(item * 8);
          uint64_t got = 0;
          std::memcpy(&got, out.data() + uint64_t{i} * item, item);
          ASSERT_EQ(got, expected) << "item " << item << " width " << width << " at " << i;
        }
      }
    }
  }
}

TEST(DeltaDecode, StoredOneValuePayload) {
  const Bytes payload = {1, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t out = 0;
  ASSERT_TRUE(delta_bitpack_decode(payload.data(), payload.size(), 1, 8, &out).ok());
  // With one value and width 0 the decoder returns the stored first value, its bytes read lowest
  // first.
  EXPECT_EQ(out, 0x0807060504030201ull);
}

TEST(DeltaDecode, ZeroCountWritesNothing) {
  const Bytes header = {0, 0, 0, 0, 4, 7, 0, 0};
  // With count 0 no first-value bytes are required, width 7 is accepted, and the null destination
  // is never written.
  ASSERT_TRUE(delta_bitpack_decode(header.data(), header.size(), 0, 4, nullptr).ok());
}

TEST(DeltaDecode, EveryTruncatedPrefix) {
  std::mt19937_64 rng(23);
  for (unsigned item : {4u, 8u}) {
    for (unsigned width : {1u, 7u, 33u, 64u}) {
      std::vector<uint64_t> diffs(20);
      for (auto& d : diffs) d = rng() & mask(width);
      const Bytes full = delta_payload(rng(), diffs, item, width);
      // Each prefix fails the first length check it cannot meet: under 8 bytes the header, under 8
      // + item the first value, otherwise the shared bit-packed body message.
      for (size_t len = 0; len < full.size(); ++len) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        Bytes out(21 * item);
        Status s = delta_bitpack_decode(prefix.data(), len, 21, item, out.data());
        EXPECT_EQ(s.code, kMalformed);
        const char* expected = len < 8 ? "delta section is too short for its header"
                               : len < 8 + item
                                   ? "delta section is too short to hold its first value"
                                   : "bit-packed body is shorter than its declared count and width";
        EXPECT_EQ(s.message, expected) << item << " " << width << " " << len;
      }
    }
  }
}

TEST(DeltaDecode, InconsistentHeaders) {
  // Holds 100 and then the differences 1, 2, 3: 4 values, 8-byte items, width 2.
  const Bytes four = delta_payload(100, {1, 2, 3}, 8, 2);
  Bytes wide = four;
  wide[5] = 65;
  Bytes odd = delta_payload(1, {1}, 8, 1);
  // Sets the item size byte to 2, which the decoder refuses even when the column's item size
  // agrees.
  odd[4] = 2;
  const Bytes wide_header(wide.begin(), wide.begin() + 8);  // no first value, no body
  // Count 0 with width 65: the width is still checked, unlike the count-0 header with width 7 that
  // decodes.
  const Bytes empty_wide = {0, 0, 0, 0, 8, 65, 0, 0};
  struct Case {
    const char* what;
    const Bytes* payload;
    uint32_t count;
    uint64_t item_size;
    const char* message;
  };
  const Case cases[] = {
      {"count", &four, 5, 8, "delta section holds 4 values but the column declares 5"},
      {"item size", &four, 4, 4,
       "delta section declares 8-byte items but the column's type is 4-byte"},
      {"width", &wide, 4, 8, "delta section declares a width above 64 bits"},
      {"undecodable item size", &odd, 2, 2,
       "delta section declares 2-byte items; only 4- and 8-byte items are delta-encoded"},
      // Each check before the next: count, item size, width, then the lengths.
      {"count before item size", &four, 5, 4,
       "delta section holds 4 values but the column declares 5"},
      {"item size before width", &wide, 4, 4,
       "delta section declares 8-byte items but the column's type is 4-byte"},
      {"width before the first value", &wide_header, 4, 8,
       "delta section declares a width above 64 bits"},
      {"width even with no values", &empty_wide, 0, 8,
       "delta section declares a width above 64 bits"},
  };
  for (const Case& c : cases) {
    // out is filled with a marker, so the last check proves that a refused payload writes no
    // value.
    Bytes out(uint64_t{c.count} * c.item_size, 0x5A);
    Status s = delta_bitpack_decode(c.payload->data(), c.payload->size(), c.count, c.item_size,
                                    out.data());
    EXPECT_EQ(s.code, kMalformed) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(out, Bytes(out.size(), 0x5A)) << c.what << ": nothing written";
  }
}

}  // namespace
}  // namespace velto
