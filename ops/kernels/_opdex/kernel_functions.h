// Kernel lookup, registration and context release: the module functions that take kernel names
// and addresses, and the cached result of a failed lookup.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace opdex {

// Creates the (None, None) pair that every failed lookup returns; kept for the process's life.
bool make_not_found_pair();

PyObject* lookup_kernel(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* register_kernel(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* free_context(PyObject* module, PyObject* args, PyObject* kwargs);

extern const char kLookupKernelDoc[];
extern const char kRegisterKernelDoc[];
extern const char kFreeContextDoc[];

}  // namespace opdex
