// The head and the tail: version probing, footer location from a suffix of the image, the
// order of the tail checks, and the migration texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/common/checksum.h"
#include "format/common/records.h"
#include "format/read/framing.h"

namespace velto {
namespace {

// Printf template whose %u is filled in by newer(); it is the text for a version above what this
// build reads.
constexpr char kNewer[] =
    "file is v%u but this build writes v1 and reads v1..v1. The file is NEWER than this build "
    "\xe2\x80\x94 upgrade velto; no retained older binary can read it.";
// Expected text for version 0; MigrationAdvice.Texts also pins its length at 249 bytes.
constexpr char kMigrate[] =
    "file is v0 but this build reads v1..v1. Migrate it forward one version at a time using the "
    "retained velto binaries: run the binary that writes v1 first, then each version up to v1 (1 "
    "migration step in total). No single binary can do this in one hop.";
// Expected text for the one version this build both writes and reads.
constexpr char kCurrent[] = "file is v1; this build reads v1..v1 \xe2\x80\x94 no migration needed";

// The 512-byte buffer holds the text for any 16-bit version; snprintf would truncate anything
// longer rather than overflow.
std::string newer(unsigned v) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), kNewer, v);
  return buf;
}

// Copies the struct's raw bytes, so expectations follow its in-memory layout.
// Records.WrittenHeadAndTailBytes pins that layout at 24 bytes.
std::vector<uint8_t> bytes_of(const FileTail& t) {
  std::vector<uint8_t> b(sizeof(t));
  std::memcpy(b.data(), &t, sizeof(t));
  return b;
}

// head | filler | footer | tail, as the writer lays an image out.
std::vector<uint8_t> make_image(size_t filler, size_t footer) {
  // The seed mixes both sizes, so every image in the sweep gets different but reproducible bytes.
  std::mt19937 rng(static_cast<unsigned>(filler * 31 + footer));
  std::vector<uint8_t> image(kFileHeadBytes + filler + footer);
  const FileHead head = make_file_head();
  std::memcpy(image.data(), &head, sizeof(head));
  // Filler and footer are both random. Only the checksum and length in the tail tie the footer to
  // the tail.
  for (size_t i = kFileHeadBytes; i < image.size(); ++i) image[i] = static_cast<uint8_t>(rng());
  // The checksum covers the footer bytes alone, which is what tail.footer_checksum is later
  // compared against.
  const uint64_t sum = checksum_xxh3_64(image.data() + kFileHeadBytes + filler, footer);
  const std::vector<uint8_t> tail = bytes_of(make_file_tail(static_cast<uint32_t>(footer), sum));
  image.insert(image.end(), tail.begin(), tail.end());
  return image;
}

TEST(Records, WrittenHeadAndTailBytes) {
  const FileHead h = make_file_head();
  uint8_t hb[16];
  std::memcpy(hb, &h, 16);
  // Four magic bytes, version 1 as a little-endian 16-bit value, and zeroes up to 16 bytes.
  const uint8_t head_expected[16] = {'V', 'E', 'L', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(hb, head_expected, 16));

  const std::vector<uint8_t> tb = bytes_of(make_file_tail(0x01020304, 0x1122334455667788ull));
  // Footer length (4 bytes) and checksum (8 bytes) little-endian, version 1, six zero bytes for
  // the remaining fields, and the magic last.
  const std::vector<uint8_t> tail_expected = {0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55,
                                              0x44, 0x33, 0x22, 0x11, 1,    0,    0,    0,
                                              0,    0,    0,    0,    'V',  'E',  'L',  'T'};
  EXPECT_EQ(tb, tail_expected);
  EXPECT_EQ(load_file_tail(tb.data()).footer_checksum, 0x1122334455667788ull);
}

