// Writer-made images for the reader's round trips, fuzz seeds and benchmarks: one morsel of
// every physical type, nulls, every selection kind, strings inline, long and elided, and an
// ARRAY nested three deep, written through FileWriter in any number of row groups.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "format/write/writer.h"
#include "tests/cpp/test_columns.h"
#include "vector/owner.h"
#include "vector/types.h"

namespace velto_test {

struct SampleMorsel {
  std::deque<TestColumn> columns;  // stable addresses for the owners' vectors
  std::deque<LogicalType> logicals;
  CxxMorsel morsel;

  // A column, with an owner carrying its descriptor and, for ARRAY, its element chain.
  void add(const std::string& name, std::vector<const TestColumn*> chain,
           const LogicalType* logical = nullptr) {
    VectorOwner owner;
    VectorOwner* at = &owner;
    for (size_t i = 0; i < chain.size(); ++i) {
      at->vector = chain[i]->vector;
      if (i == 0) at->logical = logical;
      if (i + 1 < chain.size()) {
        at->child = new VectorOwner();
        at = at->child;
      }
    }
    MorselColumn c;
    c.vector = chain[0]->vector;
    c.owner = make_shared_owner(std::move(owner));
    morsel.columns.push_back(std::move(c));
    morsel.names.push_back(name);
  }
};

// `rows` rows; `salt` varies the values between row groups.
inline std::unique_ptr<SampleMorsel> sample_morsel(uint32_t rows, uint32_t salt = 0) {
  auto s = std::make_unique<SampleMorsel>();
  auto keep = [&](TestColumn c) -> const TestColumn* {
    s->columns.push_back(std::move(c));
    return &s->columns.back();
  };
  auto bytes = [&](size_t width) {
    std::string b(size_t{rows} * width, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + salt * 7) >> 2);
    return b;
  };
  std::vector<uint32_t> nulls;
  for (uint32_t r = 3; r < rows; r += 11) nulls.push_back(r);

  const uint32_t fixed[] = {1, 2, 4, 5, 20, 21, 30, 40, 41, 42, 43, 103, 104, 105, 107};
  for (uint32_t type : fixed) {
    const size_t width = fixed_item_width(type, nullptr);
    TestColumn c = TestColumn::raw(type, width, bytes(width));
    if (type == 2 || type == 43) c.with_nulls(nulls);
    // These types' bits mean nothing without a descriptor, so the writer wants one.
    const LogicalType* logical = nullptr;
    if (type == 5 || type == 40 || type == 41 || type == 42 || type == 103) {
      s->logicals.push_back(LogicalType{static_cast<uint8_t>(type), 1, 0, 18, 2, {0, 0}, 0});
      logical = &s->logicals.back();
    }
    s->add(std::string("t").append(std::to_string(type)), {keep(std::move(c))}, logical);
  }
  std::vector<int32_t> ascending(rows);
  for (uint32_t r = 0; r < rows; ++r) ascending[r] = static_cast<int32_t>(r * 3 + salt);
  s->add("i32", {keep(TestColumn::dense<int32_t>(3, ascending))});
  std::vector<uint32_t> codes(rows);
  for (uint32_t r = 0; r < rows; ++r) codes[r] = (r * 5 + salt) % 7;
  s->add("dict",
         {keep(std::move(TestColumn::dict<uint32_t>(106, {70, 10, 50, 30, 20, 60, 40}, codes)
                             .with_nulls(nulls)))});
  s->add("const", {keep(TestColumn::constant<int64_t>(4, 42 + salt, rows))});
  std::vector<bool> bits(rows);
  for (uint32_t r = 0; r < rows; ++r) bits[r] = (r * 7 + salt) % 3 == 0;
  s->add("bool", {keep(TestColumn::booleans(bits))});
  s->add("none", {keep(TestColumn::no_values(rows))});
  s->logicals.push_back(LogicalType{9, 0, 0, 0, 0, {0, 0}, 3});
  s->add("f16x3", {keep(TestColumn::raw(102, 6, bytes(6)))}, &s->logicals.back());

  std::vector<std::string> strings(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    strings[r] = r % 3 == 0 ? std::string("s").append(std::to_string(r % 100))
                            : "a string longer than twelve bytes #" + std::to_string(r + salt);
  }
  s->add("s60", {keep(std::move(TestColumn::strings(60, strings).with_nulls(nulls)))});
  const std::vector<std::string> words = {"apple", "a banana of some length", "cherry"};
  std::vector<uint32_t> word_codes(rows);
  for (uint32_t r = 0; r < rows; ++r) word_codes[r] = (r + salt) % 3;
  s->add("s63", {keep(TestColumn::strings(63, words, &word_codes))});
  s->add("s64", {keep(std::move(TestColumn::strings(64, strings).elide_payloads()))});

  // ARRAY of ARRAY of ARRAY of int16: each row one list, of two lists, of r % 3 values.
  std::vector<int32_t> top(rows + 1), mid(2 * rows + 1), low(2 * rows + 1);
  for (uint32_t r = 0; r <= rows; ++r) top[r] = static_cast<int32_t>(r);
  for (uint32_t r = 0; r <= 2 * rows; ++r) mid[r] = static_cast<int32_t>(2 * r);
  // mid addresses 4 * rows entries of `low`, which needs 4 * rows + 1 offsets.
  low.resize(4 * rows + 1);
  low[0] = 0;
  for (uint32_t r = 0; r < 4 * rows; ++r) low[r + 1] = low[r] + static_cast<int32_t>(r % 3);
  std::vector<int16_t> leaf(static_cast<size_t>(low.back()));
  for (size_t i = 0; i < leaf.size(); ++i) leaf[i] = static_cast<int16_t>(i * 3 + salt);
  auto offsets = [&](const std::vector<int32_t>& o) {
    TestColumn c = TestColumn::dense<int32_t>(ARRAY, o);
    c.vector.length = c.vector.data_length = static_cast<uint32_t>(o.size() - 1);
    return c;
  };
  const TestColumn* a0 = keep(offsets(top));
  const TestColumn* a1 = keep(offsets(mid));
  const TestColumn* a2 = keep(offsets(low));
  const TestColumn* a3 = keep(TestColumn::dense<int16_t>(2, leaf));
  s->add("arr", {a0, a1, a2, a3});
  return s;
}

// Images of `groups` row groups of sample morsels; empty when the writer refused.
inline std::vector<uint8_t> write_sample(const velto::WriteOptions& options, uint32_t rows,
                                         uint32_t groups, velto::Status* status = nullptr) {
  velto::ImageBytes image;
  velto::FileWriter writer;
  velto::Status s = writer.begin(options, &image);
  for (uint32_t g = 0; s.ok() && g < groups; ++g) {
    const std::unique_ptr<SampleMorsel> m = sample_morsel(rows, g);
    s = writer.add_row_group(m->morsel);
  }
  if (s.ok()) s = writer.finish();
  if (status != nullptr) *status = s;
  if (!s.ok()) image.clear();
  return {image.begin(), image.end()};
}

}  // namespace velto_test
