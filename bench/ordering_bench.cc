// Throughput of value ordering on 1 and 10 million rows, integers and strings, of low (1,000
// distinct values) and high cardinality: one row per value (declined by the sample or the
// sketch) and dictionary-shaped (half as many stored values as rows, so every position is
// sorted). Also the throughput of the statistics walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_data.h"
#include "format/common/records.h"
#include "format/write/ordering.h"
#include "format/write/statistics.h"
#include "vector/allocator.h"
#include "vector/string_block.h"
#include "vector/vector.h"

namespace {

using bench_data::kLowCardinality;
using bench_data::splitmix;

// kLow folds each stored id modulo kLowCardinality; kHighDense stores one hashed id per row;
// kHighDictionary stores rows / 2 hashed ids and maps every row to one of them through a code.
enum class Shape { kLow, kHighDense, kHighDictionary };

// Owns the buffers that block and vector point into, so none of its vectors may be appended to
// once vector has been built; doubles is filled only by statistics_bench.
struct Column {
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  std::vector<uint32_t> codes;
  std::vector<uint8_t> validity;
  StringBlock block{};
  HalvekVector vector{};
};

// Strings of 6 to 27 bytes, about a third inline and the rest in the arena.
void add_string(Column& c, uint64_t id) {
  char text[64];
  // Every third id takes the short form. The others reduce the id below 10^11, so the long form is
  // at most 9 + 11 + 7 = 27 bytes, well within text; for id 7 the text is "customer-7-region", 17
  // bytes.
  const int n = (id % 3 == 0) ? std::snprintf(text, sizeof(text), "v%llu", (unsigned long long)id)
                              : std::snprintf(text, sizeof(text), "customer-%llu-region",
                                              (unsigned long long)(id % 100000000000ull));
  c.slots.push_back(bench_data::append_string(c.arena, text, static_cast<uint32_t>(n)));
}

// Rows of the shape: stored value ids, and codes when dictionary-shaped.
Column& column(bool strings, Shape shape, uint32_t rows) {
  // Built once per (strings, shape, rows) and reused by later runs and by statistics_bench; the
  // unique_ptr keeps each Column at one address, so the pointers held inside it stay valid.
  static std::map<std::tuple<bool, Shape, uint32_t>, std::unique_ptr<Column>> cache;
  auto& slot = cache[{strings, shape, rows}];
  if (slot) return *slot;
  slot = std::make_unique<Column>();
  Column& c = *slot;
  // For 1,000,000 dictionary-shaped rows this stores 500,000 values, and the codes refer to
  // positions 0 to 499,999.
  const uint32_t stored = shape == Shape::kHighDictionary ? rows / 2 : rows;
  for (uint32_t i = 0; i < stored; ++i) {
    const uint64_t h = splitmix(i);
    // splitmix(i) makes the ids the same on every run; kLow folds them into [0, kLowCardinality).
    const uint64_t id = shape == Shape::kLow ? h % kLowCardinality : h;
    if (strings) {
      add_string(c, id);
    } else {
      c.ints.push_back(static_cast<int64_t>(id));
    }
  }
  if (shape == Shape::kHighDictionary) {
    c.codes.resize(rows);
    // Each row picks a stored position by hashing ~r and reducing it modulo stored, so every code
    // stays below stored.
    for (uint32_t r = 0; r < rows; ++r) c.codes[r] = static_cast<uint32_t>(splitmix(~r) % stored);
  }
  // Integer columns pass the int64 array with type 4; string columns instead pass the StringBlock,
  // described over the whole arena, with type 60.
  const void* data = c.ints.data();
  HalvekType type = 4;
  if (strings) {
    c.block.slots = c.slots.data();
    c.block.arena = c.arena.data();
    c.block.slot_count = c.slots.size();
    c.block.arena_used = c.block.arena_capacity = c.arena.size();
    c.block.type = 60;
    data = &c.block;
    type = 60;
  }
  // Only the dictionary shape has codes, so only it goes through halvek_vector_from_dict, with
  // stored values and rows codes.
  c.vector = c.codes.empty()
                 ? halvek_vector_from_dense(data, rows, type, nullptr)
                 : halvek_vector_from_dict(data, stored, c.codes.data(), rows, type, nullptr);
  return c;
}

void order_bench(benchmark::State& state, bool strings, Shape shape) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  const Column& c = column(strings, shape, rows);
  // Taken from the last iteration and reported as counters once timing ends.
  bool ordered = false;
  uint32_t distinct = 0;
  for (auto _ : state) {
    velto::OrderedColumn out;
    // A failed order marks the run as skipped with its message, but the loop still runs to its
    // end.
    const velto::Status st = velto::order_column(c.vector, nullptr, "bench", &out);
    if (!st.ok()) state.SkipWithError(st.message.c_str());
    ordered = out.ordered;
    distinct = out.data_length;
    benchmark::DoNotOptimize(out.selection.data());
    // The caller owns out.values and out.arena, so they are released every iteration and memory
    // does not pile up across iterations.
    halvek_free(out.values);
    halvek_free(out.arena);
  }
  // Items are input rows, so items per second is rows ordered per second whatever the shape.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
  state.counters["ordered"] = ordered ? 1 : 0;
  state.counters["distinct"] = distinct;
}

