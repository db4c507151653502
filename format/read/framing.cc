// Version probing, footer location and the tail checks. The probe and the advice format into
// buffers of their own sizes, which bound their messages.
#include "format/read/framing.h"

#include <cstdio>
#include <cstring>

namespace velto {

namespace {

// Size of the stack buffer that receives the migration advice; snprintf cuts longer advice to fit,
// so this bounds its length.
constexpr size_t kAdviceBuffer = 448;
// The version is read from bytes 4 and 5, which lie inside these 8 bytes.
constexpr uint64_t kProbeMinBytes = 8;

}  // namespace

Status probe_version(const void* head, uint64_t len, uint16_t* out_version) {
  // The null output is checked first, so it is the error reported even when head is also null or
  // short.
  if (out_version == nullptr) {
    return make_status_text(kMalformed, "probe_version: out_version is null");
  }
  if (head == nullptr || len < kProbeMinBytes) {
    return make_status(kProbeMessageBuffer, kTruncated,
                       "probe_version: need at least %zu bytes, got %zu",
                       static_cast<size_t>(kProbeMinBytes), static_cast<size_t>(len));
  }
  // Only the magic decides here; any version passes, including one this build cannot read.
  if (std::memcmp(head, kMagic, sizeof(kMagic)) != 0) {
    return make_status_text(kNotVelto, "probe_version: not a .velto file (magic mismatch)");
  }
  *out_version = load_u16_le(static_cast<const uint8_t*>(head) + 4);
  return Status::Ok();
}

Status footer_extent(const void* tail, uint64_t tail_len, uint64_t file_bytes, uint64_t* offset,
                     uint64_t* length) {
  if (offset == nullptr || length == nullptr) {
    return make_status_text(kMalformed, "footer_extent: null output");
  }
  // Only the last kFileTailBytes of the given bytes are read, so a caller may pass a larger
  // trailing window.
  if (tail == nullptr || tail_len < kFileTailBytes) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "footer_extent: need the last %zu bytes, got %zu", kFileTailBytes,
                       static_cast<size_t>(tail_len));
  }
  // This check also guarantees the precondition of check_tail, whose subtraction of head and tail
  // sizes relies on file_bytes being at least the minimum.
  if (file_bytes < kMinFileBytes) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "footer_extent: object is %llu bytes; the smallest well-formed .velto file "
                       "is %zu",
                       static_cast<unsigned long long>(file_bytes),
                       static_cast<size_t>(kMinFileBytes));
  }
  // The tail record sits at the very end of the window; with a 4096-byte window and a 24-byte tail
  // it is read from offset 4072.
  const FileTail t =
      load_file_tail(static_cast<const uint8_t*>(tail) + (tail_len - kFileTailBytes));
  uint64_t footer_offset = 0;
  // check_tail writes footer_offset only when it succeeds, so on failure neither *offset nor
  // *length is touched.
  Status s = check_tail(t, file_bytes, &footer_offset);
  if (!s.ok()) return s;
  *offset = footer_offset;
  *length = t.footer_bytes;
  return s;
}

