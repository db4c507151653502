// Small morsels that between them hold every physical type, selection kind, nulls, inline and
// long strings and nested arrays, and the images the writer makes of them with every codec, with
// and without read acceleration, in two row groups. The stress suites (threads, corruption)
// share them so that both cover the same files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/write/writer.h"
#include "test_columns.h"
#include "vector/types.h"
#include "writer_image.h"

namespace velto_test {

inline constexpr uint32_t kSampleRows = 40;

// The rows every sample marks null in its nullable columns: three, or about one in ten of a
// larger sample.
inline std::vector<uint32_t> sample_nulls(uint32_t rows) {
  if (rows <= kSampleRows) return {3, 17, rows - 2};
  std::vector<uint32_t> v;
  for (uint32_t r = 3; r < rows; r += 10) v.push_back(r);
  return v;
}

template <typename T>
std::vector<T> sample_values(uint32_t n, T first, T step) {
  std::vector<T> v;
  T x = first;
  for (uint32_t i = 0; i < n; ++i, x = static_cast<T>(x + step)) v.push_back(x);
  return v;
}

// One morsel and the columns that back it; not movable, since the morsel points into them.
struct StressMorsel {
  explicit StressMorsel(std::string n) : name(std::move(n)) {}
  StressMorsel(const StressMorsel&) = delete;
  StressMorsel& operator=(const StressMorsel&) = delete;

  TestColumn& add(TestColumn c) {
    columns.push_back(std::make_unique<TestColumn>(std::move(c)));
    return *columns.back();
  }

