// A library that defines its own halvek_zero_sel, with a buffer that grows as asked, to be
// loaded into the global symbol scope ahead of a module that carries the format library.
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {
constexpr uint32_t kMostEntries = 1u << 16;
const uint32_t kZeros[kMostEntries] = {};
std::atomic<uint32_t> g_capacity{0};
}  // namespace

extern "C" {

const uint32_t* halvek_zero_sel(uint32_t n) {
  if (n > kMostEntries) std::abort();
  uint32_t cap = g_capacity.load();
  while (cap < n && !g_capacity.compare_exchange_weak(cap, n)) {
  }
  return kZeros;
}

uint32_t zero_interposer_capacity() {
  return g_capacity.load();
}
const uint32_t* zero_interposer_buffer() {
  return kZeros;
}

}  // extern "C"
