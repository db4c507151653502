// Argument binding and conversion for _opdex, with the interpreter's own texts for each failure.
#include "ops/kernels/_opdex/arguments.h"

#include <climits>

namespace opdex {
namespace {

// The 64-bit conversions read values through PyLong_AsLong, so they cover the whole int64 range
// only where long is 8 bytes; on any other platform the build stops here.
static_assert(sizeof(long) == 8, "64-bit conversions go through C long");

// Reports the full count with "at most" by default; when fewer than required were given it reports
// the required count with "at least"; "exactly" replaces either word when no parameter is
// optional. Example: count 3, required 1, given 4 gives "takes at most 3 positional arguments (4
// given)". It always returns false, so callers return its result directly.
bool raise_count(const Parameters& params, Py_ssize_t given) {
  Py_ssize_t expected = params.count;
  const char* word = "at most";
  if (given < params.required) {
    expected = params.required;
    word = "at least";
  }
  if (params.required == params.count) word = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               params.function, word, expected, expected == 1 ? "" : "s", given);
  return false;
}

// Linear search comparing the str key against each ASCII name; returns -1 when no name matches.
Py_ssize_t parameter_index(const Parameters& params, PyObject* key) {
  for (Py_ssize_t i = 0; i < params.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) return i;
  }
  return -1;
}

// New reference to an int: an int as it is, any other object through its type's __int__ slot.
PyObject* as_integer(PyObject* obj) {
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  PyObject* result = nullptr;
  // A type without an nb_int slot leaves result null and gets the generic TypeError below; a slot
  // that ran and failed keeps its own error, because PyErr_Occurred is then already true.
  if (number != nullptr && number->nb_int != nullptr) result = number->nb_int(obj);
  if (result == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  if (PyLong_CheckExact(result)) return result;
  // A strict int subclass from __int__ is still accepted but warns first; if a warnings filter
  // turns the warning into an error, the result is released and the conversion fails.
  if (PyLong_Check(result)) {
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be "
                         "removed in a future version of Python.",
                         Py_TYPE(result)->tp_name) < 0) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  }
  // Any other result type is refused, and the reference the slot returned is released before
  // failing.
  PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
  Py_DECREF(result);
  return nullptr;
}

// The value as a C long; outside the signed 64-bit range the interpreter's OverflowError.
bool as_long(PyObject* obj, long* out) {
  PyObject* integer = as_integer(obj);
  if (integer == nullptr) return false;
  // PyLong_AsLong uses -1 both as a value and as its error marker, so only PyErr_Occurred tells a
  // real -1 (accepted) from an OverflowError.
  long value = PyLong_AsLong(integer);
  Py_DECREF(integer);
  if (value == -1 && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

// Always returns false. If the empty string cannot be made, that MemoryError is the one left set
// and no TypeError is raised.
bool raise_type(PyObject* obj, const char* param, const char* expected) {
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  if (empty == nullptr) return false;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", param,
               expected, Py_TYPE(obj)->tp_name, "", empty);
  Py_DECREF(empty);
  return false;
}

}  // namespace

// Expects values to hold params.count null slots, which BoundArguments provides. Positional
// arguments are bound first, then keywords, then required slots are checked. On failure,
// references already written stay in values for their owner to release.
bool bind_arguments(const Parameters& params, PyObject* args, PyObject* kwargs, PyObject** values) {
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  // Too many positional arguments are refused before any reference is taken.
  if (given > params.count) return raise_count(params, given);
  for (Py_ssize_t i = 0; i < given; ++i) values[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends key and value; the slot owns the value only through Py_NewRef.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", params.function);
        return false;
      }
      Py_ssize_t index = parameter_index(params, key);
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     params.function, key);
        return false;
      }
      // Keys of a dict are distinct, so a filled slot was filled by position.
      if (values[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     params.function, key);
        return false;
      }
      values[index] = Py_NewRef(value);
    }
  }
  // The "given" count reported is the index of the first empty required slot. Example: count 3,
  // required 3, with only the first and third filled, this reports "takes exactly 3 positional
  // arguments (1 given)".
  for (Py_ssize_t i = 0; i < params.required; ++i) {
    if (values[i] == nullptr) return raise_count(params, i);
  }
  return true;
}

