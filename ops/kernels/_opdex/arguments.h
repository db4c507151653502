// Binding and conversion of the Python arguments of every _opdex function: binding by position
// and keyword, then integer, double, text and byte conversions with the interpreter's errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace opdex {

// The parameter list of one function; the first `required` parameters have no default.
struct Parameters {
  const char* function;
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t required;
};

// Strong references to the bound arguments; an optional parameter that was not given stays null.
template <Py_ssize_t N>
struct BoundArguments {
  PyObject* values[N] = {};
  BoundArguments() = default;
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;
  ~BoundArguments() {
    for (PyObject* value : values) Py_XDECREF(value);
  }
};

// Binds `args` and `kwargs` to `params`, writing new references into `values`.
bool bind_arguments(const Parameters& params, PyObject* args, PyObject* kwargs, PyObject** values);

template <Py_ssize_t N>
bool bind_arguments(const Parameters& params, PyObject* args, PyObject* kwargs,
                    BoundArguments<N>& bound) {
  static_assert(N > 0);
  return bind_arguments(params, args, kwargs, bound.values);
}

// Integer conversions: ints (subclasses included) by value, other objects through __int__.
bool to_int32(PyObject* obj, int32_t* out);
bool to_int64(PyObject* obj, int64_t* out);
bool to_uint64(PyObject* obj, uint64_t* out);
// Range-tested as a signed 32-bit value; only the low 8 bits are kept.
bool to_low_byte(PyObject* obj, uint8_t* out);
bool to_double(PyObject* obj, double* out);

// New reference to the strict UTF-8 encoding of an exact str, or null with the error set.
PyObject* encode_text(PyObject* obj, const char* param);

// A bytes object's own buffer, lent for the duration of one call.
struct LentBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

enum class NoneBytes { kRefused, kNullPointer };

bool lend_bytes(PyObject* obj, const char* param, NoneBytes none, LentBytes* out);

// Addresses leave the module as unsigned 64-bit ints.
PyObject* address_to_int(const void* address);

}  // namespace opdex
