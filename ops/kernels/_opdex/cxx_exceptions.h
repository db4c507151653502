// Translation of a C++ exception thrown by the kernel registry into a Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace opdex {

// Call only inside a catch block. A Python exception that is already set wins; otherwise the
// exception being handled is raised as the matching Python exception with its what() text.
void set_error_from_current_exception() noexcept;

}  // namespace opdex