  std::string name;
  std::vector<std::unique_ptr<TestColumn>> columns;
  CxxMorsel morsel;
};

// Fixed-width numbers of every width and kind, one column per physical type.
inline std::unique_ptr<StressMorsel> sample_fixed(uint32_t n = kSampleRows) {
  auto s = std::make_unique<StressMorsel>("fixed");
  std::vector<Pair64> pairs;
  for (uint32_t i = 0; i < n; ++i) pairs.push_back({int64_t{i} * -7, int64_t{i} << 40});
  std::vector<std::pair<std::string, ColumnSpec>> cols;
  // Types whose bits mean nothing without a descriptor carry one: a decimal's precision and
  // scale, a time's unit and offset.
  auto logical_of = [](HalvekType type) -> const LogicalType* {
    switch (type) {
      case 5:
        return logical_type_intern(LogicalType{1, 0, 0, 18, 4, {0, 0}, 0});
      case 103:
        return logical_type_intern(LogicalType{1, 0, 0, 38, 10, {0, 0}, 0});
      case 40:
      case 41:
      case 42:
        return logical_type_intern(LogicalType{2, 3, -120, 0, 0, {0, 0}, 0});
      default:
        return nullptr;
    }
  };
  auto add = [&](const char* name, TestColumn c, bool nulls) {
    TestColumn& t = s->add(std::move(c));
    if (nulls) t.with_nulls(sample_nulls(n));
    cols.push_back({name, ColumnSpec{&t, logical_of(t.vector.type)}});
  };
  add("i8", TestColumn::dense<int8_t>(1, sample_values<int8_t>(n, -20, 1)), true);
  add("i16", TestColumn::dense<int16_t>(2, sample_values<int16_t>(n, -300, 17)), false);
  add("i32", TestColumn::dense<int32_t>(3, sample_values<int32_t>(n, 1000, -51)), true);
  add("i64", TestColumn::dense<int64_t>(4, sample_values<int64_t>(n, int64_t{1} << 40, 3)), true);
  add("t5", TestColumn::dense<int64_t>(5, sample_values<int64_t>(n, 5, 5)), false);
  add("f32", TestColumn::dense<float>(20, sample_values<float>(n, -1.5f, 0.25f)), true);
  add("f64", TestColumn::dense<double>(21, sample_values<double>(n, 1e10, -3.75)), false);
  add("t30", TestColumn::dense<int32_t>(30, sample_values<int32_t>(n, 19000, 1)), false);
  add("t40", TestColumn::dense<int64_t>(40, sample_values<int64_t>(n, 1700000000000000, 999)),
      true);
  add("t41", TestColumn::dense<int32_t>(41, sample_values<int32_t>(n, 0, 3600)), false);
  add("t42", TestColumn::dense<int64_t>(42, sample_values<int64_t>(n, 7, 1000003)), false);
  add("t43", TestColumn::dense<Pair64>(43, pairs), true);
  add("t103", TestColumn::dense<Pair64>(103, pairs), false);
  add("u8", TestColumn::dense<uint8_t>(104, sample_values<uint8_t>(n, 200, 1)), false);
  add("u16", TestColumn::dense<uint16_t>(105, sample_values<uint16_t>(n, 60000, 11)), true);
  add("u32", TestColumn::dense<uint32_t>(106, sample_values<uint32_t>(n, 7, 100000)), false);
  add("u64", TestColumn::dense<uint64_t>(107, sample_values<uint64_t>(n, 1, 1ull << 50)), false);
  s->morsel = make_morsel(cols);
  return s;
}

// Strings of the four string types, inline and long, dense and dictionary-coded; booleans;
// rows without values.
inline std::unique_ptr<StressMorsel> sample_strings(uint32_t n = kSampleRows) {
  auto s = std::make_unique<StressMorsel>("strings");
  std::vector<std::string> dense;
  for (uint32_t i = 0; i < n; ++i) {
    dense.push_back(i % 3 == 0 ? "row " + std::to_string(i) + " has a payload past the slot"
                               : "s" + std::to_string(i));
  }
  const std::vector<std::string> words = {"alpha", "a longer dictionary word", "", "gamma"};
  std::vector<uint32_t> codes, zeros(n, 0);
  for (uint32_t i = 0; i < n; ++i) codes.push_back((i * 7) % 4);
  std::vector<bool> bits;
  for (uint32_t i = 0; i < n; ++i) bits.push_back(i % 3 != 1);
  std::vector<std::pair<std::string, ColumnSpec>> cols;
  auto add = [&](const char* name, TestColumn c, bool nulls) {
    TestColumn& t = s->add(std::move(c));
    if (nulls) t.with_nulls(sample_nulls(n));
    cols.push_back({name, ColumnSpec{&t}});
  };
  add("s60", TestColumn::strings(60, dense), true);
  add("s63", TestColumn::strings(63, words, &codes), false);
  add("s64", TestColumn::strings(64, {"one value for every row"}, &zeros), false);
  add("s65", TestColumn::strings(65, dense), false);
  add("b50", TestColumn::booleans(bits), true);
  add("n101", TestColumn::no_values(n), false);
  s->morsel = make_morsel(cols);
  return s;
}

// Arrays (two levels), fixed-size vectors with their dimension, dictionary and constant
// selections.
inline std::unique_ptr<StressMorsel> sample_nested(uint32_t n = kSampleRows) {
  auto s = std::make_unique<StressMorsel>("nested");
  // Row i of "arr" holds i % 4 int32 elements.
  std::vector<int32_t> offsets = {0};
  for (uint32_t i = 0; i < n; ++i) offsets.push_back(offsets.back() + static_cast<int32_t>(i % 4));
  const auto elements = static_cast<uint32_t>(offsets.back());
  TestColumn& arr = s->add(TestColumn::dense<int32_t>(80, offsets));
  arr.vector.length = n;
  arr.vector.data_length = n;
  TestColumn& arr_el =
      s->add(TestColumn::dense<int32_t>(3, sample_values<int32_t>(elements, 9, 2)));
  // "deep": row i holds (i % 2) lists of two strings each.
  std::vector<int32_t> outer = {0};
  for (uint32_t i = 0; i < n; ++i) outer.push_back(outer.back() + static_cast<int32_t>(i % 2));
  const auto lists = static_cast<uint32_t>(outer.back());
  std::vector<int32_t> inner;
  for (uint32_t i = 0; i <= lists; ++i) inner.push_back(static_cast<int32_t>(2 * i));
  std::vector<std::string> leaves;
  for (uint32_t i = 0; i < 2 * lists; ++i)
    leaves.push_back(i % 5 == 0 ? "leaf beyond inline " + std::to_string(i) : "l");
  TestColumn& deep = s->add(TestColumn::dense<int32_t>(80, outer));
  deep.vector.length = n;
  deep.vector.data_length = n;
  deep.with_nulls(sample_nulls(n));
  TestColumn& deep_mid = s->add(TestColumn::dense<int32_t>(80, inner));
  deep_mid.vector.length = lists;
  deep_mid.vector.data_length = lists;
  TestColumn& deep_leaf = s->add(TestColumn::strings(60, leaves));

  // Vectors of dimension 4: 2 bytes per dimension.
  std::string halves;
  for (uint32_t i = 0; i < 4 * n; ++i) {
    halves.push_back(static_cast<char>(i));
    halves.push_back(static_cast<char>(0x3C));
  }
  TestColumn& vec = s->add(TestColumn::raw(102, 8, halves));
  const LogicalType* dim4 = logical_type_intern(LogicalType{0, 0, 0, 0, 0, {0, 0}, 4});

  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < n; ++i) codes.push_back((i * 5) % 3);
  TestColumn& dict = s->add(TestColumn::dict<int64_t>(4, {-1, 1ll << 33, 42}, codes));
  dict.with_nulls(sample_nulls(n));
  TestColumn& konst = s->add(TestColumn::constant<int32_t>(3, 77, n));

