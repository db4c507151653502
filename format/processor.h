// What the running processor can execute, asked by the dispatchers that choose between the
// portable and the wider builds of a kernel.
#pragma once

namespace velto {

inline bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// libgcc also checks that the OS saves the ZMM and opmask registers.
inline bool processor_has_avx512f() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

}  // namespace velto
