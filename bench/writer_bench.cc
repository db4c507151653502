// Write throughput of one row group of 8 million rows, beside memcpy of the same plain bytes
// (values, validity, slots, arena) in the same run: the spill write (no acceleration, no
// codec), the same through zstd at levels 1 and 3 and through lz4, and the for_storage write
// (zstd level 1 with ordering, statistics, zone maps and bloom filters). The image vector is kept
// between iterations, as a writer that spills repeatedly keeps its buffer, so neither side pays for
// fresh pages. Then what read acceleration alone adds to a write of 2 million rows, the spill
// write and the accelerated one timed in turn. Last, a file of eight row groups written into a
// new image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "format/write/writer.h"
#include "vector/owner.h"
#include "vector/string_block.h"
#include "vector/vector.h"

namespace {

constexpr uint32_t kRows = 8u << 20;
constexpr uint32_t kAccelerationRows = 2u << 20;

enum class Data { kInt64, kFloat64, kLowCardinalityStrings, kLongStrings };
enum class Mode { kSpill, kZstd1, kZstd3, kLz4, kForStorage };

const char* data_name(Data d) {
  switch (d) {
    case Data::kInt64:
      return "int64";
    case Data::kFloat64:
      return "float64";
    case Data::kLowCardinalityStrings:
      return "low_card_strings";
    case Data::kLongStrings:
      break;
  }
  return "long_strings";
}

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::kSpill:
      return "spill";
    case Mode::kZstd1:
      return "zstd1";
    case Mode::kZstd3:
      return "zstd3";
    case Mode::kLz4:
      return "lz4";
    case Mode::kForStorage:
      break;
  }
  return "for_storage";
}

// One column's buffers, kept for the whole run, and the plain bytes the writer stores of it.
struct DataSet {
  std::vector<uint8_t> values;  // fixed-width values, or the slots
  std::vector<uint8_t> arena;
  std::vector<uint8_t> validity;
  StringBlock block{};
  CxxMorsel morsel;
  uint64_t plain_bytes = 0;
};

std::unique_ptr<DataSet> build(Data data, bool nulls, uint32_t rows) {
  auto set = std::make_unique<DataSet>();
  HalvekType type = 4;
  if (data == Data::kInt64 || data == Data::kFloat64) {
    set->values.resize(uint64_t{rows} * 8);
    for (uint32_t i = 0; i < rows; ++i) {
      uint64_t v = bench_data::splitmix(i);
      if (data == Data::kFloat64) {
        const double d = static_cast<double>(v >> 11) * 0x1p-20;
        std::memcpy(&v, &d, 8);
      }
      std::memcpy(set->values.data() + uint64_t{i} * 8, &v, 8);
    }
    type = data == Data::kInt64 ? 4 : 21;
  } else {
    std::vector<StringSlot> slots(rows);
    char text[40];
    for (uint32_t i = 0; i < rows; ++i) {
      const uint64_t h = bench_data::splitmix(i);
      uint32_t len;
      if (data == Data::kLowCardinalityStrings) {
        len = static_cast<uint32_t>(
            std::snprintf(text, sizeof(text), "v%06llu",
                          static_cast<unsigned long long>(h % bench_data::kLowCardinality)));
      } else {
        len = static_cast<uint32_t>(std::snprintf(text, sizeof(text), "payload-%016llx-%04u",
                                                  static_cast<unsigned long long>(h),
                                                  static_cast<unsigned>(i % 9973)));
      }
      slots[i] = bench_data::append_string(set->arena, text, len);
    }
    set->values.resize(slots.size() * sizeof(StringSlot));
    std::memcpy(set->values.data(), slots.data(), set->values.size());
    set->block.slots = reinterpret_cast<StringSlot*>(set->values.data());
    set->block.arena = set->arena.empty() ? nullptr : set->arena.data();
    set->block.slot_count = rows;
    set->block.arena_used = set->arena.size();
    set->block.arena_capacity = set->arena.size();
    set->block.type = 60;
    type = 60;
  }
  const void* data_ptr = (type == 60) ? static_cast<const void*>(&set->block)
                                      : static_cast<const void*>(set->values.data());
  const uint8_t* validity = nullptr;
  if (nulls) {
    set->validity.assign((rows + 7) / 8, 0xFF);
    for (uint32_t i = 0; i < rows; i += 97) set->validity[i / 8] &= ~(1u << (i % 8));
    validity = set->validity.data();
  }
  MorselColumn column;
  column.vector = halvek_vector_from_dense(data_ptr, rows, type, validity);
  set->morsel.columns.push_back(column);
  set->morsel.names.push_back("c");
  set->plain_bytes = set->values.size() + set->arena.size() + set->validity.size();
  return set;
}

