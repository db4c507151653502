// Bounded reading of file images and appending to them. A Cursor over [begin, begin + size)
// tests the bytes that remain before every read, returns false without reading when they are
// short, and never forms a pointer past its end; a Sink appends the same encodings to a byte
// vector. Lengths and offsets taken from a file are combined only through the checked helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velto {

// a + b and a * b in 64 bits; false (and *out untouched) when the result would wrap.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// True when [offset, offset + length) lies inside [0, limit), tested without overflow.
inline bool range_within(uint64_t offset, uint64_t length, uint64_t limit) {
  return length <= limit && offset <= limit - length;
}

class Cursor {
 public:
  Cursor(const uint8_t* begin, size_t size) : begin_(begin), size_(size) {}

  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return pos_ == size_; }

  bool u8(uint8_t* v) { return read(v, sizeof(*v)); }
  bool u16(uint16_t* v) { return read(v, sizeof(*v)); }
  bool u32(uint32_t* v) { return read(v, sizeof(*v)); }
  bool u64(uint64_t* v) { return read(v, sizeof(*v)); }
  bool i64(int64_t* v) { return read(v, sizeof(*v)); }

  // Copies n bytes out.
  bool bytes(void* out, size_t n) { return read(out, n); }

  // A trivially copyable record laid out as stored (little-endian host, packed or no padding).
  template <typename T>
  bool record(T* out) {
    static_assert(std::is_trivially_copyable_v<T>);
    return read(out, sizeof(T));
  }

  // Hands out the next n bytes in place and steps over them.
  bool span(size_t n, const uint8_t** out) {
    if (n > remaining()) return false;
    *out = begin_ + pos_;
    pos_ += n;
    return true;
  }

  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

 private:
  bool read(void* out, size_t n) {
    if (n > remaining()) return false;
    if (n != 0) std::memcpy(out, begin_ + pos_, n);
    pos_ += n;
    return true;
  }

  const uint8_t* begin_;
  size_t size_;
  size_t pos_ = 0;
};

// Appends little-endian fields and raw bytes to a caller's byte vector (a plain one or an
// ImageBytes).
template <typename Bytes>
class Sink {
 public:
  explicit Sink(Bytes* out) : out_(out) {}

  size_t size() const { return out_->size(); }

  void u8(uint8_t v) { out_->push_back(v); }
  void u16(uint16_t v) { put(&v, sizeof(v)); }
  void u32(uint32_t v) { put(&v, sizeof(v)); }
  void u64(uint64_t v) { put(&v, sizeof(v)); }
  void i64(int64_t v) { put(&v, sizeof(v)); }
  void bytes(const void* p, size_t n) { put(p, n); }
  void zeros(size_t n) { out_->insert(out_->end(), n, 0); }

  template <typename T>
  void record(const T& r) {
    static_assert(std::is_trivially_copyable_v<T>);
    put(&r, sizeof(T));
  }

 private:
  void put(const void* p, size_t n) {
    if (n == 0) return;
    const auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }

  Bytes* out_;
};

}  // namespace velto
