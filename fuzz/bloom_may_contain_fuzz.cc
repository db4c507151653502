// Fuzz target of velto::bloom_may_contain (input layout in bloom_input.h; the payload becomes
// the column's stored filter, in a vector of exactly its size). A column without a filter may
// hold anything, a null output is refused, and otherwise the answer and the refusal must be
// those of velto::bloom_probe on the same bytes, with a refusal leaving the answer unwritten.
#include "format/codecs/bloom.h"
#include "format/common/metadata.h"
#include "format/common/status.h"
#include "fuzz/bloom_input.h"
#include "fuzz/fuzz_support.h"

using velto_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const velto_fuzz::BloomInput in = velto_fuzz::read_bloom_input(data, size);
  velto::ColumnMetadata column;
  column.bloom.assign(in.payload.data(), in.payload.data() + in.payload.size());
  column.bloom.shrink_to_fit();

  if (in.mode & velto_fuzz::kModeNullOut) {
    const velto::Status s = velto::bloom_may_contain(column, in.value_ptr(), in.value_len, nullptr);
    check(s.code == velto::kMalformed, "bloom_may_contain: a null output was not refused");
    return 0;
  }
  for (const bool before : {false, true}) {
    bool answer = before;
    const velto::Status s = velto::bloom_may_contain(column, in.value_ptr(), in.value_len, &answer);
    if (column.bloom.empty()) {
      check(s.ok() && answer, "bloom_may_contain: a column without a filter ruled a value out");
      continue;
    }
    bool probed = before;
    const velto::Status p = velto::bloom_probe(in.payload.data(), in.payload.size(), in.value_ptr(),
                                               in.value_len, &probed);
    check(s.code == p.code && s.message == p.message,
          "bloom_may_contain: the outcome differs from bloom_probe's");
    check(answer == probed, "bloom_may_contain: the answer differs from bloom_probe's");
    if (!s.ok()) check(answer == before, "bloom_may_contain: a refusal wrote the answer");
  }
  return 0;
}

void velto_fuzz::fuzz_seeds(std::vector<Seed>* seeds) {
  bloom_seeds(seeds);
}
