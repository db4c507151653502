// The zstd and lz4 wrappers: accept only a strictly smaller result, decline without touching
// or with emptying the output, and refuse every damaged section with its message, decoding
// from exact-size buffers so that the sanitizers see any access past them.
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <random>
#include <string>
#include <vector>

#include "format/codecs/codec.h"

namespace velto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Compressible but not trivially: short runs of a few symbols.
Bytes text_like(size_t n) {
  std::mt19937 rng(5);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("abcdeeeeffff    "[(rng() >> 7) % 16]);
  return b;
}

struct Codec {
  const char* name;
  bool (*encode)(const void*, uint64_t, std::vector<uint8_t>*);
  Status (*decode)(const uint8_t*, uint64_t, uint64_t, uint8_t*);
};

const Codec kCodecs[] = {
    {"zstd", [](const void* d, uint64_t n, Bytes* o) { return zstd_encode(d, n, 3, o); },
     zstd_decode},
    {"lz4", lz4_encode, lz4_decode},
};

TEST(Codec, CompressibleInputRoundTrips) {
  struct Input {
    const char* what;
    Bytes plain;
    size_t stored_below;
  };
  const Input inputs[] = {
      {"10,240 zero bytes", Bytes(10240, 0), 200},
      {"text-like", text_like(100000), 100000},
  };
  for (const Codec& c : kCodecs) {
    for (const Input& in : inputs) {
      Bytes stored = {7, 7};
      ASSERT_TRUE(c.encode(in.plain.data(), in.plain.size(), &stored)) << c.name << in.what;
      EXPECT_LT(stored.size(), in.stored_below) << c.name << " " << in.what;
      Bytes out(in.plain.size());
      Status s = c.decode(stored.data(), stored.size(), in.plain.size(), out.data());
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.message;
      EXPECT_EQ(out, in.plain) << c.name << " " << in.what;
    }
  }
}

TEST(Codec, IncompressibleInputDeclinesWithOutputEmptied) {
  const Bytes plain = random_bytes(10240, 1);
  for (const Codec& c : kCodecs) {
    Bytes stored = {1, 2, 3};
    EXPECT_FALSE(c.encode(plain.data(), plain.size(), &stored)) << c.name;
    EXPECT_TRUE(stored.empty()) << c.name;
  }
}

TEST(Codec, EmptyInputDeclinesWithOutputUntouched) {
  const uint8_t byte = 0;
  for (const Codec& c : kCodecs) {
    Bytes stored = {1, 2, 3};
    EXPECT_FALSE(c.encode(&byte, 0, &stored)) << c.name;
    EXPECT_EQ(stored, (Bytes{1, 2, 3})) << c.name;
  }
  // Past the lz4 block format's largest input: refused before a byte is read.
  Bytes stored = {1, 2, 3};
  EXPECT_FALSE(lz4_encode(&byte, kLz4MaxInputBytes + 1, &stored));
  EXPECT_EQ(stored, (Bytes{1, 2, 3}));
}

TEST(Codec, ZstdLevelsAreHandedThrough) {
  const Bytes plain = text_like(50000);
  Bytes fast, best;
  ASSERT_TRUE(zstd_encode(plain.data(), plain.size(), 1, &fast));
  ASSERT_TRUE(zstd_encode(plain.data(), plain.size(), 19, &best));
  EXPECT_LE(best.size(), fast.size());
  Bytes out(plain.size());
  EXPECT_TRUE(zstd_decode(best.data(), best.size(), plain.size(), out.data()).ok());
}

TEST(ZstdDecode, DeclaredLengthDiffers) {
  const Bytes plain(10240, 0);
  Bytes stored;
  ASSERT_TRUE(zstd_encode(plain.data(), plain.size(), 3, &stored));
  Bytes out(10241);
  Status s = zstd_decode(stored.data(), stored.size(), 10241, out.data());
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "zstd section decodes to 10240 bytes but the directory declares 10241");

  // Too little room is zstd's own error.
  s = zstd_decode(stored.data(), stored.size(), 10239, out.data());
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, std::string("zstd section failed to decode: ") +
                           ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
}

