// Fuzz target of velto::footer_extent. Input: u8 mode (bit 0: null offset; bit 1: null length;
// bit 2: null tail, with the length of the bytes that follow), u64 object size, then the tail
// bytes. The code must follow the checks in their order, the extent must end where the tail
// begins, and a refusal must leave both outputs unwritten.
#include <cstring>

#include "format/common/checksum.h"
#include "format/common/records.h"
#include "format/common/status.h"
#include "format/read/framing.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::check;

constexpr uint8_t kModeNullOffset = 0x01;
constexpr uint8_t kModeNullLength = 0x02;
constexpr uint8_t kModeNullTail = 0x04;

int32_t expected_code(uint8_t mode, const uint8_t* tail, uint64_t tail_len, uint64_t file_bytes) {
  if (mode & (kModeNullOffset | kModeNullLength)) return velto::kMalformed;
  if (tail == nullptr || tail_len < 24) return velto::kTruncated;
  if (file_bytes < 96) return velto::kTruncated;
  const velto::FileTail t = velto::load_file_tail(tail + tail_len - 24);
  if (std::memcmp(t.magic, velto::kMagic, 4) != 0) return velto::kNotVelto;
  if (t.version != 1) return velto::kUnsupportedVersion;
  if (t.endianness != 0) return velto::kWrongEndianness;
  if (t.checksum_algorithm != 0) return velto::kUnknownChecksum;
  if (t.reserved != 0) return velto::kMalformed;
  if (t.footer_bytes > file_bytes - 40) return velto::kTruncated;
  return velto::kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint8_t mode = args.u8();
  const uint64_t file_bytes = args.u64();
  const velto_fuzz::HeapBytes bytes = args.rest();
  const uint8_t* tail = (mode & kModeNullTail) ? nullptr : bytes.data();

  for (const uint64_t before : {uint64_t{0}, ~uint64_t{0}}) {
    uint64_t offset = before, length = before;
    const velto::Status s = velto::footer_extent(tail, bytes.size(), file_bytes,
                                                 (mode & kModeNullOffset) ? nullptr : &offset,
                                                 (mode & kModeNullLength) ? nullptr : &length);
    check(s.code == expected_code(mode, tail, bytes.size(), file_bytes),
          "footer_extent: the code differs from the checks' order");
    check(s.ok() == s.message.empty(), "footer_extent: a message does not match the outcome");
    if (!s.ok()) {
      check(offset == before && length == before, "footer_extent: a refusal wrote an output");
      continue;
    }
    const velto::FileTail t = velto::load_file_tail(tail + bytes.size() - 24);
    check(length == t.footer_bytes, "footer_extent: the length is not the tail's footer_bytes");
    check(offset >= velto::kFileHeadBytes && offset + length + 24 == file_bytes,
          "footer_extent: the footer does not lie between the head and the tail");
  }
  return 0;
}

// Whole images with footers of several sizes (given whole, as the last 4,096 bytes, and as the
// last 24), the smallest file, a footer filling all the room, huge objects, and tails that
// fail each check in turn.
void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  Rng rng(0xF007);
  auto add = [&](uint64_t file_bytes, const Bytes& tail_bytes) {
    Bytes args;
    append_u8(&args, 0);
    append_u64(&args, file_bytes);
    seeds->push_back(make_seed(args, tail_bytes));
  };
  auto tail_bytes = [](const velto::FileTail& t) {
    Bytes b;
    append_bytes(&b, &t, sizeof(t));
    return b;
  };
  for (uint32_t footer : {56u, 0u, 300u, 5000u}) {
    const velto::FileHead head = velto::make_file_head();
    Bytes image;
    append_bytes(&image, &head, sizeof(head));
    for (int i = 0; i < 100; ++i) image.push_back(static_cast<uint8_t>(rng.next()));  // row groups
    Bytes bytes(footer);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng.next());
    image.insert(image.end(), bytes.begin(), bytes.end());
    const velto::FileTail tail =
        velto::make_file_tail(footer, velto::checksum_xxh3_64(bytes.data(), bytes.size()));
    append_bytes(&image, &tail, sizeof(tail));
    add(image.size(), tail_bytes(tail));
    if (image.size() > 4096) {
      add(image.size(), Bytes(image.end() - 4096, image.end()));
    } else {
      add(image.size(), image);
    }
  }
  add(96, tail_bytes(velto::make_file_tail(56, 0)));
  add(1000, tail_bytes(velto::make_file_tail(960, 0)));
  add(uint64_t{1} << 40, tail_bytes(velto::make_file_tail(0xFFFFFFFFu, 0)));
  add(~uint64_t{0}, tail_bytes(velto::make_file_tail(12345, 0)));
  velto::FileTail bad = velto::make_file_tail(56, 0);
  bad.version = 2;
  bad.reserved = 3;
  add(200, tail_bytes(bad));
  bad = velto::make_file_tail(56, 0);
  bad.version = 0;
  add(200, tail_bytes(bad));
  bad = velto::make_file_tail(56, 0);
  bad.endianness = 1;
  bad.checksum_algorithm = 1;
  add(200, tail_bytes(bad));
}
