// Runs a list of vector-model operations given on the command line in a fresh process, and
// reports each on standard error as a "probe:" line, between the allocator's own trace lines.
// A fresh process is what the shared buffers and the trace settings need to be seen from
// their first use on.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vector/allocator.h"
#include "vector/owner.h"
#include "vector/vector.h"

namespace {

// A shared buffer that was handed out, to be checked again at the end.
struct Served {
  std::string kind;
  uint32_t n;
  const void* p;
};

std::vector<Served> g_served;
std::vector<void*> g_blocks;  // from m: and raw:, null once freed
int g_failures = 0;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "probe: FAIL %s %s\n", what, detail.c_str());
  ++g_failures;
}

const void* request(const std::string& kind, uint32_t n) {
  if (kind == "id") return halvek_identity_sel(n);
  if (kind == "zs") return halvek_zero_sel(n);
  return halvek_zero_validity(n);
}

// Entries (bytes for the bitmap) that a request of n must be able to read.
uint64_t entries_needed(const std::string& kind, uint32_t n) {
  if (kind != "zv" || n == 0) return n;
  return ((uint64_t{n} + 7) / 8 + 7) & ~uint64_t{7};
}

// True when `bytes` bytes at p are all zero (memcmp against itself shifted by one byte keeps
// the half-gigabyte bitmap of the largest row count quick to check).
bool all_zero(const void* p, uint64_t bytes) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return bytes == 0 || (b[0] == 0 && std::memcmp(b, b + 1, bytes - 1) == 0);
}

bool content_ok(const Served& s) {
  if (s.n == 0) return all_zero(s.p, 8);
  uint64_t count = entries_needed(s.kind, s.n);
  if (s.kind == "zv") return all_zero(s.p, count);
  if (s.kind == "zs") return all_zero(s.p, count * 4);
  const uint32_t* sel = static_cast<const uint32_t*>(s.p);
  for (uint64_t i = 0; i < count; ++i) {
    if (sel[i] != i) return false;
  }
  return true;
}

void serve(const std::string& kind, uint32_t n) {
  Served s{kind, n, request(kind, n)};
  std::fprintf(stderr, "probe: %s %u ptr=%p\n", kind.c_str(), n, s.p);
  if (s.p == nullptr || !content_ok(s)) fail("content", kind + " " + std::to_string(n));
  g_served.push_back(s);
}

// `threads` threads released at once, each making the same first request.
void race(const std::string& kind, uint32_t n, int threads) {
  std::vector<const void*> got(static_cast<size_t>(threads));
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      got[static_cast<size_t>(t)] = request(kind, n);
    });
  }
  for (std::thread& t : pool) t.join();
  bool same = true;
  for (const void* p : got) same &= p == got[0];
  std::fprintf(stderr, "probe: race %s %u threads=%d ptr=%p same=%d\n", kind.c_str(), n, threads,
               got[0], same ? 1 : 0);
  Served s{kind, n, got[0]};
  if (!content_ok(s)) fail("content", "race " + kind + " " + std::to_string(n));
  g_served.push_back(s);
}

// A buffer of `size` bytes from halvek_malloc, announced under `label`.
void* labelled(const std::string& label, size_t size) {
  void* p = halvek_malloc(size);
  std::fprintf(stderr, "probe: buf %s ptr=%p\n", label.c_str(), p);
  return p;
}

// Every owned field of an owner filled, keep_alive holding a traced block as well, so that
// the release of each shows in the trace.
void fill_owner(VectorOwner& o, const std::string& level) {
  o.data = labelled(level + ".data", 16);
  o.validity = labelled(level + ".validity", 16);
  o.selection = labelled(level + ".selection", 16);
  o.aux_buffer = labelled(level + ".aux_buffer", 16);
  o.extra_buffer = labelled(level + ".extra_buffer", 16);
  o.keep_alive = std::shared_ptr<void>(labelled(level + ".keep_alive", 16), halvek_free);
}

void owner_scenario(const std::string& which) {
  if (which == "empty") {
    auto o = std::make_unique<VectorOwner>();
    std::fprintf(stderr, "probe: destroy\n");
    o.reset();
    std::fprintf(stderr, "probe: destroyed\n");
  } else if (which == "chain") {
    // Three levels: the top owner's child owns a child of its own.
    auto top = std::make_unique<VectorOwner>();
    fill_owner(*top, "L0");
    top->child = new VectorOwner;
    fill_owner(*top->child, "L1");
    top->child->child = new VectorOwner;
    fill_owner(*top->child->child, "L2");
    std::fprintf(stderr, "probe: destroy\n");
    top.reset();
    std::fprintf(stderr, "probe: destroyed\n");
  } else if (which == "moved") {
    auto source = std::make_unique<VectorOwner>();
    fill_owner(*source, "L0");
    auto target = std::make_unique<VectorOwner>(std::move(*source));
    std::fprintf(stderr, "probe: destroy\n");
    source.reset();
    std::fprintf(stderr, "probe: destroyed\n");
    std::fprintf(stderr, "probe: destroy\n");
    target.reset();
    std::fprintf(stderr, "probe: destroyed\n");
  } else {
    fail("owner", which);
  }
}

uint32_t number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// op: id:N zs:N zv:N race:KIND:N:THREADS m:N raw:N f:I f:null set:NAME=VALUE unset:NAME
//     limit_as:MIB owner:empty|chain|moved
void run(const std::string& op) {
  size_t colon = op.find(':');
  std::string verb = op.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : op.substr(colon + 1);
  if (verb == "id" || verb == "zs" || verb == "zv") {
    serve(verb, number(arg));
  } else if (verb == "race") {
    size_t a = arg.find(':');
    size_t b = arg.find(':', a + 1);
    race(arg.substr(0, a), number(arg.substr(a + 1, b - a - 1)),
         static_cast<int>(number(arg.substr(b + 1))));
  } else if (verb == "m" || verb == "raw") {
    size_t size = std::strtoull(arg.c_str(), nullptr, 10);
    void* p = verb == "m" ? halvek_malloc(size) : std::malloc(size);
    std::fprintf(stderr, "probe: %s %zu index=%zu ptr=%p usable=%zu\n", verb.c_str(), size,
                 g_blocks.size(), p, p != nullptr ? malloc_usable_size(p) : size_t{0});
    g_blocks.push_back(p);
  } else if (verb == "f" && arg == "null") {
    halvek_free(nullptr);
    std::fprintf(stderr, "probe: f null\n");
  } else if (verb == "f") {
    size_t index = number(arg);
    halvek_free(std::exchange(g_blocks.at(index), nullptr));
    std::fprintf(stderr, "probe: f %zu\n", index);
  } else if (verb == "set") {
    size_t eq = arg.find('=');
    setenv(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str(), 1);
  } else if (verb == "unset") {
    unsetenv(arg.c_str());
  } else if (verb == "limit_as") {
    rlim_t bytes = rlim_t{number(arg)} << 20;
    rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) fail("setrlimit", arg);
  } else if (verb == "owner") {
    owner_scenario(arg);
  } else {
    fail("unknown op", op);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) run(argv[i]);
  // Every buffer handed out must still read as it did.
  for (const Served& s : g_served) {
    if (!content_ok(s)) fail("recheck", s.kind + " " + std::to_string(s.n));
  }
  for (void* p : g_blocks) std::free(p);  // untraced, so that nothing is left for leak checks
  std::fprintf(stderr, "probe: done failures=%d\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
