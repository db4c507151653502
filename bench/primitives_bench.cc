// Throughput of the format's primitives: the checksum against memcpy over the same bytes,
// against xxHash's inline AVX2 build (compiled below as the yardstick), against the distro's
// shared xxHash (an SSE2 build) and against each of the library's own kernels; then
// bit-packing and delta encoding and decoding.
//
// The distro's shared build, bound before the header is read again for the inline build.
#include <xxhash.h>

namespace {
XXH64_hash_t (*const shared_xxh3_64)(const void*, size_t) = XXH3_64bits;
}  // namespace

// xxHash's inline AVX2 build: every function of the header, compiled for AVX2 here.
#if defined(__x86_64__)
#include <immintrin.h>  // every intrinsic is declared whatever the target; the header asks __AVX2__
#pragma GCC push_options
#pragma GCC target("avx2")
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>
#pragma GCC pop_options
#define VELTO_BENCH_INLINE_AVX2 1
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/codecs/bitpack.h"
#include "format/codecs/delta.h"
#include "format/codecs/slot_check_kernels.h"
#include "format/common/checksum.h"
#include "format/common/checksum_kernels.h"
#include "format/common/processor.h"
#include "format/write/selection_scan_kernels.h"
#include "vector/string_block.h"

namespace {

using velto::checksum_kernels::Kernel;

const std::vector<uint8_t>& random_bytes(size_t n) {
  static std::vector<uint8_t> bytes;
  if (bytes.size() < n) {
    std::mt19937_64 rng(1);
    bytes.resize(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
  }
  return bytes;
}

void checksum_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {4 << 10, 64 << 10, 1 << 20, 16 << 20}) b->Arg(n);
}

// Why a build of a kernel cannot run here: the processor lacks its instructions, or this
// binary was compiled without that build.
const char* why_not_runnable(const std::string& build) {
  const bool avx512 = build == "avx512";
  const bool processor = avx512 ? velto::processor_has_avx512f() : velto::processor_has_avx2();
  if (processor) return "this format_bench was built without it";
  return avx512 ? "this processor has no AVX-512" : "this processor has no AVX2";
}

// Registers `family`/build over the checksum sizes for each build that can run here; one that
// cannot is left out with a line on stderr that says why (a benchmark that skips itself would
// show in the results as an error).
template <typename K>
bool register_kernel_builds(const char* family, void (*bench)(benchmark::State&, K),
                            bool (*supported)(K),
                            std::initializer_list<std::pair<const char*, K>> builds) {
  for (const auto& [build, k] : builds) {
    const std::string name = std::string(family) + "/" + build;
    if (supported(k)) {
      benchmark::RegisterBenchmark(name.c_str(), bench, k)->Apply(checksum_sizes);
    } else {
      std::fprintf(stderr, "format_bench: %s is left out: %s\n", name.c_str(),
                   why_not_runnable(build));
    }
  }
  return true;
}

template <typename Hash>
void run_hash(benchmark::State& state, Hash hash) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = random_bytes(n).data();
  for (auto _ : state) benchmark::DoNotOptimize(hash(data, n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_checksum_velto(benchmark::State& state) {
  state.SetLabel(velto::checksum_kernels::kernel_name(velto::checksum_kernels::active_kernel()));
  run_hash(state, [](const uint8_t* p, size_t n) { return velto::checksum_xxh3_64(p, n); });
}
BENCHMARK(BM_checksum_velto)->Apply(checksum_sizes);

void BM_memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = random_bytes(n).data();
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), data, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_memcpy)->Apply(checksum_sizes);

#if defined(VELTO_BENCH_INLINE_AVX2)
__attribute__((target("avx2"))) uint64_t inline_avx2_xxh3_64(const void* p, size_t n) {
  return XXH3_64bits(p, n);
}

void BM_xxh3_inline_avx2(benchmark::State& state) {
  run_hash(state, inline_avx2_xxh3_64);
}
const bool inline_avx2_registered = [] {
  if (velto::processor_has_avx2()) {
    benchmark::RegisterBenchmark("BM_xxh3_inline_avx2", BM_xxh3_inline_avx2)->Apply(checksum_sizes);
  } else {
    std::fprintf(stderr, "format_bench: BM_xxh3_inline_avx2 is left out: %s\n",
                 why_not_runnable("avx2"));
  }
  return true;
}();
#endif

void BM_xxh3_shared_library(benchmark::State& state) {
  run_hash(state, shared_xxh3_64);
}
BENCHMARK(BM_xxh3_shared_library)->Apply(checksum_sizes);

void BM_checksum_kernel(benchmark::State& state, Kernel k) {
  run_hash(state, velto::checksum_kernels::kernel_function(k));
}
const bool checksum_kernels_registered = register_kernel_builds(
    "BM_checksum_kernel", BM_checksum_kernel, velto::checksum_kernels::kernel_supported,
    {{"sse2", Kernel::kSse2}, {"avx2", Kernel::kAvx2}, {"avx512", Kernel::kAvx512}});