DataSet& data_set(Data data, bool nulls, uint32_t rows = kRows) {
  static std::unique_ptr<DataSet> sets[2][4][2];
  std::unique_ptr<DataSet>& set =
      sets[rows == kRows ? 0 : 1][static_cast<int>(data)][nulls ? 1 : 0];
  if (!set) set = build(data, nulls, rows);
  return *set;
}

velto::WriteOptions options_of(Mode mode) {
  velto::WriteOptions o;
  switch (mode) {
    case Mode::kSpill:
      break;
    case Mode::kZstd1:
      o.codec = 1;
      o.zstd_level = 1;
      break;
    case Mode::kZstd3:
      o.codec = 1;
      o.zstd_level = 3;
      break;
    case Mode::kLz4:
      o.codec = 2;
      break;
    case Mode::kForStorage:
      o.read_acceleration = true;
      o.codec = 1;
      o.zstd_level = 1;
      break;
  }
  return o;
}

void BM_write(benchmark::State& state, Data data, bool nulls, Mode mode) {
  DataSet& set = data_set(data, nulls);
  const velto::WriteOptions options = options_of(mode);
  velto::ImageBytes image;
  // One untimed write first, so that the image's pages are there before the clock runs.
  if (!velto::write_morsel(set.morsel, options, &image).ok()) image.clear();
  for (auto _ : state) {
    const velto::Status st = velto::write_morsel(set.morsel, options, &image);
    if (!st.ok()) {
      state.SkipWithError(st.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.plain_bytes));
  state.counters["ratio"] =
      static_cast<double>(image.size()) / static_cast<double>(set.plain_bytes);
}

void BM_memcpy_same_bytes(benchmark::State& state, Data data, bool nulls) {
  DataSet& set = data_set(data, nulls);
  std::vector<uint8_t> dst(set.plain_bytes, 1);
  for (auto _ : state) {
    uint8_t* p = dst.data();
    std::memcpy(p, set.values.data(), set.values.size());
    p += set.values.size();
    if (!set.arena.empty()) std::memcpy(p, set.arena.data(), set.arena.size());
    p += set.arena.size();
    if (!set.validity.empty()) std::memcpy(p, set.validity.data(), set.validity.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.plain_bytes));
}

// The spill write and the same write with read acceleration (no codec in either), in turn within
// each iteration, so that both see the same state of the machine; the counters are the best of
// each, in nanoseconds a row, and their difference.
void BM_acceleration_cost(benchmark::State& state, Data data, bool nulls) {
  DataSet& set = data_set(data, nulls, kAccelerationRows);
  velto::WriteOptions accelerated;
  accelerated.read_acceleration = true;
  const velto::WriteOptions spill;
  velto::ImageBytes spill_image, accelerated_image;
  if (!velto::write_morsel(set.morsel, spill, &spill_image).ok() ||
      !velto::write_morsel(set.morsel, accelerated, &accelerated_image).ok()) {
    state.SkipWithError("write failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double best_spill = 1e300, best_accelerated = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const velto::Status a = velto::write_morsel(set.morsel, spill, &spill_image);
    const auto t1 = Clock::now();
    const velto::Status b = velto::write_morsel(set.morsel, accelerated, &accelerated_image);
    const auto t2 = Clock::now();
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("write failed");
      break;
    }
    benchmark::DoNotOptimize(spill_image.data());
    benchmark::DoNotOptimize(accelerated_image.data());
    const double s = std::chrono::duration<double>(t1 - t0).count();
    const double x = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s + x);
    best_spill = std::min(best_spill, s);
    best_accelerated = std::min(best_accelerated, x);
  }
  const double per_row = 1e9 / kAccelerationRows;
  state.counters["spill_ns_row"] = best_spill * per_row;
  state.counters["accel_ns_row"] = best_accelerated * per_row;
  state.counters["extra_ns_row"] = (best_accelerated - best_spill) * per_row;
}

