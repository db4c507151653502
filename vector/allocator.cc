// halvek_malloc / halvek_free and their optional trace. The settings are read from the
// environment once, on first use, and never change afterwards.
#include "vector/allocator.h"

#include <execinfo.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct TraceSettings {
  bool enabled = false;
  uint64_t min_size = 0;
  uint64_t max_size = UINT64_MAX;
};

// strtoull semantics: leading space, optional sign (minus negates modulo 2^64), no digits
// gives 0, overflow gives 2^64 - 1.
uint64_t parse_bound(const char* text) {
  return std::strtoull(text, nullptr, 10);
}

const TraceSettings& settings() {
  static const TraceSettings s = [] {
    TraceSettings t;
    const char* on = std::getenv("TERVANE_FREE_TRACE");
    const char* lo = std::getenv("TERVANE_FREE_TRACE_MIN");
    const char* hi = std::getenv("TERVANE_FREE_TRACE_MAX");
    t.enabled = on != nullptr && on[0] != '\0';
    if (lo != nullptr) t.min_size = parse_bound(lo);
    if (hi != nullptr) t.max_size = parse_bound(hi);
    return t;
  }();
  return s;
}

// The frames go straight to descriptor 2, so the stream is flushed before them in case
// standard error was given a buffer: the lines of one trace then stay in order.
void write_backtrace() {
  std::fflush(stderr);
  void* frames[32];
  int n = backtrace(frames, 32);
  backtrace_symbols_fd(frames, n, 2);
}

}  // namespace

extern "C" {

void* halvek_malloc(size_t size) {
  void* p = std::malloc(size);
  const TraceSettings& s = settings();
  if (!s.enabled || p == nullptr) return p;
  size_t usable = malloc_usable_size(p);
  if (usable >= s.min_size && usable <= s.max_size) {
    std::fprintf(stderr, "HALVEK_MALLOC TRACE: ptr=%p req=%zu size=%zu\n", p, size, usable);
    write_backtrace();
    std::fputs("-- end HALVEK_MALLOC TRACE --\n", stderr);
    std::fflush(stderr);
  }
  return p;
}

void halvek_free(void* p) {
  if (p == nullptr) return;
  const TraceSettings& s = settings();
  if (s.enabled) {
    size_t usable = malloc_usable_size(p);
    if (usable >= s.min_size && usable <= s.max_size) {
      std::fprintf(stderr, "HALVEK_FREE TRACE: ptr=%p size=%zu\n", p, usable);
      write_backtrace();
      std::fputs("-- end HALVEK_FREE TRACE --\n", stderr);
      std::fflush(stderr);
    }
  }
  std::free(p);
}

}  // extern "C"
