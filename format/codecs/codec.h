// The two section codecs: a zstd frame (section encoding ZSTD) and a bare lz4 block (LZ4),
// whose plain length comes only from the section directory. Encoders return true only for a
// strictly smaller result; decoders check the result against the declared plain length.
#pragma once

#include <cstdint>
#include <vector>

#include "format/common/image_bytes.h"
#include "format/common/status.h"

namespace velto {

// The lz4 block format's largest input.
inline constexpr uint64_t kLz4MaxInputBytes = 0x7E000000;
// The largest stored or plain length the lz4 decoder accepts.
inline constexpr uint64_t kLz4MaxBlockBytes = 0x7FFFFFFF;

// One zstd frame of `len` bytes at `level`. An empty input declines with `out` untouched; a
// result no smaller than the input declines with `out` emptied.
bool zstd_encode(const void* data, uint64_t len, int level, std::vector<uint8_t>* out);
// The same frame appended to what `out` holds, so that a writer compresses straight into its
// image; a decline leaves `out` as it was.
bool zstd_encode_append(const void* data, uint64_t len, int level, ImageBytes* out);
// Decodes into `out`, which has room for plain_len bytes.
Status zstd_decode(const uint8_t* stored, uint64_t stored_len, uint64_t plain_len, uint8_t* out);

// One lz4 block. An empty input, or one past the block format's limit, declines with `out`
// untouched; a result no smaller than the input declines with `out` emptied.
bool lz4_encode(const void* data, uint64_t len, std::vector<uint8_t>* out);
// The same block appended to what `out` holds; a decline leaves `out` as it was.
bool lz4_encode_append(const void* data, uint64_t len, ImageBytes* out);
// Decodes into `out`, which has room for plain_len bytes.
Status lz4_decode(const uint8_t* stored, uint64_t stored_len, uint64_t plain_len, uint8_t* out);

}  // namespace velto
