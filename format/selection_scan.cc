// The portable selection scan, which the wider builds must agree with, and the dispatch
// between them.
#include "format/selection_scan.h"

#include "format/processor.h"
#include "format/selection_scan_kernels.h"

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

const char* kernel_name(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
      return "avx512";
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kPortable:
      break;
  }
  return "portable";
}

bool kernel_supported(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
#if defined(VELTO_SELECTION_SCAN_AVX512)
      return processor_has_avx512f();
#else
      return false;
#endif
    case Kernel::kAvx2:
#if defined(VELTO_SELECTION_SCAN_AVX2)
      return processor_has_avx2();
#else
      return false;
#endif
    case Kernel::kPortable:
      break;
  }
  return true;
}

KernelFn kernel_function(Kernel k) {
  switch (k) {
    case Kernel::kAvx512:
#if defined(VELTO_SELECTION_SCAN_AVX512)
      return scan_avx512;
#else
      break;
#endif
    case Kernel::kAvx2:
#if defined(VELTO_SELECTION_SCAN_AVX2)
      return scan_avx2;
#else
      break;
#endif
    case Kernel::kPortable:
      break;
  }
  return scan_portable;
}

Kernel active_kernel() {
  static const Kernel chosen = [] {
    if (kernel_supported(Kernel::kAvx512)) return Kernel::kAvx512;
    if (kernel_supported(Kernel::kAvx2)) return Kernel::kAvx2;
    return Kernel::kPortable;
  }();
  return chosen;
}

}  // namespace selection_scan_kernels

SelectionScan scan_selection_codes(const uint32_t* codes, uint32_t length, uint32_t data_length) {
  static const selection_scan_kernels::KernelFn kernel =
      selection_scan_kernels::kernel_function(selection_scan_kernels::active_kernel());
  return kernel(codes, length, data_length);
}

}  // namespace velto
