// Thin wrappers over the codecs' one-shot functions, which keep no state between calls.
#include "format/codecs/codec.h"

#include <lz4.h>
#include <zstd.h>

namespace velto {

namespace {

// The bound's room is written by the codec before the result is kept: an ImageBytes grows it
// uninitialised, and only the codec's output stays.
template <typename Bytes>
bool zstd_append(const void* data, uint64_t len, int level, Bytes* out) {
  // An empty input declines before `out` is resized, so the caller's bytes are not touched.
  if (len == 0) return false;
  // `at` marks where this frame starts. Every decline cuts the size back to it, so bytes already
  // in `out` remain.
  const size_t at = out->size();
  const size_t bound = ZSTD_compressBound(len);
  out->resize(at + bound);
  const size_t n = ZSTD_compress(out->data() + at, bound, data, len, level);
  // Only a strictly smaller result is kept. For 100 input bytes, a frame of 100 or 103 bytes is
  // refused.
  if (ZSTD_isError(n) || n >= len) {
    out->resize(at);
    return false;
  }
  out->resize(at + n);
  return true;
}

template <typename Bytes>
bool lz4_append(const void* data, uint64_t len, Bytes* out) {
  // The limit keeps `len` within int, which the lz4 functions take, before the casts below.
  if (len == 0 || len > kLz4MaxInputBytes) return false;
  const int bound = LZ4_compressBound(static_cast<int>(len));
  // LZ4_compressBound gives 0 for an input it cannot handle, and the encode then declines before
  // growing `out`.
  if (bound <= 0) return false;
  const size_t at = out->size();
  out->resize(at + static_cast<size_t>(bound));
  const int n =
      LZ4_compress_default(static_cast<const char*>(data),
                           reinterpret_cast<char*>(out->data() + at), static_cast<int>(len), bound);
  // A zero or negative n is lz4's failure, and a result that is not strictly smaller declines just
  // like zstd_append.
  if (n <= 0 || static_cast<uint64_t>(n) >= len) {
    out->resize(at);
    return false;
  }
  out->resize(at + static_cast<size_t>(n));
  return true;
}

}  // namespace

bool zstd_encode(const void* data, uint64_t len, int level, std::vector<uint8_t>* out) {
  // Without this early return an empty input would clear `out`. With it, an empty input leaves
  // `out` untouched, and a later decline leaves it empty.
  if (len == 0) return false;
  out->clear();
  return zstd_append(data, len, level, out);
}

bool zstd_encode_append(const void* data, uint64_t len, int level, ImageBytes* out) {
  return zstd_append(data, len, level, out);
}

Status zstd_decode(const uint8_t* stored, uint64_t stored_len, uint64_t plain_len, uint8_t* out) {
  // ZSTD_decompress writes at most plain_len bytes into `out`. A frame that needs more comes back
  // as a zstd error.
  const size_t n = ZSTD_decompress(out, plain_len, stored, stored_len);
  if (ZSTD_isError(n)) {
    return make_status(kDecoderMessageBuffer, kMalformed, "zstd section failed to decode: %s",
                       ZSTD_getErrorName(n));
  }
  // A frame that fills less than plain_len is also Malformed, so on Ok all plain_len bytes of
  // `out` are written.
  if (n != plain_len) {
    return make_status(kDecoderMessageBuffer, kMalformed,
                       "zstd section decodes to %zu bytes but the directory declares %llu", n,
                       static_cast<unsigned long long>(plain_len));
  }
  return Status::Ok();
}

bool lz4_encode(const void* data, uint64_t len, std::vector<uint8_t>* out) {
  if (len == 0 || len > kLz4MaxInputBytes) return false;
  out->clear();
  return lz4_append(data, len, out);
}

bool lz4_encode_append(const void* data, uint64_t len, ImageBytes* out) {
  return lz4_append(data, len, out);
}

Status lz4_decode(const uint8_t* stored, uint64_t stored_len, uint64_t plain_len, uint8_t* out) {
  // Both lengths go to LZ4_decompress_safe as int. Above 0x7FFFFFFF the casts would turn negative,
  // so such lengths are refused first.
  if (stored_len > kLz4MaxBlockBytes || plain_len > kLz4MaxBlockBytes) {
    return make_status(
        kDecoderMessageBuffer, kMalformed,
        "lz4 section declares %llu stored / %llu plain bytes, past the codec's 2GB block ceiling",
        static_cast<unsigned long long>(stored_len), static_cast<unsigned long long>(plain_len));
  }
  // With zero plain bytes there is nowhere to decode even a minimal block.
  if (plain_len == 0) return make_status_text(kMalformed, "lz4 section declares zero plain bytes");
  const int n =
      LZ4_decompress_safe(reinterpret_cast<const char*>(stored), reinterpret_cast<char*>(out),
                          static_cast<int>(stored_len), static_cast<int>(plain_len));
  if (n < 0) {
    return make_status(kDecoderMessageBuffer, kMalformed, "lz4 section failed to decode (error %d)",
                       n);
  }
  // LZ4_decompress_safe returns how many bytes it produced, which may be fewer than plain_len.
  if (static_cast<uint64_t>(n) != plain_len) {
    return make_status(kDecoderMessageBuffer, kMalformed,
                       "lz4 section decodes to %d bytes but the directory declares %llu", n,
                       static_cast<unsigned long long>(plain_len));
  }
  return Status::Ok();
}

}  // namespace velto