Status check_tail(FileTail tail, uint64_t file_bytes, uint64_t* footer_offset) {
  // Magic comes first so that a foreign file reports kNotVelto instead of a misleading version or
  // endianness error.
  if (std::memcmp(tail.magic, kMagic, sizeof(kMagic)) != 0) {
    return make_status_text(kNotVelto, "not a .velto file (tail magic mismatch)");
  }
  if (tail.version < kFormatVersionReadMin || tail.version > kFormatVersionReadMax) {
    char advice[kAdviceBuffer];
    migration_advice(tail.version, advice, sizeof(advice));
    // The advice goes through "%s" so that its text is never read as a format string.
    return make_status(kReadMessageBuffer, kUnsupportedVersion, "%s", advice);
  }
  if (tail.endianness != kEndiannessLittle) {
    return make_status(kReadMessageBuffer, kWrongEndianness,
                       "file declares endianness %u; this build reads only little-endian (%u). "
                       "The format copies buffers verbatim, so byte-swapping is not a correct "
                       "recovery.",
                       static_cast<unsigned>(tail.endianness),
                       static_cast<unsigned>(kEndiannessLittle));
  }
  if (tail.checksum_algorithm != kChecksumXxh3_64) {
    return make_status(kReadMessageBuffer, kUnknownChecksum,
                       "file uses checksum algorithm %u; this build implements only %u (XXH3-64), "
                       "so its integrity cannot be verified",
                       static_cast<unsigned>(tail.checksum_algorithm),
                       static_cast<unsigned>(kChecksumXxh3_64));
  }
  if (tail.reserved != 0) {
    return make_status(kReadMessageBuffer, kMalformed,
                       "tail reserved bytes are %u, not 0 — either the file is corrupt or it was "
                       "written by a version this build has misidentified",
                       static_cast<unsigned>(tail.reserved));
  }
  // Callers have refused sizes below 96, so the room between head and tail cannot wrap.
  const uint64_t room = file_bytes - kFileHeadBytes - kFileTailBytes;
  // A footer may fill the whole room exactly. For example, with file_bytes 1000 and footer_bytes
  // 100, the offset becomes 1000 - 24 - 100 = 876.
  if (tail.footer_bytes > room) {
    return make_status(kReadMessageBuffer, kTruncated,
                       "footer claims %u bytes but only %llu are available between the head and "
                       "the tail",
                       static_cast<unsigned>(tail.footer_bytes),
                       static_cast<unsigned long long>(room));
  }
  *footer_offset = file_bytes - kFileTailBytes - tail.footer_bytes;
  return Status::Ok();
}

void migration_advice(uint16_t version, char* buf, uint64_t size) {
  // With size 0 snprintf could not even write the terminator, so nothing is written.
  if (buf == nullptr || size == 0) return;
  const unsigned v = version;
  const unsigned written = kFormatVersionWritten;
  const unsigned lo = kFormatVersionReadMin;
  const unsigned hi = kFormatVersionReadMax;
  // Three cases: the version is readable, the version is newer than the highest readable one, or
  // it is older than the lowest, which is the only case that gives migration steps.
  if (v >= lo && v <= hi) {
    std::snprintf(buf, size, "file is v%u; this build reads v%u..v%u — no migration needed", v, lo,
                  hi);
  } else if (v > hi) {
    std::snprintf(buf, size,
                  "file is v%u but this build writes v%u and reads v%u..v%u. The file is NEWER "
                  "than this build — upgrade velto; no retained older binary can read it.",
                  v, written, lo, hi);
  } else {
    // This is reached only when v is below lo. For example, with written 3 and v 1, steps is 2 and
    // the advice starts with the binary that writes v2.
    const unsigned steps = written - v;
    std::snprintf(buf, size,
                  "file is v%u but this build reads v%u..v%u. Migrate it forward one version at "
                  "a time using the retained velto binaries: run the binary that writes v%u "
                  "first, then each version up to v%u (%u migration step%s in total). No single "
                  "binary can do this in one hop.",
                  v, lo, hi, v + 1, written, steps, steps == 1 ? "" : "s");
  }
}

const char* supported_versions_string() {
  // The lambda runs once, under the thread-safe initialization of function-local statics. buf is
  // static too, so the returned pointer stays valid after the lambda returns.
  static const char* const text = [] {
    static char buf[64];
    std::snprintf(buf, sizeof(buf), "velto format: writes v%u, reads v%u..v%u",
                  static_cast<unsigned>(kFormatVersionWritten),
                  static_cast<unsigned>(kFormatVersionReadMin),
                  static_cast<unsigned>(kFormatVersionReadMax));
    return buf;
  }();
  return text;
}

}  // namespace velto