  ColumnSpec deep_spec{&deep, nullptr, {ColumnSpec{&deep_mid, nullptr, {ColumnSpec{&deep_leaf}}}}};
  s->morsel = make_morsel({{"arr", ColumnSpec{&arr, nullptr, {ColumnSpec{&arr_el}}}},
                           {"deep", deep_spec},
                           {"vec", ColumnSpec{&vec, dim4}},
                           {"dict", ColumnSpec{&dict}},
                           {"konst", ColumnSpec{&konst}}});
  return s;
}

// Sections of at least this many rows' worth of 8-byte values are the ones a codec packs.
inline constexpr uint32_t kPackedRows = 1280;

// Long, repetitive sections that a codec packs: a 64-bit column and the arena of dictionary
// strings, each past the size below which sections stay plain.
inline std::unique_ptr<StressMorsel> sample_packed(uint32_t n = kPackedRows) {
  auto s = std::make_unique<StressMorsel>("packed");
  if (n < kPackedRows) n = kPackedRows;
  TestColumn& ints = s->add(TestColumn::dense<int64_t>(4, sample_values<int64_t>(n, 0, 3)));
  ints.with_nulls(sample_nulls(n));
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) {
    std::string w = "word " + std::to_string(i) + ":";
    while (w.size() < 300) w += " the same long payload again";
    words.push_back(w);
  }
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < n; ++i) codes.push_back((i * 13) % 40);
  TestColumn& strings = s->add(TestColumn::strings(60, words, &codes));
  s->morsel = make_morsel({{"ints", ColumnSpec{&ints}}, {"words", ColumnSpec{&strings}}});
  return s;
}

// Rows below 40 are raised to 40 (1280 for the packed sample).
inline std::vector<std::unique_ptr<StressMorsel>> sample_morsels(uint32_t rows = kSampleRows) {
  if (rows < kSampleRows) rows = kSampleRows;
  std::vector<std::unique_ptr<StressMorsel>> v;
  v.push_back(sample_fixed(rows));
  v.push_back(sample_strings(rows));
  v.push_back(sample_nested(rows));
  v.push_back(sample_packed(rows));
  return v;
}

struct SampleOptions {
  const char* name;
  velto::WriteOptions options;
};

// Every codec, each without and with read acceleration.
inline std::vector<SampleOptions> sample_options() {
  std::vector<SampleOptions> v;
  const struct {
    const char* name;
    uint8_t codec;
    int32_t level;
  } codecs[] = {{"plain", 0, 0}, {"zstd", 1, 3}, {"lz4", 2, 0}};
  for (const auto& c : codecs) {
    for (const bool accel : {false, true}) {
      SampleOptions o;
      o.name = accel ? (c.codec == 0   ? "plain+accel"
                        : c.codec == 1 ? "zstd+accel"
                                       : "lz4+accel")
                     : c.name;
      o.options.codec = c.codec;
      o.options.zstd_level = c.level;
      o.options.read_acceleration = accel;
      o.options.writer_tag = "stress";
      o.options.created_at_unix_us = 1700000000000000;
      for (uint8_t i = 0; i < 16; ++i) o.options.file_uuid[i] = static_cast<uint8_t>(i * 17);
      v.push_back(std::move(o));
    }
  }
  return v;
}

// The morsel written as `row_groups` row groups of the same rows.
inline velto::Status write_sample(const CxxMorsel& morsel, const velto::WriteOptions& options,
                                  uint32_t row_groups, std::vector<uint8_t>* out) {
  velto::ImageBytes image;
  velto::FileWriter w;
  VELTO_RETURN_IF_ERROR(w.begin(options, &image));
  for (uint32_t g = 0; g < row_groups; ++g) VELTO_RETURN_IF_ERROR(w.add_row_group(morsel));
  VELTO_RETURN_IF_ERROR(w.finish());
  out->assign(image.begin(), image.end());
  return velto::Status::Ok();
}

}  // namespace velto_test
