// Fuzz target of velto::read_metadata. Input: a whole file image, read as it is and again
// with every checksum resealed (when that changes it). A refusal must carry a message and leave the
// result as it was; a success must describe row groups that lie inside the image.
#include <string>

#include "format/read/reader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_input.h"

namespace {

using velto_fuzz::check;

void run(const uint8_t* data, size_t size) {
  velto::FileMetadata md;
  md.writer_tag = "untouched";
  const velto::Status s = velto::read_metadata(data, size, &md);
  check(s.ok() == s.message.empty(), "read_metadata: a message does not match the outcome");
  if (!s.ok()) {
    check(md.writer_tag == "untouched" && md.row_groups.empty(),
          "read_metadata: a refusal wrote the result");
    return;
  }
  check(md.version == 1 && !md.row_groups.empty(), "read_metadata: an odd success");
  for (const velto::RowGroupInfo& rg : md.row_groups) {
    check(rg.byte_offset + rg.byte_bytes <= size && rg.footer_offset + rg.footer_bytes <= size,
          "read_metadata: a row group outside the image");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const velto_fuzz::HeapBytes exact(data, size);
  run(exact.data(), exact.size());
  velto_fuzz::Bytes sealed;
  if (velto_fuzz::resealed(data, size, &sealed)) {
    const velto_fuzz::HeapBytes exact_sealed(sealed.data(), sealed.size());
    run(exact_sealed.data(), exact_sealed.size());
  }
  return 0;
}

void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  for (const Bytes& image : seed_images()) seeds->push_back(make_seed({}, image));
  seeds->push_back(make_seed({}, zone_map_seed_image()));
}
