// Status builders: format into a fixed stack buffer and keep what fits.
#include "format/common/status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velto {

namespace {

Status vformat(size_t buffer_size, StatusCode code, const char* format, va_list args) {
  Status s;
  s.code = code;
  // vsnprintf writes nothing, not even the NUL, into a zero-sized buffer.
  if (buffer_size == 0) return s;
  char stack[kReadMessageBuffer];
  std::vector<char> heap;
  char* buf = stack;
  if (buffer_size > sizeof(stack)) {
    heap.resize(buffer_size);
    buf = heap.data();
  }
  // The message ends at the first NUL, wherever the cut fell.
  if (std::vsnprintf(buf, buffer_size, format, args) > 0) s.message.assign(buf, std::strlen(buf));
  return s;
}

}  // namespace

const char* status_code_name(int32_t code) {
  static const char* const kNames[] = {"Ok",
                                       "NotVelto",
                                       "Truncated",
                                       "UnsupportedVersion",
                                       "WrongEndianness",
                                       "UnknownChecksum",
                                       "ChecksumMismatch",
                                       "Malformed",
                                       "UnsupportedSection",
                                       "UnsupportedEncoding",
                                       "UnsupportedType",
                                       "OutOfMemory"};
  if (code < 0 || code > kOutOfMemory) return nullptr;
  return kNames[code];
}

Status make_status_text(StatusCode code, const char* message) {
  Status s;
  s.code = code;
  s.message = message;
  return s;
}

Status make_status(size_t buffer, StatusCode code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Status s = vformat(buffer, code, format, args);
  va_end(args);
  return s;
}

Status io_error_status(const char* step, const char* path) {
  const int err = errno;
  char scratch[256];
  // GNU strerror_r: thread-safe, returns the text (maybe not in scratch).
  const char* reason = strerror_r(err, scratch, sizeof(scratch));
  return make_status(kWriteMessageBuffer, kMalformed, "%s '%s': %s", step, path, reason);
}

}  // namespace velto
