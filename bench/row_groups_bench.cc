// Files of many one-row row groups: the writer's time per row group as their number grows,
// which stays flat when the per-row-group state grows geometrically. Beside it, in the same
// run, a copy of the same image into a growing vector a row group at a time, the floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "format/write/writer.h"
#include "vector/vector.h"

namespace {

const int64_t kValue = 42;

CxxMorsel one_row_morsel() {
  MorselColumn column;
  column.vector = halvek_vector_from_dense(&kValue, 1, 4, nullptr);
  CxxMorsel morsel;
  morsel.columns.push_back(column);
  morsel.names.push_back("c");
  return morsel;
}

// Seconds per row group, from the iterations' real time.
void count_row_groups(benchmark::State& state, int64_t row_groups) {
  state.counters["per_row_group"] = benchmark::Counter(
      static_cast<double>(row_groups),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A file of `row_groups` one-row row groups into `image`.
velto::Status write_file_of(uint32_t row_groups, const CxxMorsel& morsel,
                            velto::ImageBytes* image) {
  velto::FileWriter writer;
  velto::Status st = writer.begin({}, image);
  for (uint32_t i = 0; st.ok() && i < row_groups; ++i) st = writer.add_row_group(morsel);
  if (st.ok()) st = writer.finish();
  return st;
}

void BM_many_row_groups(benchmark::State& state) {
  const auto row_groups = static_cast<uint32_t>(state.range(0));
  const CxxMorsel morsel = one_row_morsel();
  velto::ImageBytes image;
  for (auto _ : state) {
    const velto::Status st = write_file_of(row_groups, morsel, &image);
    if (!st.ok()) {
      state.SkipWithError(st.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  count_row_groups(state, row_groups);
}

// The finished image of as many row groups, appended to an emptied vector in as many equal
// slices.
void BM_many_row_groups_memcpy(benchmark::State& state) {
  const auto row_groups = static_cast<uint32_t>(state.range(0));
  velto::ImageBytes image;
  const velto::Status st = write_file_of(row_groups, one_row_morsel(), &image);
  if (!st.ok()) {
    state.SkipWithError(st.message.c_str());
    return;
  }
  const size_t slice = image.size() / row_groups;
  std::vector<uint8_t> copy;
  for (auto _ : state) {
    copy.clear();
    copy.shrink_to_fit();
    for (uint32_t i = 0; i < row_groups; ++i) {
      const uint8_t* from = image.data() + size_t{i} * slice;
      copy.insert(copy.end(), from, from + slice);
    }
    benchmark::DoNotOptimize(copy.data());
  }
  count_row_groups(state, row_groups);
}

BENCHMARK(BM_many_row_groups_memcpy)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_many_row_groups)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
