// Fuzz target of velto::read_morsel. Input: u8 row group, u8 column choice (0: all columns;
// otherwise a subset of the file's names picked by its bits, taken from read_metadata, plus
// a name that is not there when bit 7 is set), then a whole file image, read as it is and
// again with every checksum resealed (when that changes it). A refusal must carry a message and
// leave the morsel as it was; a success must hold columns of the row group's length.
#include <string>
#include <vector>

#include "format/read/reader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/image_input.h"

namespace {

using velto_fuzz::check;

void run(const uint8_t* data, size_t size, uint32_t row_group, uint8_t choice) {
  velto::ReadOptions options;
  if (choice != 0) {
    velto::FileMetadata md;
    if (velto::read_metadata(data, size, &md).ok()) {
      for (size_t i = 0; i < md.columns.size() && i < 7; ++i) {
        if (choice & (1u << i)) options.columns.push_back(md.columns[i].name);
      }
    }
    if (choice & 0x80) options.columns.push_back("not a column");
  }
  CxxMorsel m;
  m.names = {"untouched"};
  m.row_count = 77;
  const velto::Status s = velto::read_morsel(data, size, row_group, options, &m);
  check(s.ok() == s.message.empty(), "read_morsel: a message does not match the outcome");
  if (!s.ok()) {
    check(m.names.size() == 1 && m.columns.empty() && m.row_count == 77,
          "read_morsel: a refusal wrote the morsel");
    return;
  }
  check(m.names.size() == m.columns.size(), "read_morsel: names and columns differ");
  for (const MorselColumn& c : m.columns) {
    check(c.owner != nullptr && c.vector.length == m.columns[0].vector.length,
          "read_morsel: columns of different lengths");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto_fuzz::ArgumentReader args(data, size);
  const uint32_t row_group = args.u8();
  const uint8_t choice = args.u8();
  const velto_fuzz::HeapBytes image = args.rest();
  run(image.data(), image.size(), row_group, choice);
  velto_fuzz::Bytes sealed;
  if (velto_fuzz::resealed(image.data(), image.size(), &sealed)) {
    const velto_fuzz::HeapBytes exact_sealed(sealed.data(), sealed.size());
    run(exact_sealed.data(), exact_sealed.size(), row_group, choice);
  }
  return 0;
}

void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  const std::vector<Bytes> images = seed_images();
  for (const Bytes& image : images) seeds->push_back(make_seed({0, 0}, image));
  // The first image has two row groups. A subset is read from an accelerated image; the
  // flips of the choice byte's bits reach the other subsets and the name that is not there.
  seeds->push_back(make_seed({1, 0}, images[0]));
  seeds->push_back(make_seed({0, 0x05}, images[1]));
}