// A file of eight row groups of the four columns of 2 million rows, written into a new image each
// time, as a writer of a file starts from nothing: what the image's growth costs, in moves of
// what is written and in pages of the blocks it moves to. Beside it, the same bytes appended in
// eight slices to a new vector reserved once, the floor. Both report the best of the iterations.
CxxMorsel four_columns() {
  CxxMorsel morsel;
  for (const auto& [data, nulls] : {std::pair{Data::kInt64, false},
                                    {Data::kFloat64, true},
                                    {Data::kLowCardinalityStrings, true},
                                    {Data::kLongStrings, false}}) {
    morsel.columns.push_back(data_set(data, nulls, kAccelerationRows).morsel.columns[0]);
    morsel.names.push_back(data_name(data));
  }
  return morsel;
}

velto::Status write_eight(const CxxMorsel& morsel, const velto::WriteOptions& options,
                          velto::ImageBytes* image) {
  velto::FileWriter writer;
  velto::Status st = writer.begin(options, image);
  for (int g = 0; st.ok() && g < 8; ++g) st = writer.add_row_group(morsel);
  if (st.ok()) st = writer.finish();
  return st;
}

void BM_eight_row_groups(benchmark::State& state, Mode mode, bool floor) {
  const CxxMorsel morsel = four_columns();
  const velto::WriteOptions options = options_of(mode);
  velto::ImageBytes written;
  if (floor && !write_eight(morsel, options, &written).ok()) {
    state.SkipWithError("write failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      velto::ImageBytes image;
      if (floor) {
        image.reserve(written.size());
        const size_t slice = written.size() / 8;
        for (size_t g = 0; g < 8; ++g) {
          const uint8_t* from = written.data() + g * slice;
          image.insert(image.end(), from, g == 7 ? written.data() + written.size() : from + slice);
        }
      } else if (!write_eight(morsel, options, &image).ok()) {
        state.SkipWithError("write failed");
        break;
      }
      benchmark::DoNotOptimize(image.data());
      bytes = image.size();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::min(best, s);
  }
  state.counters["best_ms"] = best * 1e3;
  state.counters["image_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

const int kRegistered = [] {
  for (const Data data :
       {Data::kInt64, Data::kFloat64, Data::kLowCardinalityStrings, Data::kLongStrings}) {
    for (const bool nulls : {false, true}) {
      const std::string base = std::string(data_name(data)) + (nulls ? "/nulls" : "/no_nulls");
      benchmark::RegisterBenchmark(("BM_writer_memcpy/" + base).c_str(), BM_memcpy_same_bytes, data,
                                   nulls)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      for (const Mode mode :
           {Mode::kSpill, Mode::kZstd1, Mode::kZstd3, Mode::kLz4, Mode::kForStorage}) {
        benchmark::RegisterBenchmark(("BM_writer/" + base + "/" + mode_name(mode)).c_str(),
                                     BM_write, data, nulls, mode)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (const Data data :
       {Data::kInt64, Data::kFloat64, Data::kLowCardinalityStrings, Data::kLongStrings}) {
    for (const bool nulls : {false, true}) {
      std::string name = "BM_acceleration_cost/";
      name.append(data_name(data)).append(nulls ? "/nulls" : "/no_nulls");
      benchmark::RegisterBenchmark(name.c_str(), BM_acceleration_cost, data, nulls)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
    }
  }
  for (const Mode mode : {Mode::kSpill, Mode::kForStorage}) {
    for (const bool floor : {true, false}) {
      std::string name = floor ? "BM_eight_row_groups_memcpy/" : "BM_eight_row_groups/";
      benchmark::RegisterBenchmark((name + mode_name(mode)).c_str(), BM_eight_row_groups, mode,
                                   floor)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5)
          ->UseManualTime();
    }
  }
  return 0;
}();

}  // namespace
