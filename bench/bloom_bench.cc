// Throughput of building bloom filters over 0.1, 1 and 8 million stored values, integers and
// strings, of low (1,000 distinct) and high (all distinct) cardinality.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "bench/bench_data.h"
#include "format/codecs/bloom.h"
#include "vector/string_block.h"
#include "vector/vector.h"

namespace {

using bench_data::kLowCardinality;
using bench_data::splitmix;

// The k-th value of a column: one of kLowCardinality values, or its own.
uint64_t value_id(uint64_t row, bool low) {
  return low ? splitmix(row) % kLowCardinality : splitmix(row);
}

struct Column {
  std::vector<int64_t> ints;
  std::vector<StringSlot> slots;
  std::vector<uint8_t> arena;
  StringBlock block{};
  HalvekVector vector{};
};

// Strings of 5 to 28 bytes, so that about a third are inline and the rest live in the arena.
void fill_strings(Column& c, uint32_t n, bool low) {
  c.slots.resize(n);
  char text[64];
  for (uint32_t row = 0; row < n; ++row) {
    const uint64_t id = value_id(row, low);
    const int width = 5 + static_cast<int>(id % 24);
    int len = std::snprintf(text, sizeof(text), "%0*llu", width,
                            static_cast<unsigned long long>(id % 100000000000000000ull));
    c.slots[row] = bench_data::append_string(c.arena, text, static_cast<uint32_t>(len));
  }
  c.block.slots = c.slots.data();
  c.block.arena = c.arena.data();
  c.block.slot_count = n;
  c.block.arena_used = c.block.arena_capacity = c.arena.size();
  c.block.type = 60;
  c.vector = halvek_vector_from_dense(&c.block, n, 60, nullptr);
}

// One data set in memory at a time; the benchmark visits each argument set in one run.
const Column& column(uint32_t n, bool low, bool strings) {
  static std::unique_ptr<Column> current;
  static std::tuple<uint32_t, bool, bool> key;
  if (current && key == std::make_tuple(n, low, strings)) return *current;
  current.reset();
  current = std::make_unique<Column>();
  if (strings) {
    fill_strings(*current, n, low);
  } else {
    current->ints.resize(n);
    for (uint32_t row = 0; row < n; ++row) {
      current->ints[row] = static_cast<int64_t>(value_id(row, low));
    }
    current->vector = halvek_vector_from_dense(current->ints.data(), n, 4, nullptr);
  }
  key = std::make_tuple(n, low, strings);
  return *current;
}

// Arguments: value count, low cardinality (1) or high (0), strings (1) or 64-bit integers (0).
void BM_BloomBuild(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const bool low = state.range(1) != 0;
  const bool strings = state.range(2) != 0;
  const Column& c = column(n, low, strings);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    bool built = velto::bloom_build(c.vector, 0.05, &out);
    benchmark::DoNotOptimize(built);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["filter_bytes"] = static_cast<double>(out.size());
  state.SetLabel(std::string(strings ? "strings" : "int64") + (low ? " low" : " high"));
}

BENCHMARK(BM_BloomBuild)
    ->ArgNames({"values", "low", "strings"})
    ->ArgsProduct({{100000, 1000000, 8 << 20}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
