// The byte-buffer arguments of the read functions: read-only, one-dimensional, C-contiguous
// runs of unsigned bytes, held for the length of one call and never copied.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace velto_native {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { release(); }

  // Acquires `obj` (not None) under the byte-buffer rule; -1 with the error set when refused.
  int acquire(PyObject* obj);
  void release();

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  uint64_t size() const { return static_cast<uint64_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// TypeError "Argument '<name>' must not be None"; returns -1.
int refuse_none(const char* name);

// VeltoError("Truncated", "empty buffer"); returns -1.
int refuse_empty_buffer();

}  // namespace velto_native
