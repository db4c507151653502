// Stable least-significant-digit radix sort of elements by a 64-bit key, passing over only the
// 8-bit digits that vary; value ordering sorts its candidates with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velto::ordering {

// A sort key with the data position it belongs to.
struct KeyPosition {
  uint64_t key;
  uint32_t position;
};

// LSD passes over the given digits from src to dst and back; returns where the result is.
template <class E, class KeyOf>
E* lsd_passes(E* src, E* dst, size_t n, const int* shifts, int passes, KeyOf key_of) {
  size_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key_of(src[i]);
    for (int p = 0; p < passes; ++p) ++counts[p][(k >> shifts[p]) & 0xFF];
  }
  for (int p = 0; p < passes; ++p) {
    size_t sum = 0;
    for (size_t& c : counts[p]) {
      const size_t count = c;
      c = sum;
      sum += count;
    }
    const int s = shifts[p];
    for (size_t i = 0; i < n; ++i) dst[counts[p][(key_of(src[i]) >> s) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  return src;
}

// Stable radix sort by the 8-bit digits of key_of(e) that are not the same in every element.
// Large inputs first go through one pass on the most significant digit, which leaves 256
// buckets small enough for the remaining passes to run in cache.
template <class E, class KeyOf>
void radix_sort(std::vector<E>& a, KeyOf key_of) {
  constexpr size_t kBucketedMinimum = (size_t{2} << 20) / sizeof(E);
  const size_t n = a.size();
  uint64_t varying = 0;
  const uint64_t first = key_of(a[0]);
  for (size_t i = 1; i < n; ++i) varying |= key_of(a[i]) ^ first;
  int shifts[8];
  int passes = 0;
  for (int s = 0; s < 64; s += 8) {
    if (((varying >> s) & 0xFF) != 0) shifts[passes++] = s;
  }
  if (passes == 0) return;
  std::vector<E> b(n);
  if (n < kBucketedMinimum || passes < 3) {
    if (lsd_passes(a.data(), b.data(), n, shifts, passes, key_of) != a.data()) a.swap(b);
    return;
  }
  const int top = shifts[--passes];
  size_t start[257] = {};
  for (size_t i = 0; i < n; ++i) ++start[((key_of(a[i]) >> top) & 0xFF) + 1];
  for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
  size_t next[256];
  std::copy(start, start + 256, next);
  for (size_t i = 0; i < n; ++i) b[next[(key_of(a[i]) >> top) & 0xFF]++] = a[i];
  for (int d = 0; d < 256; ++d) {
    const size_t len = start[d + 1] - start[d];
    if (len == 0) continue;
    E* in_b = b.data() + start[d];
    E* in_a = a.data() + start[d];
    if (len == 1) {
      *in_a = *in_b;
      continue;
    }
    E* result = lsd_passes(in_b, in_a, len, shifts, passes, key_of);
    if (result != in_a) std::copy(result, result + len, in_a);
  }
}

}  // namespace velto::ordering
