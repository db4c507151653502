// The builds of the selection scan that scan_selection_codes chooses from, one per instruction
// set, each compiled in a translation unit of its own with that set enabled. Exposed so that
// tests and benchmarks can hold every build the processor runs against the portable one.
#pragma once

#include <cstdint>

#include "format/common/processor.h"

#include "format/write/selection_scan.h"

namespace velto::selection_scan_kernels {

using Kernel = KernelBuild;

using KernelFn = SelectionScan (*)(const uint32_t* codes, uint32_t length, uint32_t data_length);

// "portable", "avx2", "avx512".
const char* kernel_name(Kernel k);
// Whether this build has the kernel and the running processor (and its OS) can execute it.
bool kernel_supported(Kernel k);
// The kernel's entry point; call it only when kernel_supported(k).
KernelFn kernel_function(Kernel k);
// The kernel that scan_selection_codes uses, chosen once per process.
Kernel active_kernel();

// Defined in selection_scan.cc, selection_scan_avx2.cc and selection_scan_avx512.cc.
SelectionScan scan_portable(const uint32_t* codes, uint32_t length, uint32_t data_length);
SelectionScan scan_avx2(const uint32_t* codes, uint32_t length, uint32_t data_length);
SelectionScan scan_avx512(const uint32_t* codes, uint32_t length, uint32_t data_length);

// The portable pass over rows [first, first + count), for the codes after the wider builds'
// last whole vector; `into` holds what the rows before them gave.
void scan_rows_portable(const uint32_t* codes, uint32_t first, uint32_t count, uint32_t data_length,
                        SelectionScan* into);

}  // namespace velto::selection_scan_kernels