// The version is bytes 4 and 5, little-endian, so {2, 1} reads as 258. Bytes after it are not
// inspected: 0xAB, 0xCD is accepted. The last two cases show that a null output is reported before
// any other fault.
TEST(ProbeVersion, Cases) {
  const uint8_t v7[8] = {'V', 'E', 'L', 'T', 7, 0, 0xAB, 0xCD};
  const uint8_t v258[9] = {'V', 'E', 'L', 'T', 2, 1, 0, 0, 0};
  const uint8_t not_velto[8] = {'V', 'E', 'L', 'X', 1, 0, 0, 0};
  struct Case {
    const void* head;
    uint64_t len;
    bool with_out;
    int32_t code;
    const char* message;
    uint16_t version;
  };
  const Case cases[] = {
      {v7, 8, true, kOk, "", 7},
      {v258, 9, true, kOk, "", 258},
      {v7, 7, true, kTruncated, "probe_version: need at least 8 bytes, got 7", 0},
      {v7, 0, true, kTruncated, "probe_version: need at least 8 bytes, got 0", 0},
      {nullptr, 100, true, kTruncated, "probe_version: need at least 8 bytes, got 100", 0},
      {nullptr, ~uint64_t{0}, true, kTruncated,
       "probe_version: need at least 8 bytes, got 18446744073709551615", 0},
      {not_velto, 8, true, kNotVelto, "probe_version: not a .velto file (magic mismatch)", 0},
      {v7, 8, false, kMalformed, "probe_version: out_version is null", 0},
      {nullptr, 0, false, kMalformed, "probe_version: out_version is null", 0},
  };
  for (const Case& c : cases) {
    // The sentinel 0xEEEE shows whether a failing call wrote the output.
    uint16_t version = 0xEEEE;
    Status s = probe_version(c.head, c.len, c.with_out ? &version : nullptr);
    EXPECT_EQ(s.code, c.code) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(version, c.code == kOk ? c.version : 0xEEEE) << "written only on success";
  }
}

// Each image is probed from suffixes of 24, 25 and 4096 bytes and from the whole image; a suffix
// longer than the image is skipped. For filler 1000 and footer 300, the expected offset is 16 +
// 1000 = 1016 and the length is 300.
TEST(FooterExtent, LocatesTheFooterFromAnySuffix) {
  for (size_t footer : {size_t{0}, size_t{56}, size_t{300}, size_t{5000}}) {
    for (size_t filler : {size_t{56}, size_t{1000}, size_t{8192}}) {
      const std::vector<uint8_t> image = make_image(filler, footer);
      const uint64_t size = image.size();
      const FileTail tail = load_file_tail(image.data() + size - 24);
      for (uint64_t suffix : {uint64_t{24}, uint64_t{25}, uint64_t{4096}, size}) {
        if (suffix > size) continue;
        // An exact copy, so that a read before the suffix would be caught.
        std::vector<uint8_t> given(image.end() - static_cast<std::ptrdiff_t>(suffix), image.end());
        uint64_t offset = 0, length = 0;
        Status s = footer_extent(given.data(), given.size(), size, &offset, &length);
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(offset, kFileHeadBytes + filler);
        EXPECT_EQ(length, footer);
        EXPECT_EQ(checksum_xxh3_64(image.data() + offset, length), tail.footer_checksum);
      }
    }
  }
}

