// The outcome of every fallible format operation: a code callers dispatch on and a message
// that says, in terms of the file or the data, what was wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto {

enum StatusCode : int32_t {
  kOk = 0,
  kNotVelto = 1,
  kTruncated = 2,
  kUnsupportedVersion = 3,
  kWrongEndianness = 4,
  kUnknownChecksum = 5,
  kChecksumMismatch = 6,
  kMalformed = 7,
  kUnsupportedSection = 8,
  kUnsupportedEncoding = 9,
  kUnsupportedType = 10,
  kOutOfMemory = 11,
};

struct Status {
  StatusCode code = kOk;
  std::string message;

  bool ok() const { return code == kOk; }
  static Status Ok() { return Status{}; }
};

// "Ok", "NotVelto", ... "OutOfMemory"; null for a code outside 0..11.
const char* status_code_name(int32_t code);

// Message buffers, one per kind of message in use; a message keeps at most buffer - 1 bytes and
// longer texts are cut without a mark.
inline constexpr size_t kProbeMessageBuffer = 128;    // probe_version
inline constexpr size_t kDecoderMessageBuffer = 192;  // bit-packing, delta and codec decoders
inline constexpr size_t kSizeMessageBuffer = 256;     // read_file's size check
inline constexpr size_t kWriteMessageBuffer = 512;    // the write side and file-system failures
inline constexpr size_t kReadMessageBuffer = 640;     // the read side

// printf-style into a buffer of `buffer` bytes: the one formatted factory.
Status make_status(size_t buffer, StatusCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A constant message kept as it is: no formatting and no limit, so a '%' in it stays a '%'.
Status make_status_text(StatusCode code, const char* message);

// Malformed, "<step> '<path>': <strerror(errno)>", at most 511 bytes. Call it right after
// the failing step, while errno still describes it.
Status io_error_status(const char* step, const char* path);

// Returns the first failure of a chain of checks: VELTO_RETURN_IF_ERROR(parse_header(c, &h));
#define VELTO_RETURN_IF_ERROR(expr)                \
  do {                                             \
    ::velto::Status velto_status_ = (expr);        \
    if (!velto_status_.ok()) return velto_status_; \
  } while (0)

}  // namespace velto
