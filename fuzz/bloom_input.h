// The input layout the two bloom-filter targets share, and their seeds: filters that
// velto::bloom_build made over integer, 16-byte and string columns, each probed with a value it
// holds and one it most likely does not.
//
// Input: u8 mode (bit 0: null value pointer; bit 1: null output, where the entry point allows
// it), u8 value length, that many value bytes (fewer when the input ends), then the payload.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "format/codecs/bloom.h"
#include "fuzz/fuzz_support.h"
#include "tests/cpp/test_columns.h"

namespace velto_fuzz {

inline constexpr uint8_t kModeNullValue = 0x01;
inline constexpr uint8_t kModeNullOut = 0x02;

struct BloomInput {
  uint8_t mode;
  HeapBytes value;
  uint32_t value_len;  // the declared length when the pointer is null, else the bytes taken
  HeapBytes payload;

  const void* value_ptr() const { return (mode & kModeNullValue) ? nullptr : value.data(); }
};

inline BloomInput read_bloom_input(const uint8_t* data, size_t size) {
  ArgumentReader args(data, size);
  const uint8_t mode = args.u8();
  const uint8_t declared = args.u8();
  HeapBytes value = args.bytes((mode & kModeNullValue) ? 0 : declared);
  const uint32_t value_len =
      (mode & kModeNullValue) ? declared : static_cast<uint32_t>(value.size());
  return BloomInput{mode, std::move(value), value_len, args.rest()};
}

inline void bloom_seeds(std::vector<Seed>* seeds) {
  Rng rng(0xB100);
  auto add = [&](const Bytes& filter, const void* value, size_t len) {
    Bytes args;
    append_u8(&args, 0);
    append_u8(&args, static_cast<uint8_t>(len));
    append_bytes(&args, value, len);
    seeds->push_back(make_seed(args, filter));
  };
  for (uint32_t n : {1u, 35u, 36u, 1000u}) {
    for (double fpp : {0.05, 0.001, 0.25}) {
      std::vector<int64_t> values(n);
      for (int64_t& v : values) v = static_cast<int64_t>(rng.next());
      const auto column = velto_test::TestColumn::dense<int64_t>(5, values);
      Bytes filter;
      if (!velto::bloom_build(column.vector, fpp, &filter)) continue;
      const int64_t absent = static_cast<int64_t>(rng.next());
      add(filter, &values[n / 2], sizeof(int64_t));
      add(filter, &absent, sizeof(int64_t));
    }
  }
  {
    std::vector<int32_t> values(50);
    for (int32_t& v : values) v = static_cast<int32_t>(rng.next());
    const auto column = velto_test::TestColumn::dense<int32_t>(3, values);
    Bytes filter;
    if (velto::bloom_build(column.vector, 0.01, &filter)) add(filter, &values[7], 4);
  }
  {
    struct Pair {
      int64_t a, b;
    };
    std::vector<Pair> values(40);
    for (Pair& v : values) v = {static_cast<int64_t>(rng.next()), static_cast<int64_t>(rng.next())};
    const auto column = velto_test::TestColumn::dense<Pair>(43, values);
    Bytes filter;
    if (velto::bloom_build(column.vector, 0.05, &filter)) add(filter, &values[3], sizeof(Pair));
  }
  {
    const std::vector<std::string> values = {"", "a", "twelve bytes", "thirteen byte",
                                             "a string long enough to need the arena, past 32"};
    const auto column = velto_test::TestColumn::strings(60, values);
    Bytes filter;
    if (velto::bloom_build(column.vector, 0.05, &filter)) {
      for (const std::string& v : values) add(filter, v.data(), v.size());
      // A null pointer with length 0 is the empty string.
      Seed s = make_seed({kModeNullValue, 0}, filter);
      s.argument_bytes = 2;
      seeds->push_back(s);
    }
  }
}

}  // namespace velto_fuzz
