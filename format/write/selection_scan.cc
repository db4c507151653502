// The portable selection scan, which the wider builds must agree with, and the dispatch
// between them.
#include "format/write/selection_scan.h"

#include "format/common/processor.h"
#include "format/write/selection_scan_kernels.h"

namespace velto {

namespace selection_scan_kernels {

// Whole blocks have a constant trip count, which lets the compiler vectorise the block in the
// baseline instruction set without a scalar remainder; the last, partial block takes the same
// test.
void scan_rows_portable(const uint32_t* codes, uint32_t first, uint32_t count, uint32_t data_length,
                        SelectionScan* into) {
  constexpr uint32_t kBlock = 4096;
  const auto scan = [&](uint32_t row, uint32_t n) {
    const uint32_t* block = codes + row;
    uint32_t diff = 0;
    uint32_t any = 0;
    uint32_t over = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t code = block[i];
      diff |= code ^ (row + i);
      any |= code;
      over |= code >= data_length ? 1u : 0u;
    }
    into->identity = into->identity && diff == 0;
    into->zeros = into->zeros && any == 0;
    into->out_of_range = into->out_of_range || over != 0;
  };
  const uint32_t end = first + count;
  const uint32_t whole = first + (count - count % kBlock);
  for (uint32_t row = first; row < whole; row += kBlock) scan(row, kBlock);
  if (whole < end) scan(whole, end - whole);
}

SelectionScan scan_portable(const uint32_t* codes, uint32_t length, uint32_t data_length) {
  SelectionScan result;
  scan_rows_portable(codes, 0, length, data_length, &result);
  return result;
}

namespace {

constexpr KernelBuilds<KernelFn> kBuilds {
  scan_portable,
#if defined(VELTO_SELECTION_SCAN_AVX2)
      scan_avx2,
#else
      nullptr,
#endif
#if defined(VELTO_SELECTION_SCAN_AVX512)
      scan_avx512,
#else
      nullptr,
#endif
};

}  // namespace

const char* kernel_name(Kernel k) {
  return KernelBuilds<KernelFn>::name(k);
}

bool kernel_supported(Kernel k) {
  return kBuilds.supported(k);
}

KernelFn kernel_function(Kernel k) {
  return kBuilds.function(k);
}

Kernel active_kernel() {
  static const Kernel chosen = kBuilds.widest();
  return chosen;
}

}  // namespace selection_scan_kernels

SelectionScan scan_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length) {
  static const selection_scan_kernels::KernelFn kernel =
      selection_scan_kernels::kernel_function(selection_scan_kernels::active_kernel());
  return kernel(codes, length, data_length);
}

}  // namespace velto
