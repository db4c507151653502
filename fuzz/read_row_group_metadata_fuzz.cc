// Fuzz target of velto::read_row_group_metadata. Input: u8 row group, then a whole file
// image, read as it is and again with every checksum resealed (when that changes it). A refusal
// must carry a message and leave the result as it was.
#include "format/read/reader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_input.h"

namespace {

using velto_fuzz::check;

void run(const uint8_t* data, size_t size, uint32_t row_group) {
  velto::RowGroupMetadata md;
  md.row_count = 0xABCD;
  const velto::Status s = velto::read_row_group_metadata(data, size, row_group, &md);
  check(s.ok() == s.message.empty(),
        "read_row_group_metadata: a message does not match the outcome");
  if (!s.ok()) {
    check(md.row_count == 0xABCD && md.columns.empty(),
          "read_row_group_metadata: a refusal wrote the result");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint32_t row_group = args.u8();
  const velto_fuzz::HeapBytes image = args.rest();
  run(image.data(), image.size(), row_group);
  velto_fuzz::Bytes sealed;
  if (velto_fuzz::resealed(image.data(), image.size(), &sealed)) {
    const velto_fuzz::HeapBytes exact_sealed(sealed.data(), sealed.size());
    run(exact_sealed.data(), exact_sealed.size(), row_group);
  }
  return 0;
}

void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  const std::vector<Bytes> images = seed_images();
  for (const Bytes& image : images) seeds->push_back(make_seed({0}, image));
  seeds->push_back(make_seed({0}, zone_map_seed_image()));
  // The first image has two row groups; the others' second is refused before it is looked at.
  seeds->push_back(make_seed({1}, images[0]));
}