// The footer sits right before the tail, at file_bytes - 24 - footer_bytes. The room between the
// 16-byte head and the tail is file_bytes - 40. A 96-byte file with a 56-byte footer yields offset
// 16, and a 0-byte footer yields 72. A 1000-byte file fits at most 960.
TEST(FooterExtent, Limits) {
  const std::vector<uint8_t> t56 = bytes_of(make_file_tail(56, 0));
  const std::vector<uint8_t> t0 = bytes_of(make_file_tail(0, 0));
  const std::vector<uint8_t> t57 = bytes_of(make_file_tail(57, 0));
  const std::vector<uint8_t> t960 = bytes_of(make_file_tail(960, 0));
  const std::vector<uint8_t> t961 = bytes_of(make_file_tail(961, 0));
  FileTail bad = make_file_tail(56, 0);
  bad.magic[0] = 'X';
  const std::vector<uint8_t> tbad = bytes_of(bad);
  struct Case {
    const std::vector<uint8_t>* tail;
    uint64_t tail_len;
    uint64_t file_bytes;
    int32_t code;
    const char* message;
    uint64_t offset, length;
  };
  // The order of the checks is visible in the last rows. A short suffix is refused before a short
  // file, and a short file is refused before a bad tail magic.
  const Case cases[] = {
      {&t56, 24, 96, kOk, "", 16, 56},
      {&t0, 24, 96, kOk, "", 72, 0},
      {&t960, 24, 1000, kOk, "", 16, 960},
      {&t961, 24, 1000, kTruncated,
       "footer claims 961 bytes but only 960 are available between the head and the tail", 0, 0},
      {&t57, 24, 96, kTruncated,
       "footer claims 57 bytes but only 56 are available between the head and the tail", 0, 0},
      {&t56, 23, 96, kTruncated, "footer_extent: need the last 24 bytes, got 23", 0, 0},
      {nullptr, 24, 96, kTruncated, "footer_extent: need the last 24 bytes, got 24", 0, 0},
      {&t56, 24, 95, kTruncated,
       "footer_extent: object is 95 bytes; the smallest well-formed .velto file is 96", 0, 0},
      {&t56, 24, 0, kTruncated,
       "footer_extent: object is 0 bytes; the smallest well-formed .velto file is 96", 0, 0},
      // The tail's own checks come last and their failure is passed on unchanged.
      {&tbad, 24, 96, kNotVelto, "not a .velto file (tail magic mismatch)", 0, 0},
      {&tbad, 24, 95, kTruncated,
       "footer_extent: object is 95 bytes; the smallest well-formed .velto file is 96", 0, 0},
      {&tbad, 23, 95, kTruncated, "footer_extent: need the last 24 bytes, got 23", 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t offset = 12345, length = 6789;
    // Points at the last tail_len bytes of the 24-byte tail, so a tail_len of 23 drops the tail's
    // first byte.
    const uint8_t* p =
        c.tail ? c.tail->data() + (24 - std::min<uint64_t>(c.tail_len, 24)) : nullptr;
    Status s = footer_extent(p, c.tail_len, c.file_bytes, &offset, &length);
    EXPECT_EQ(s.code, c.code) << c.message;
    EXPECT_EQ(s.message, c.message);
    if (c.code == kOk) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(offset, 12345u) << "outputs written only on success";
      EXPECT_EQ(length, 6789u);
    }
  }
}

// `which` runs from 0 to 2, so either neither output or exactly one is given. With every other
// argument invalid as well, the null output is still the error reported.
TEST(FooterExtent, NullOutputsComeFirst) {
  uint64_t x = 0;
  for (int which = 0; which < 3; ++which) {
    Status s = footer_extent(nullptr, 0, 0, which & 1 ? &x : nullptr, which & 2 ? &x : nullptr);
    EXPECT_EQ(s.code, kMalformed);
    EXPECT_EQ(s.message, "footer_extent: null output");
  }
}

