// The on-disk records of the file format, laid out exactly as they are stored: little-endian,
// unaligned, no padding. Every size and offset is pinned by a static_assert, since a change
// to any of them would make files unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/endian.h"

namespace velto {

inline constexpr char kMagic[4] = {'V', 'E', 'L', 'T'};

// This build writes version 1 and reads versions 1 to 1.
inline constexpr uint16_t kFormatVersionWritten = 1;
inline constexpr uint16_t kFormatVersionReadMin = 1;
inline constexpr uint16_t kFormatVersionReadMax = 1;

inline constexpr uint8_t kEndiannessLittle = 0;
inline constexpr uint8_t kChecksumXxh3_64 = 0;

inline constexpr size_t kFileHeadBytes = 16;
inline constexpr size_t kFileTailBytes = 24;
// Head + the file footer's fixed 56-byte header + tail: nothing shorter can be a file.
inline constexpr uint64_t kMinFileBytes = 96;

// The first 16 bytes of a file.
struct FileHead {
  char magic[4];
  uint16_t version;
  uint8_t endianness;
  uint8_t checksum_algorithm;
  uint64_t reserved;  // must be 0
};
static_assert(sizeof(FileHead) == kFileHeadBytes);
static_assert(offsetof(FileHead, magic) == 0);
static_assert(offsetof(FileHead, version) == 4);
static_assert(offsetof(FileHead, endianness) == 6);
static_assert(offsetof(FileHead, checksum_algorithm) == 7);
static_assert(offsetof(FileHead, reserved) == 8);

// The last 24 bytes of a file. The file footer is the footer_bytes bytes directly before
// it; its checksum sits at offset 4, so the record is packed.
struct __attribute__((packed)) FileTail {
  uint32_t footer_bytes;
  uint64_t footer_checksum;
  uint16_t version;
  uint8_t endianness;
  uint8_t checksum_algorithm;
  uint32_t reserved;  // must be 0
  char magic[4];
};
static_assert(sizeof(FileTail) == kFileTailBytes);
static_assert(offsetof(FileTail, footer_bytes) == 0);
static_assert(offsetof(FileTail, footer_checksum) == 4);
static_assert(offsetof(FileTail, version) == 12);
static_assert(offsetof(FileTail, endianness) == 14);
static_assert(offsetof(FileTail, checksum_algorithm) == 15);
static_assert(offsetof(FileTail, reserved) == 16);
static_assert(offsetof(FileTail, magic) == 20);

// The head and tail this build writes.
inline FileHead make_file_head() {
  FileHead h{};
  std::memcpy(h.magic, kMagic, sizeof(kMagic));
  h.version = kFormatVersionWritten;
  h.endianness = kEndiannessLittle;
  h.checksum_algorithm = kChecksumXxh3_64;
  h.reserved = 0;
  return h;
}

inline FileTail make_file_tail(uint32_t footer_bytes, uint64_t footer_checksum) {
  FileTail t{};
  t.footer_bytes = footer_bytes;
  t.footer_checksum = footer_checksum;
  t.version = kFormatVersionWritten;
  t.endianness = kEndiannessLittle;
  t.checksum_algorithm = kChecksumXxh3_64;
  t.reserved = 0;
  std::memcpy(t.magic, kMagic, sizeof(kMagic));
  return t;
}

// Copies out of a byte image; the caller has checked that the bytes are there.
inline FileHead load_file_head(const void* p) {
  FileHead h;
  std::memcpy(&h, p, sizeof(h));
  return h;
}

inline FileTail load_file_tail(const void* p) {
  FileTail t;
  std::memcpy(&t, p, sizeof(t));
  return t;
}

}  // namespace velto