void BM_OrderIntegers_LowCardinality(benchmark::State& s) {
  order_bench(s, false, Shape::kLow);
}
void BM_OrderIntegers_HighDense(benchmark::State& s) {
  order_bench(s, false, Shape::kHighDense);
}
void BM_OrderIntegers_HighDictionary(benchmark::State& s) {
  order_bench(s, false, Shape::kHighDictionary);
}
void BM_OrderStrings_LowCardinality(benchmark::State& s) {
  order_bench(s, true, Shape::kLow);
}
void BM_OrderStrings_HighDense(benchmark::State& s) {
  order_bench(s, true, Shape::kHighDense);
}
void BM_OrderStrings_HighDictionary(benchmark::State& s) {
  order_bench(s, true, Shape::kHighDictionary);
}

// Appended to each registration below: every ordering benchmark runs at 1 and 10 million rows,
// reported in milliseconds.
#define ORDER_SIZES ->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OrderIntegers_LowCardinality) ORDER_SIZES;
BENCHMARK(BM_OrderIntegers_HighDense) ORDER_SIZES;
BENCHMARK(BM_OrderIntegers_HighDictionary) ORDER_SIZES;
BENCHMARK(BM_OrderStrings_LowCardinality) ORDER_SIZES;
BENCHMARK(BM_OrderStrings_HighDense) ORDER_SIZES;
BENCHMARK(BM_OrderStrings_HighDictionary) ORDER_SIZES;

// Statistics over 10 million rows: 64-bit integers with the 128-bit sum, doubles, and strings;
// with a validity bitmap (one row in 16 null) when the argument is 1.
void statistics_bench(benchmark::State& state, HalvekType type) {
  constexpr uint32_t kRows = 10'000'000;
  // The statics are built on the first call, whichever type it asks for, so the first run pays for
  // all three datasets outside its timed loop.
  static Column ints = [] {
    Column c;
    for (uint32_t i = 0; i < kRows; ++i) c.ints.push_back(static_cast<int64_t>(splitmix(i)));
    return c;
  }();
  static Column doubles = [] {
    Column c;
    for (uint32_t i = 0; i < kRows; ++i)
      c.doubles.push_back(static_cast<double>(splitmix(i) >> 11));
    return c;
  }();
  static std::vector<uint8_t> validity = [] {
    std::vector<uint8_t> v(kRows / 8, 0xFF);
    // Clears bit r % 8 of byte r / 8 for every sixteenth row: row 0 clears bit 0 of byte 0, and
    // row 16 clears bit 0 of byte 2. kRows is a multiple of 8, so the 1,250,000 bytes cover every
    // row.
    for (uint32_t r = 0; r < kRows; r += 16) v[r / 8] &= static_cast<uint8_t>(~(1u << (r % 8)));
    return v;
  }();
  // The string rows reuse the cached high-cardinality dense column, sharing its block with the
  // ordering benchmarks.
  const Column& strings = column(true, Shape::kHighDense, kRows);
  // Type 4 reads the int64 values, 21 the doubles, and any other type the string block.
  const void* data = type == 4    ? static_cast<const void*>(ints.ints.data())
                     : type == 21 ? static_cast<const void*>(doubles.doubles.data())
                                  : static_cast<const void*>(&strings.block);
  HalvekVector v = halvek_vector_from_dense(data, kRows, type, nullptr);
  // The bitmap is attached only for argument 1 and is the same one for all three types.
  if (state.range(0) == 1) v.validity = validity.data();
  for (auto _ : state) {
    velto::ColumnStatistics stats;
    velto::compute_statistics(v, nullptr, "bench", &stats, nullptr, 0);
    benchmark::DoNotOptimize(stats);
  }
  // As with ordering, items per second counts rows walked.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}

void BM_StatisticsInt64(benchmark::State& s) {
  statistics_bench(s, 4);
}
void BM_StatisticsDouble(benchmark::State& s) {
  statistics_bench(s, 21);
}
void BM_StatisticsStrings(benchmark::State& s) {
  statistics_bench(s, 60);
}
BENCHMARK(BM_StatisticsInt64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsDouble)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsStrings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
