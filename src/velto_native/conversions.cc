// Argument conversions with the interpreter's error classes and the module's texts.
#include "src/velto_native/conversions.h"

#include <climits>
#include <exception>

#include "src/velto_native/constants.h"

namespace velto_native {
namespace {

// obj as an int: an int (bool included, and any subclass) as it is, anything else through
// __int__. New reference.
PyObject* as_int(PyObject* obj) {
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* value = number->nb_int(obj);
  if (value != nullptr && !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(value)->tp_name);
    Py_CLEAR(value);
  }
  return value;
}

// An unsigned conversion: negative values get the module's text, values beyond 64 bits the
// interpreter's own OverflowError, values beyond `max` the module's text. The value is read
// through the integer API only, so an int subclass's methods are never asked.
int to_unsigned(PyObject* obj, unsigned long long max, const char* type_name,
                unsigned long long* out) {
  PyObject* value = as_int(obj);
  if (value == nullptr) return -1;
  // The sign as the int stores it: an int subclass's own comparisons never run.
  int overflow = 0;
  const long long low = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (low == -1 && overflow == 0 && PyErr_Occurred()) {
    Py_DECREF(value);
    return -1;
  }
  if (overflow < 0 || (overflow == 0 && low < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    Py_DECREF(value);
    return -1;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  Py_DECREF(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return -1;
  }
  *out = v;
  return 0;
}

}  // namespace

int to_uint32(PyObject* obj, uint32_t* out) {
  unsigned long long v = 0;
  if (to_unsigned(obj, UINT32_MAX, "uint32_t", &v) < 0) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

int to_uint64(PyObject* obj, uint64_t* out) {
  unsigned long long v = 0;
  if (to_unsigned(obj, UINT64_MAX, "uint64_t", &v) < 0) return -1;
  *out = static_cast<uint64_t>(v);
  return 0;
}

int to_int32(PyObject* obj, int32_t* out) {
  PyObject* value = as_int(obj);
  if (value == nullptr) return -1;
  long long v = PyLong_AsLongLong(value);
  Py_DECREF(value);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int32_t");
    return -1;
  }
  *out = static_cast<int32_t>(v);
  return 0;
}

int to_double(PyObject* obj, double* out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return -1;
  *out = v;
  return 0;
}

int encode_utf8(PyObject* obj, std::string* out) {
  PyObject* encoded = PyObject_CallMethodOneArg(obj, constants().encode, constants().utf8);
  if (encoded == nullptr) return -1;
  int result = 0;
  try {
    if (PyBytes_Check(encoded)) {
      out->assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    } else if (PyByteArray_Check(encoded)) {
      out->assign(PyByteArray_AS_STRING(encoded),
                  static_cast<size_t>(PyByteArray_GET_SIZE(encoded)));
    } else {
      PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded)->tp_name);
      result = -1;
    }
  } catch (const std::exception&) {  // bad_alloc or length_error: no room for the copy
    PyErr_NoMemory();
    result = -1;
  }
  Py_DECREF(encoded);
  return result;
}

int refuse_type(const char* name, PyTypeObject* expected, PyObject* obj) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", name,
               expected->tp_name, Py_TYPE(obj)->tp_name, "", constants().empty_text);
  return -1;
}

}  // namespace velto_native