// Each case breaks one field together with fields checked later, which shows the order: magic,
// version, endianness, checksum algorithm, reserved, footer length. A 100-byte file leaves 60
// bytes of room, and a 10-byte footer lands at 100 - 24 - 10 = 66.
TEST(CheckTail, ChecksRunInOrder) {
  struct Case {
    const char* what;
    void (*mutate)(FileTail*);
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"everything wrong, magic first",
       [](FileTail* t) {
         t->magic[3] = 'X';
         t->version = 9;
         t->endianness = 1;
         t->checksum_algorithm = 1;
         t->reserved = 1;
         t->footer_bytes = 0xFFFFFFFF;
       },
       kNotVelto, "not a .velto file (tail magic mismatch)"},
      {"newer version before reserved",
       [](FileTail* t) {
         t->version = 2;
         t->reserved = 3;
       },
       kUnsupportedVersion, newer(2)},
      {"highest version", [](FileTail* t) { t->version = 65535; }, kUnsupportedVersion,
       newer(65535)},
      {"version 0", [](FileTail* t) { t->version = 0; }, kUnsupportedVersion, kMigrate},
      {"endianness before checksum",
       [](FileTail* t) {
         t->endianness = 1;
         t->checksum_algorithm = 1;
       },
       kWrongEndianness,
       "file declares endianness 1; this build reads only little-endian (0). The format copies "
       "buffers verbatim, so byte-swapping is not a correct recovery."},
      {"checksum algorithm before reserved",
       [](FileTail* t) {
         t->checksum_algorithm = 200;
         t->reserved = 1;
       },
       kUnknownChecksum,
       "file uses checksum algorithm 200; this build implements only 0 (XXH3-64), so its "
       "integrity cannot be verified"},
      {"reserved before footer length",
       [](FileTail* t) {
         t->reserved = 0xFFFFFFFF;
         t->footer_bytes = 0xFFFFFFFF;
       },
       kMalformed,
       "tail reserved bytes are 4294967295, not 0 \xe2\x80\x94 either the file is corrupt or it "
       "was written by a version this build has misidentified"},
      {"footer longer than the room", [](FileTail* t) { t->footer_bytes = 0xFFFFFFFF; }, kTruncated,
       "footer claims 4294967295 bytes but only 60 are available between the head and the tail"},
  };
  for (const Case& c : cases) {
    FileTail t = make_file_tail(10, 0);
    c.mutate(&t);
    uint64_t offset = 777;
    Status s = check_tail(t, 100, &offset);
    EXPECT_EQ(s.code, c.code) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    // On every failure the offset keeps its sentinel.
    EXPECT_EQ(offset, 777u) << c.what;
  }
  uint64_t offset = 0;
  // check_tail does not compare the recorded checksum, so 0xFFFF passes here.
  ASSERT_TRUE(check_tail(make_file_tail(10, 0xFFFF), 100, &offset).ok());
  EXPECT_EQ(offset, 66u);
}

TEST(MigrationAdvice, Texts) {
  char buf[448];
  migration_advice(1, buf, sizeof(buf));
  EXPECT_STREQ(buf, kCurrent);
  migration_advice(2, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), newer(2));
  migration_advice(0, buf, sizeof(buf));
  EXPECT_STREQ(buf, kMigrate);
  // At 249 bytes plus its terminator, the text fits the 448-byte buffer.
  EXPECT_EQ(std::strlen(buf), 249u);
}

// A size of 1 writes only the terminator, a size of 0 writes nothing, and a null buffer is
// tolerated. A size of 10 keeps 9 characters plus the terminator, leaving buf[10] as it was.
TEST(MigrationAdvice, BufferLimits) {
  char buf[16];
  std::memset(buf, '#', sizeof(buf));
  migration_advice(0, buf, 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');

  std::memset(buf, '#', sizeof(buf));
  migration_advice(0, buf, 0);
  EXPECT_EQ(buf[0], '#');
  migration_advice(0, nullptr, 100);  // nothing to write into

  migration_advice(2, buf, 10);
  EXPECT_STREQ(buf, "file is v");
  EXPECT_EQ(buf[10], '#');
}

// Every thread, and the later call, must receive the same pointer, which shows that a single
// shared text is returned.
TEST(SupportedVersionsString, OneTextForEveryCallerAndThread) {
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so no lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = supported_versions_string(); });
  }
  for (std::thread& t : threads) t.join();
  const char* p = supported_versions_string();
  EXPECT_STREQ(p, "velto format: writes v1, reads v1..v1");
  for (const char* q : seen) EXPECT_EQ(q, p);
}

}  // namespace
}  // namespace velto
