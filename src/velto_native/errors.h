// VeltoError, the table of status-code names, and the one place where a failed Status becomes
// a Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format/common/status.h"

namespace velto_native {

// The module whose namespace _check consults; set once start-up has succeeded, or while the
// exec step runs.
void set_error_module(PyObject* module);

// The class VeltoError(Exception) with its __init__(self, code, message); new reference.
PyObject* make_velto_error_class();
// {1: "NotVelto", ... 11: "OutOfMemory"}; new reference.
PyObject* make_code_names();

// 0 for a successful status; otherwise raises VeltoError(name, message) and returns -1.
int _check(const velto::Status& st);

// Raises VeltoError(*args) with the class found in the module now; always returns -1.
int raise_velto_error(PyObject* args);

// Adds a traceback entry for `function` to the pending exception.
void add_traceback(const char* function, const char* file, int line);

}  // namespace velto_native