bool to_int32(PyObject* obj, int32_t* out) {
  long value = 0;
  if (!as_long(obj, &value)) return false;
  // Because long is 64 bits, as_long accepts values beyond int32. Example: 2**31 passes as_long
  // and is refused here with OverflowError.
  if (value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

bool to_int64(PyObject* obj, int64_t* out) {
  long value = 0;
  // long and int64_t have the same width, so only as_long's own OverflowError limits the range.
  if (!as_long(obj, &value)) return false;
  *out = value;
  return true;
}

bool to_uint64(PyObject* obj, uint64_t* out) {
  PyObject* integer = as_integer(obj);
  if (integer == nullptr) return false;
  int overflow = 0;
  // overflow becomes -1 below LONG_MIN and +1 above LONG_MAX. Negative values are refused either
  // way; values that fit in a long return directly. Only values above LONG_MAX, such as 2**63,
  // reach PyLong_AsUnsignedLong, which refuses anything past 2**64-1.
  long small = PyLong_AsLongAndOverflow(integer, &overflow);
  if (small == -1 && PyErr_Occurred()) {
    Py_DECREF(integer);
    return false;
  }
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    Py_DECREF(integer);
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned PY_LONG_LONG");
    return false;
  }
  if (overflow == 0) {
    Py_DECREF(integer);
    *out = static_cast<uint64_t>(small);
    return true;
  }
  unsigned long value = PyLong_AsUnsignedLong(integer);
  Py_DECREF(integer);
  // The unsigned -1 is 2**64-1, a legal value, so PyErr_Occurred decides whether it is an error.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

// Example: 0x1FF passes the int32 test and becomes 0xFF, and -1 also becomes 0xFF; 2**31 raises
// OverflowError.
bool to_low_byte(PyObject* obj, uint8_t* out) {
  int32_t value = 0;
  if (!to_int32(obj, &value)) return false;
  *out = static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xffu);
  return true;
}

bool to_double(PyObject* obj, double* out) {
  // Exact floats are read directly; anything else goes through PyFloat_AsDouble, which reports
  // failure as -1.0 together with an error.
  if (PyFloat_CheckExact(obj)) {
    *out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

PyObject* encode_text(PyObject* obj, const char* param) {
  // None gets an AttributeError naming "encode". Any other non-str object gets the TypeError that
  // names param.
  if (obj == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "encode");
    return nullptr;
  }
  if (!PyUnicode_CheckExact(obj)) {
    raise_type(obj, param, "str");
    return nullptr;
  }
  // Strict UTF-8 encoding fails with the error set on a str it cannot encode, for example one
  // holding a lone surrogate.
  return PyUnicode_AsUTF8String(obj);
}

bool lend_bytes(PyObject* obj, const char* param, NoneBytes none, LentBytes* out) {
  // kRefused turns None into a TypeError. kNullPointer gives a null pointer with size 0.
  if (obj == Py_None) {
    if (none == NoneBytes::kRefused) {
      PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
      return false;
    }
    *out = LentBytes{};
    return true;
  }
  // Only exact bytes are accepted; bytearray and bytes subclasses get the TypeError.
  if (!PyBytes_CheckExact(obj)) return raise_type(obj, param, "bytes");
  // An empty bytes object still has a buffer, so the registry can tell it from None.
  out->data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
  // The pointer is borrowed from obj and stays valid only while a reference to obj is held, such
  // as the caller's BoundArguments.
  out->size = static_cast<uint64_t>(PyBytes_GET_SIZE(obj));
  return true;
}

PyObject* address_to_int(const void* address) {
  // The pointer travels through uintptr_t into an unsigned int; on failure this returns null with
  // the error set.
  return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(address));
}

}  // namespace opdex