TEST(ZstdDecode, EveryTruncatedFrameFailsWithZstdsText) {
  const Bytes plain = text_like(20000);
  Bytes stored;
  ASSERT_TRUE(zstd_encode(plain.data(), plain.size(), 3, &stored));
  for (size_t len = 0; len < stored.size(); ++len) {
    const Bytes prefix(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(len));
    Bytes out(plain.size());
    Status s = zstd_decode(prefix.data(), len, plain.size(), out.data());
    ASSERT_EQ(s.code, kMalformed) << len;
    if (len == 0) {
      // No frame at all decodes to nothing.
      ASSERT_EQ(s.message, "zstd section decodes to 0 bytes but the directory declares 20000");
      continue;
    }
    ASSERT_EQ(s.message.rfind("zstd section failed to decode: ", 0), 0u) << s.message;
    ASSERT_LE(s.message.size(), 191u);
  }
}

TEST(ZstdDecode, CorruptFrame) {
  const Bytes plain = text_like(20000);
  Bytes stored;
  ASSERT_TRUE(zstd_encode(plain.data(), plain.size(), 3, &stored));
  stored[0] ^= 0xFF;  // the frame's magic number
  Bytes out(plain.size());
  Status s = zstd_decode(stored.data(), stored.size(), plain.size(), out.data());
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, std::string("zstd section failed to decode: ") +
                           ZSTD_getErrorString(ZSTD_error_prefix_unknown));
}

TEST(Lz4Decode, Limits) {
  const uint8_t byte = 0;
  struct Case {
    uint64_t stored_len, plain_len;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, "lz4 section declares zero plain bytes"},
      {10, 0, "lz4 section declares zero plain bytes"},
      {10, 0x80000000ull,
       "lz4 section declares 10 stored / 2147483648 plain bytes, past the codec's 2GB block "
       "ceiling"},
      {0x80000000ull, 10,
       "lz4 section declares 2147483648 stored / 10 plain bytes, past the codec's 2GB block "
       "ceiling"},
      {~uint64_t{0}, 0,
       "lz4 section declares 18446744073709551615 stored / 0 plain bytes, past the codec's 2GB "
       "block ceiling"},
  };
  for (const Case& c : cases) {
    // Nothing behind the pointers: each case must fail before the codec runs.
    Status s = lz4_decode(&byte, c.stored_len, c.plain_len, nullptr);
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, c.message);
  }
}

TEST(Lz4Decode, DeclaredLengthDiffers) {
  const Bytes plain(10240, 0);
  Bytes stored;
  ASSERT_TRUE(lz4_encode(plain.data(), plain.size(), &stored));
  Bytes out(10241);
  Status s = lz4_decode(stored.data(), stored.size(), 10241, out.data());
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message, "lz4 section decodes to 10240 bytes but the directory declares 10241");

  s = lz4_decode(stored.data(), stored.size(), 10239, out.data());
  EXPECT_EQ(s.code, kMalformed);
  EXPECT_EQ(s.message.rfind("lz4 section failed to decode (error -", 0), 0u) << s.message;
}

TEST(Lz4Decode, EveryTruncatedBlockFails) {
  const Bytes plain = text_like(20000);
  Bytes stored;
  ASSERT_TRUE(lz4_encode(plain.data(), plain.size(), &stored));
  for (size_t len = 0; len < stored.size(); ++len) {
    const Bytes prefix(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(len));
    Bytes out(plain.size());
    Status s = lz4_decode(prefix.data(), len, plain.size(), out.data());
    ASSERT_EQ(s.code, kMalformed) << len;
    const bool error = s.message.rfind("lz4 section failed to decode (error -", 0) == 0;
    const bool short_result = s.message.rfind("lz4 section decodes to ", 0) == 0;
    ASSERT_TRUE(error || short_result) << s.message;
  }
}

}  // namespace
}  // namespace velto
