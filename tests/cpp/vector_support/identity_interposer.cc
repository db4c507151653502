// A library that defines its own halvek_identity_sel, to be loaded into the global symbol
// scope ahead of a module that carries the vector model.
#include <atomic>
#include <cstdint>

namespace {
const uint32_t kMarker[4] = {0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu};
std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_last_n{0};
}  // namespace

extern "C" {

const uint32_t* halvek_identity_sel(uint32_t n) {
  g_calls.fetch_add(1);
  g_last_n.store(n);
  return kMarker;
}

int interposer_calls() {
  return g_calls.load();
}
uint32_t interposer_last_n() {
  return g_last_n.load();
}
const uint32_t* interposer_marker() {
  return kMarker;
}

}  // extern "C"
