// Conversion of Python arguments to native values: integers through __int__ (so a float is cut
// toward zero and a str is refused), text through the object's own encode("utf-8").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

namespace velto_native {

// Each returns 0, or -1 with TypeError, OverflowError or the conversion's own error set.
int to_uint32(PyObject* obj, uint32_t* out);
int to_uint64(PyObject* obj, uint64_t* out);
int to_int32(PyObject* obj, int32_t* out);
int to_double(PyObject* obj, double* out);

// The bytes of obj.encode("utf-8"), which must be bytes or bytearray.
int encode_utf8(PyObject* obj, std::string* out);

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type of obj>)".
int refuse_type(const char* name, PyTypeObject* expected, PyObject* obj);

}  // namespace velto_native
