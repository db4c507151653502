// What the running processor can execute, asked by the dispatchers that choose between the
// portable and the wider builds of a kernel.
#pragma once

namespace velto {

// The builds of a kernel that has a portable form and wider ones for AVX2 and AVX-512.
enum class KernelBuild { kPortable, kAvx2, kAvx512 };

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

// A kernel's entry points in this binary: the portable one always, a wider one where it was
// compiled in (null otherwise). Each dispatcher holds one and chooses from it through these.
template <class Fn>
struct KernelBuilds {
  Fn portable;
  Fn avx2;
  Fn avx512;

  // "portable", "avx2", "avx512".
  static const char* name(KernelBuild k) {
    switch (k) {
      case KernelBuild::kAvx512:
        return "avx512";
      case KernelBuild::kAvx2:
        return "avx2";
      case KernelBuild::kPortable:
        break;
    }
    return "portable";
  }

  // Whether the build is in this binary and the running processor (and its OS) executes it.
  bool supported(KernelBuild k) const {
    switch (k) {
      case KernelBuild::kAvx512:
        return avx512 != nullptr && processor_has_avx512f();
      case KernelBuild::kAvx2:
        return avx2 != nullptr && processor_has_avx2();
      case KernelBuild::kPortable:
        break;
    }
    return true;
  }

  // The build's entry point; the portable one for a build not in this binary.
  Fn function(KernelBuild k) const {
    const Fn wider = k == KernelBuild::kAvx512 ? avx512 : k == KernelBuild::kAvx2 ? avx2 : nullptr;
    return wider != nullptr ? wider : portable;
  }

  // The widest build that the processor executes.
  KernelBuild widest() const {
    if (supported(KernelBuild::kAvx512)) return KernelBuild::kAvx512;
    if (supported(KernelBuild::kAvx2)) return KernelBuild::kAvx2;
    return KernelBuild::kPortable;
  }
};

}  // namespace velto
