// What the fuzz targets share: the libFuzzer entry point they define, the seed corpus each
// builds from the encoders' output for the replay driver, exact-size heap copies (so that the
// sanitizers see any access past a buffer), the argument reader and the check that aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velto_fuzz {

using Bytes = std::vector<uint8_t>;

// One seed input: its first `argument_bytes` bytes choose the call's arguments, the rest is the
// payload. The driver truncates only the payload, so that a cut payload keeps its arguments.
struct Seed {
  Bytes bytes;
  size_t argument_bytes = 0;
};

// Each target defines this; only the replay driver calls it.
void fuzz_seeds(std::vector<Seed>* seeds);

// The input being run, set by the replay driver so that a failed check can show it; libFuzzer
// saves its own crashing inputs.
inline const uint8_t* current_input = nullptr;
inline size_t current_input_size = 0;

// Hex in the plain form `xxd -r -p` turns back into the input file.
inline void dump_current_input() {
  if (current_input == nullptr) return;
  std::fprintf(stderr, "input of %zu bytes:\n", current_input_size);
  for (size_t i = 0; i < current_input_size; ++i) {
    std::fprintf(stderr, "%02x%s", current_input[i], (i % 32 == 31) ? "\n" : "");
  }
  std::fprintf(stderr, "\n");
}

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  dump_current_input();
  std::abort();
}

// A heap block of exactly `size` bytes; a size of 0 still gets a distinct pointer that no
// access may use.
class HeapBytes {
 public:
  explicit HeapBytes(size_t size, uint8_t fill = 0xA5) : data_(new uint8_t[size]), size_(size) {
    if (size > 0) std::memset(data_.get(), fill, size);
  }
  HeapBytes(const uint8_t* src, size_t size) : data_(new uint8_t[size]), size_(size) {
    if (size > 0) std::memcpy(data_.get(), src, size);
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// Takes the arguments off the front of an input, little-endian; bytes past its end read as 0,
// so that every input, however short, makes a call.
class ArgumentReader {
 public:
  ArgumentReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }

  size_t remaining() const { return size_ - at_; }
  // The next `n` bytes (at most what remains) in an exact-size copy.
  HeapBytes bytes(size_t n) {
    if (n > remaining()) n = remaining();
    HeapBytes b(data_ + at_, n);
    at_ += n;
    return b;
  }
  HeapBytes rest() { return bytes(remaining()); }

 private:
  uint64_t take(unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at_ < size_) v |= static_cast<uint64_t>(data_[at_++]) << (8 * i);
    }
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// splitmix64: small, fast, and the same sequence on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough below `n` (n > 0) for picking positions and cases.
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

inline void append_u8(Bytes* b, uint8_t v) {
  b->push_back(v);
}
inline void append_u32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_u64(Bytes* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_bytes(Bytes* b, const void* p, size_t n) {
  const auto* s = static_cast<const uint8_t*>(p);
  b->insert(b->end(), s, s + n);
}

inline Seed make_seed(const Bytes& arguments, const Bytes& payload) {
  Seed s;
  s.bytes = arguments;
  s.bytes.insert(s.bytes.end(), payload.begin(), payload.end());
  s.argument_bytes = arguments.size();
  return s;
}

// The packing rule bit by bit: value i occupies bits i*width.. of the body, LSB first.
inline uint64_t reference_bits(const uint8_t* body, uint64_t first_bit, unsigned width) {
  uint64_t v = 0;
  for (unsigned b = 0; b < width; ++b) {
    const uint64_t bit = first_bit + b;
    v |= static_cast<uint64_t>((body[bit / 8] >> (bit % 8)) & 1) << b;
  }
  return v;
}

inline Bytes reference_pack(const std::vector<uint64_t>& values, unsigned width) {
  Bytes body((values.size() * width + 7) / 8, 0);
  uint64_t bit = 0;
  for (uint64_t v : values) {
    for (unsigned b = 0; b < width; ++b, ++bit) {
      if ((v >> b) & 1) body[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return body;
}

}  // namespace velto_fuzz
