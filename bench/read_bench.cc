// The readers beside memcpy of the same bytes: read_morsel of every column of images written
// as a spill (plain), with zstd, with lz4 and for storage (accelerated and zstd), and the
// metadata readers over an image of 1,000 row groups by 20 columns.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "format/common/records.h"
#include "format/read/reader.h"
#include "format/write/writer.h"
#include "tests/cpp/sample_images.h"

namespace {

using velto_test::SampleMorsel;
using velto_test::TestColumn;

// 1,048,576 rows, written as a single row group per image.
constexpr uint32_t kRows = 1 << 20;

// Four numeric columns (8, 8, 4 and 4 bytes a row) and one string column: 26 MB of values.
std::unique_ptr<SampleMorsel> wide_morsel(uint32_t rows) {
  auto m = std::make_unique<SampleMorsel>();
  std::vector<int64_t> a(rows), b(rows);
  std::vector<int32_t> c(rows), d(rows);
  std::vector<std::string> s(rows);
  // a is hashed, b rises by 3 per row, c takes 1,000 values, d keeps the top 24 bits of the hash,
  // and s is "k" followed by up to five digits, so each column has a different shape.
  for (uint32_t i = 0; i < rows; ++i) {
    const uint64_t x = bench_data::splitmix(i);
    a[i] = static_cast<int64_t>(x);
    b[i] = static_cast<int64_t>(i) * 3;
    c[i] = static_cast<int32_t>(x % 1000);
    d[i] = static_cast<int32_t>(x >> 40);
    s[i] = std::string("k").append(std::to_string(x % 100000));
  }
  m->columns.push_back(TestColumn::dense<int64_t>(4, a));
  m->columns.push_back(TestColumn::dense<int64_t>(4, b));
  m->columns.push_back(TestColumn::dense<int32_t>(3, c));
  m->columns.push_back(TestColumn::dense<int32_t>(3, d));
  m->columns.push_back(TestColumn::strings(60, s));
  const char* names[] = {"a", "b", "c", "d", "s"};
  // Each name is bound to the column at the same index once all five columns have been pushed.
  for (size_t i = 0; i < 5; ++i) m->add(names[i], {&m->columns[i]});
  return m;
}

std::vector<uint8_t> write(const velto::WriteOptions& options, const CxxMorsel& morsel,
                           uint32_t groups) {
  velto::ImageBytes image;
  velto::FileWriter writer;
  velto::Status s = writer.begin(options, &image);
  // Adds the same morsel groups times and stops at the first failure; a failed status is only
  // printed, and whatever bytes the image holds are still returned.
  for (uint32_t g = 0; s.ok() && g < groups; ++g) s = writer.add_row_group(morsel);
  if (s.ok()) s = writer.finish();
  if (!s.ok()) std::fprintf(stderr, "writer: %s\n", s.message.c_str());
  return {image.begin(), image.end()};
}

velto::WriteOptions options_of(const std::string& kind) {
  velto::WriteOptions o;
  // Both of these kinds use codec 1, at level 1 for zstd and 3 for for_storage; lz4 selects codec
  // 2, and spill, like any other kind, keeps the default options.
  if (kind == "zstd" || kind == "for_storage") {
    o.codec = 1;
    o.zstd_level = kind == "zstd" ? 1 : 3;
  }
  if (kind == "lz4") o.codec = 2;
  // Read acceleration is on only for for_storage.
  o.read_acceleration = kind == "for_storage";
  return o;
}

// One image per kind, made once.
const std::vector<uint8_t>& image_of(const std::string& kind) {
  static std::map<std::string, std::vector<uint8_t>> images;
  auto it = images.find(kind);
  if (it == images.end()) {
    // The morsel is built only when a kind is first asked for, and dropped once its image is
    // written.
    const auto m = wide_morsel(kRows);
    it = images.emplace(kind, write(options_of(kind), m->morsel, 1)).first;
  }
  return it->second;
}

// The bytes the columns decode to: what memcpy is given.
uint64_t plain_bytes(const std::vector<uint8_t>& image) {
  CxxMorsel m;
  // Reads row group 0 with default options. Strings count their slots plus the arena used, and
  // other columns count their value count times the fixed item width.
  velto::read_morsel(image.data(), image.size(), 0, {}, &m);
  uint64_t n = 0;
  for (const MorselColumn& c : m.columns) {
    if (is_string_type(c.vector.type)) {
      const auto* block = static_cast<const StringBlock*>(c.vector.data);
      n += block->slot_count * 16 + block->arena_used;
    } else {
      n += uint64_t{c.vector.data_length} * fixed_item_width(c.vector.type, nullptr);
    }
  }
  return n;
}

void BM_read_morsel(benchmark::State& state, const std::string& kind) {
  const std::vector<uint8_t>& image = image_of(kind);
  // Computed by one untimed read, and credited to both read_morsel and memcpy so their byte rates
  // compare directly.
  const uint64_t bytes = plain_bytes(image);
  for (auto _ : state) {
    // Made and destroyed inside each iteration, so the morsel's teardown is timed along with the
    // read.
    CxxMorsel m;
    const velto::Status s = velto::read_morsel(image.data(), image.size(), 0, {}, &m);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(m.columns.data());
  }
  // Throughput is in decoded bytes, not image bytes; image_MB gives the image's own size in
  // millions of bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["image_MB"] = static_cast<double>(image.size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_read_morsel, spill, std::string("spill"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read_morsel, zstd, std::string("zstd"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read_morsel, lz4, std::string("lz4"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_read_morsel, for_storage, std::string("for_storage"))
    ->Unit(benchmark::kMillisecond);

// memcpy of the spill image's plain bytes into buffers allocated each time, as the reader's are.
void BM_read_memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& image = image_of("spill");
  const uint64_t bytes = plain_bytes(image);
  for (auto _ : state) {
    // malloc and free sit inside the timed loop, and ClobberMemory keeps the copy from being
    // dropped.
    void* dst = std::malloc(bytes);
    std::memcpy(dst, image.data() + 16, bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    std::free(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_read_memcpy)->Unit(benchmark::kMillisecond);

// 1,000 row groups of 20 columns with statistics.
const std::vector<uint8_t>& many_groups() {
  static const std::vector<uint8_t> image = [] {
    SampleMorsel m;
    std::vector<int32_t> v(16);
    // Each of the 20 columns holds the same 16 int32 values 0, 7, ..., 105, and the morsel is
    // written 1,000 times with read acceleration on.
    for (int i = 0; i < 16; ++i) v[static_cast<size_t>(i)] = i * 7;
    for (int c = 0; c < 20; ++c) {
      m.columns.push_back(TestColumn::dense<int32_t>(3, v));
      m.add(std::string("c").append(std::to_string(c)), {&m.columns.back()});
    }
    velto::WriteOptions o;
    o.read_acceleration = true;
    return write(o, m.morsel, 1000);
  }();
  return image;
}

void BM_read_metadata_1000x20(benchmark::State& state) {
  const std::vector<uint8_t>& image = many_groups();
  // The tail sits in the last 24 bytes; it is read once, untimed, only for footer_bytes.
  const velto::FileTail tail = velto::load_file_tail(image.data() + image.size() - 24);
  for (auto _ : state) {
    velto::FileMetadata md;
    // Only the status code is kept alive; a failing read is neither reported nor skipped.
    benchmark::DoNotOptimize(velto::read_metadata(image.data(), image.size(), &md).code);
  }
  // Credits footer_bytes per read, the same count as BM_footer_memcpy_1000x20, so the two rates
  // compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail.footer_bytes));
}
BENCHMARK(BM_read_metadata_1000x20)->Unit(benchmark::kMicrosecond);

void BM_read_row_group_metadata_1000x20(benchmark::State& state) {
  const std::vector<uint8_t>& image = many_groups();
  // g steps through all 1,000 row groups, one per iteration, and wraps to 0. No bytes are set, so
  // only the time per read is reported.
  uint32_t g = 0;
  for (auto _ : state) {
    velto::RowGroupMetadata md;
    benchmark::DoNotOptimize(
        velto::read_row_group_metadata(image.data(), image.size(), g, &md).code);
    g = (g + 1) % 1000;
  }
}
BENCHMARK(BM_read_row_group_metadata_1000x20)->Unit(benchmark::kMicrosecond);

// memcpy of the file footer, the bytes each metadata read checksums and parses.
void BM_footer_memcpy_1000x20(benchmark::State& state) {
  const std::vector<uint8_t>& image = many_groups();
  const velto::FileTail tail = velto::load_file_tail(image.data() + image.size() - 24);
  // dst is allocated once outside the loop, so unlike BM_read_memcpy only the copy is timed.
  std::vector<uint8_t> dst(tail.footer_bytes);
  // The footer ends where the 24-byte tail begins.
  const uint8_t* footer = image.data() + image.size() - 24 - tail.footer_bytes;
  for (auto _ : state) {
    std::memcpy(dst.data(), footer, tail.footer_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail.footer_bytes));
}
BENCHMARK(BM_footer_memcpy_1000x20)->Unit(benchmark::kMicrosecond);

}  // namespace
