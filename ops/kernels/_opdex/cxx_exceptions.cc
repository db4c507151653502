// One mapping from the standard exception types to Python exceptions; the first match decides.
#include "ops/kernels/_opdex/cxx_exceptions.h"

#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace opdex {
namespace {

// The text may echo caller bytes (a malformed path), so undecodable bytes are replaced rather
// than turning the error into a UnicodeDecodeError.
void raise_with_what(PyObject* type, const char* what) {
  PyObject* message =
      PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
  if (message == nullptr) return;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

}  // namespace

void set_error_from_current_exception() noexcept {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    raise_with_what(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    raise_with_what(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    raise_with_what(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    raise_with_what(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    raise_with_what(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    raise_with_what(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    raise_with_what(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    raise_with_what(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    raise_with_what(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    raise_with_what(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    raise_with_what(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

}  // namespace opdex
