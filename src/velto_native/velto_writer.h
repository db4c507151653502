// The type VeltoWriter: a .velto image of one or more row groups, built a row group at a time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

// The type, created for `module`; new reference.
PyObject* make_writer_type(PyObject* module);

}  // namespace velto_native
