// Fuzz target of velto::probe_version. Input: u8 mode (bit 0: null output; bit 1: null head,
// with the length of the bytes that follow), then the head bytes. The code must follow the
// checks in their order, the version must be bytes 4 and 5, and a refusal must leave the
// output unwritten.
#include <cstring>

#include "format/common/endian.h"
#include "format/common/records.h"
#include "format/common/status.h"
#include "format/read/framing.h"
#include "fuzz/fuzz_support.h"

namespace {

using velto_fuzz::check;

constexpr uint8_t kModeNullOut = 0x01;
constexpr uint8_t kModeNullHead = 0x02;

int32_t expected_code(const uint8_t* head, uint64_t len, bool null_out) {
  if (null_out) return velto::kMalformed;
  if (head == nullptr || len < 8) return velto::kTruncated;
  if (std::memcmp(head, velto::kMagic, 4) != 0) return velto::kNotVelto;
  return velto::kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint8_t mode = args.u8();
  const velto_fuzz::HeapBytes bytes = args.rest();
  const uint8_t* head = (mode & kModeNullHead) ? nullptr : bytes.data();
  const bool null_out = (mode & kModeNullOut) != 0;

  for (const uint16_t before : {uint16_t{0}, uint16_t{0xFFFF}}) {
    uint16_t version = before;
    const velto::Status s = velto::probe_version(head, bytes.size(), null_out ? nullptr : &version);
    check(s.code == expected_code(head, bytes.size(), null_out),
          "probe_version: the code differs from the checks' order");
    check(s.ok() == s.message.empty(), "probe_version: a message does not match the outcome");
    if (s.ok()) {
      check(version == velto::load_u16_le(head + 4), "probe_version: the version is not bytes 4-5");
    } else {
      check(version == before, "probe_version: a refusal wrote the version");
    }
  }
  return 0;
}

// The head the writer makes, alone, cut to the 8 bytes the probe needs, in front of a whole
// smallest image, and with versions this build cannot read.
void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  const velto::FileHead head = velto::make_file_head();
  Bytes h;
  append_bytes(&h, &head, sizeof(head));
  const Bytes mode = {0};
  seeds->push_back(make_seed(mode, h));
  seeds->push_back(make_seed(mode, Bytes(h.begin(), h.begin() + 8)));
  Bytes image = h;
  image.resize(velto::kMinFileBytes - velto::kFileTailBytes, 0);
  const velto::FileTail tail = velto::make_file_tail(56, 0);
  append_bytes(&image, &tail, sizeof(tail));
  seeds->push_back(make_seed(mode, image));
  for (uint16_t v : {uint16_t{0}, uint16_t{2}, uint16_t{7}, uint16_t{0xFFFF}}) {
    Bytes other = h;
    velto::store_u16_le(other.data() + 4, v);
    seeds->push_back(make_seed(mode, other));
  }
}