// The slot check over the same sizes as memcpy above, in slots: every third string long and
// inside its arena, so that every build walks all the slots and passes them.
void BM_slot_check_kernel(benchmark::State& state, velto::slot_check_kernels::Kernel k) {
  const velto::slot_check_kernels::KernelFn check = velto::slot_check_kernels::kernel_function(k);
  const size_t count = static_cast<size_t>(state.range(0)) / sizeof(StringSlot);
  std::vector<StringSlot> slots(count);
  for (size_t i = 0; i < count; ++i) {
    slots[i].length = i % 3 == 0 ? 20 : static_cast<uint32_t>(i % 13);
    slots[i].offset = i % 3 == 0 ? static_cast<uint32_t>(i) : 0;
  }
  for (auto _ : state) {
    bool sound = check(slots.data(), count, false, uint64_t{count} + 20);
    benchmark::DoNotOptimize(sound);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
const bool slot_check_kernels_registered = register_kernel_builds(
    "BM_slot_check_kernel", BM_slot_check_kernel, velto::slot_check_kernels::kernel_supported,
    {{"portable", velto::slot_check_kernels::Kernel::kPortable},
     {"avx2", velto::slot_check_kernels::Kernel::kAvx2},
     {"avx512", velto::slot_check_kernels::Kernel::kAvx512}});

// The selection scan over the same sizes as memcpy above, in codes: a cycle of a few stored
// values, so that every build walks all the codes and finds them in range.
void BM_selection_scan_kernel(benchmark::State& state, velto::selection_scan_kernels::Kernel k) {
  const velto::selection_scan_kernels::KernelFn scan =
      velto::selection_scan_kernels::kernel_function(k);
  const auto count = static_cast<uint32_t>(state.range(0) / sizeof(uint32_t));
  std::vector<uint32_t> codes(count);
  for (uint32_t i = 0; i < count; ++i) codes[i] = (i * 7 + 3) % 16;
  for (auto _ : state) {
    velto::SelectionScan found = scan(codes.data(), count, 16);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
const bool selection_scan_kernels_registered =
    register_kernel_builds("BM_selection_scan_kernel", BM_selection_scan_kernel,
                           velto::selection_scan_kernels::kernel_supported,
                           {{"portable", velto::selection_scan_kernels::Kernel::kPortable},
                            {"avx2", velto::selection_scan_kernels::Kernel::kAvx2},
                            {"avx512", velto::selection_scan_kernels::Kernel::kAvx512}});

constexpr uint32_t kValues = 1 << 20;

std::vector<uint32_t> codes_of_width(unsigned width) {
  std::mt19937 rng(width);
  std::vector<uint32_t> codes(kValues);
  const uint32_t cardinality = uint32_t{1} << width;
  for (auto& c : codes) c = rng() % cardinality;
  return codes;
}

void packing_widths(benchmark::internal::Benchmark* b) {
  for (int64_t w : {1, 2, 3, 4, 8, 12, 17, 24, 31}) b->Arg(w);
}

// Throughput in decoded bytes: four per code.
void BM_bitpack_encode(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(0));
  const std::vector<uint32_t> codes = codes_of_width(width);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velto::bitpack_encode_codes(codes.data(), kValues, uint32_t{1} << width, &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kValues * 4);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_bitpack_encode)->Apply(packing_widths);

void BM_bitpack_decode(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(0));
  const std::vector<uint32_t> codes = codes_of_width(width);
  std::vector<uint8_t> payload;
  velto::bitpack_encode_codes(codes.data(), kValues, uint32_t{1} << width, &payload);
  std::vector<uint32_t> out(kValues);
  for (auto _ : state) {
    velto::Status s =
        velto::bitpack_decode_codes(payload.data(), payload.size(), kValues, out.data());
    benchmark::DoNotOptimize(s.code);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kValues * 4);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_bitpack_decode)->Apply(packing_widths);

// Ascending values whose differences need `width` bits.
template <typename T>
std::vector<T> ascending(unsigned width) {
  std::mt19937_64 rng(width);
  std::vector<T> v(kValues);
  T x = 1000;
  for (auto& e : v) {
    x = static_cast<T>(x + (rng() & ((uint64_t{1} << width) - 1)));
    e = x;
  }
  return v;
}

void delta_cases(benchmark::internal::Benchmark* b) {
  for (int64_t item : {4, 8}) {
    for (int64_t w : {1, 4, 10, 20}) b->Args({item, w});
  }
}

template <typename T>
void delta_encode(benchmark::State& state, unsigned width) {
  const std::vector<T> values = ascending<T>(width);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velto::delta_bitpack_encode(values.data(), kValues, sizeof(T), &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kValues * sizeof(T));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

template <typename T>
void delta_decode(benchmark::State& state, unsigned width) {
  const std::vector<T> values = ascending<T>(width);
  std::vector<uint8_t> payload;
  velto::delta_bitpack_encode(values.data(), kValues, sizeof(T), &payload);
  std::vector<T> out(kValues);
  for (auto _ : state) {
    velto::Status s =
        velto::delta_bitpack_decode(payload.data(), payload.size(), kValues, sizeof(T), out.data());
    benchmark::DoNotOptimize(s.code);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kValues * sizeof(T));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

void BM_delta_encode(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(1));
  if (state.range(0) == 4) {
    delta_encode<uint32_t>(state, width);
  } else {
    delta_encode<uint64_t>(state, width);
  }
}
BENCHMARK(BM_delta_encode)->Apply(delta_cases)->ArgNames({"item", "width"});

void BM_delta_decode(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(1));
  if (state.range(0) == 4) {
    delta_decode<uint32_t>(state, width);
  } else {
    delta_decode<uint64_t>(state, width);
  }
}
BENCHMARK(BM_delta_decode)->Apply(delta_cases)->ArgNames({"item", "width"});

}  // namespace
